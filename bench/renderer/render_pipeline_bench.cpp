// Rendering a 2000 x 3000 page with a page image and 30 lettered balloons: first (a new renderer
// each pass: font system, page image, worker pool and nodes all made afresh), cold (the node cache
// emptied before each pass, every node built again; the font system, the decoded page image in
// the image cache and the worker pool stay as the first render left them), warm (everything
// reused, nothing built), after an edit of one balloon's text (that balloon's node alone
// rebuilt), and after a change elsewhere in the project (the frame relabelled). The peak resident
// size of the process is reported at the end.

#include "renderer/render_pipeline.hpp"
#include "renderer/update.hpp"
#include "runtime/runtime.hpp"
#include "scene/codec.hpp"
#include "scene/components/analysis.hpp"
#include "scene/components/groups.hpp"
#include "scene/components/layers.hpp"
#include "scene/components/spatial.hpp"
#include "scene/components/structure.hpp"
#include "scene/components/text.hpp"
#include "scene/semantics.hpp"
#include "storage/blobs.hpp"
#include "storage/lock.hpp"

#include <benchmark/benchmark.h>
#include <png.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tovana;
using namespace tovana::renderer;

constexpr std::uint32_t kWidth = 2000, kHeight = 3000;
constexpr int kColumns = 5, kRows = 6;  // 30 balloons
constexpr int kEdits = 32;

template <class T>
scene::ComponentRecord rec(const T& value) {
  return scene::codec::encode(value, scene::ReferenceContext::accept_all()).value();
}

// The scene built here is valid by construction; a failure is a fault of this file.
void check(const scene::Status& status) {
  if (!status) {
    std::fprintf(stderr, "scene: %s\n", status.error().message().c_str());
    std::abort();
  }
}

void put(scene::ComponentList& list, std::string_view key, scene::ComponentRecord record) {
  list.put(scene::ComponentKey::create(key).value(), std::move(record));
}

std::vector<std::uint8_t> page_png() {
  std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 3, 250);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = kWidth;
  image.height = kHeight;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, nullptr);
  std::vector<std::uint8_t> out(size);
  png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
  out.resize(size);
  return out;
}

std::string speech(int i) {
  return "Balloon number " + std::to_string(i) + " says something a little longer, as comics do!";
}

struct Book {
  Book() : folder(make_folder()) {
    store = storage::BlobStore::create(folder, storage::session::lock_project(folder).value());
    std::vector<std::uint8_t> png = page_png();
    blob = storage::BlobId::for_bytes(png);
    pending.emplace(blob, storage::Bytes(std::move(png)));

    state = std::make_shared<scene::State>(
        scene::State::empty(scene::ProjectId(storage::DocumentId::create())));
    scene::ComponentList page_components;
    put(page_components, scene::Page::kKey, rec(scene::Page{"1", kWidth, kHeight}));
    put(page_components, scene::EntityOrigin::kKey,
        rec(scene::EntityOrigin{scene::Origin::user()}));
    scene::Assets assets;
    assets.assets.emplace(scene::AssetRole::create("source").value(),
                          scene::Asset{scene::Origin::user(), blob, "image/png",
                                       scene::AssetMetadata{kWidth, kHeight, {}}});
    put(page_components, scene::Assets::kKey, rec(assets));
    check(state->insert_page(page, 0, std::move(page_components)));
    check(state->insert_page(other_page, 1, plain_page()));
    elsewhere = add(other_page, {});

    scene::ComponentList group_components = origin();
    put(group_components, scene::Group::kKey, rec(scene::Group{scene::Origin::user(), "Text"}));
    put(group_components, scene::TextGroup::kKey,
        rec(scene::TextGroup{scene::LanguageTag::create("en").value()}));
    const scene::EntityId group = add(page, std::move(group_components));
    for (int i = 0; i < kColumns * kRows; ++i) {
      const double x = 60 + (i % kColumns) * 390.0, y = 80 + (i / kColumns) * 480.0;
      scene::ComponentList region = origin();
      put(region, scene::Region::kKey,
          rec(scene::Region{scene::Origin::user(),
                            scene::RegionKind::create(scene::semantics::kBubbleRegion).value(),
                            std::nullopt}));
      put(region, scene::Geometry::kKey, rec(scene::Geometry::rectangle(x, y, 320, 380)));
      const scene::EntityId balloon = add(page, std::move(region));
      scene::ComponentList content = origin();
      put(content, scene::TextContent::kKey, rec(scene::TextContent{scene::Origin::user()}));
      const scene::EntityId line = add(page, std::move(content));
      scene::ComponentList text = origin();
      put(text, scene::TextLayout::kKey,
          rec(scene::TextLayout{scene::Origin::user(), scene::TextLayoutKind::Paragraph,
                                std::nullopt}));
      put(text, scene::Translation::kKey,
          rec(scene::Translation{{speech(i), scene::Origin::user()}, std::nullopt}));
      const scene::EntityId layer = add(group, std::move(text));
      layers.push_back(layer);
      relate(scene::RelationKind::kPresents, layer, line);
      relate(scene::RelationKind::kFlowsIn, layer, balloon);
    }
  }
  ~Book() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  static std::filesystem::path make_folder() {
    std::string pattern = std::filesystem::temp_directory_path() / "tovana-bench-XXXXXX";
    return ::mkdtemp(pattern.data());
  }
  static scene::ComponentList origin() {
    scene::ComponentList list;
    put(list, scene::EntityOrigin::kKey, rec(scene::EntityOrigin{scene::Origin::user()}));
    return list;
  }
  static scene::ComponentList plain_page() {
    scene::ComponentList list = origin();
    put(list, scene::Page::kKey, rec(scene::Page{"2", kWidth, kHeight}));
    return list;
  }
  scene::EntityId add(const scene::EntityId& parent, scene::ComponentList components) {
    const scene::EntityId id = scene::EntityId::create();
    const scene::EntityId on = state->page_for(parent).value();
    const std::size_t end = state->child_ids(parent).value().size();
    check(state->insert_entity(on, id, parent, end, std::move(components)));
    return id;
  }
  void relate(std::string_view kind, const scene::EntityId& from, const scene::EntityId& to) {
    check(state->insert_relation(
        scene::RelationId::create(),
        scene::Relation{scene::Origin::user(), scene::RelationKind::create(kind).value(), from,
                        to}));
  }

  scene::Snapshot at(const scene::State& s, std::uint64_t revision) const {
    scene::State copy = s;
    copy.set_revision(storage::Revision(revision));
    storage::Blobs scope = store->scope({blob}, pending).value();
    storage::State persisted(storage::Bytes(), std::move(scope), copy.project().document(),
                             copy.revision());
    return scene::Snapshot::create(std::make_shared<const scene::State>(std::move(copy)),
                                   std::move(persisted))
        .value();
  }

  std::filesystem::path folder;
  std::shared_ptr<const storage::BlobStore> store;
  storage::BlobId blob = storage::BlobId::for_bytes(std::vector<std::uint8_t>{});
  storage::PendingBlobs pending;
  std::shared_ptr<scene::State> state;
  scene::EntityId page = scene::EntityId::create();
  scene::EntityId other_page = scene::EntityId::create();
  scene::EntityId elsewhere = scene::EntityId::create();
  std::vector<scene::EntityId> layers;
};

struct Setup {
  Setup() : rt(options()) {
    base = std::make_unique<scene::Snapshot>(book.at(*book.state, 1));
    // Builds the font system and loads the page image once, outside the timings.
    frame = std::make_unique<Frame>(render_once(*base));
  }
  static runtime::RuntimeOptions options() {
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    o.compute_threads = 2;
    o.max_blocking_threads = 2;
    return o;
  }
  Frame render_once(const scene::Snapshot& snapshot) {
    auto made = rt.block_on(
        render(renderer, snapshot, book.page, scene::LanguageTag::create("en").value()));
    if (!made) {
      std::fprintf(stderr, "render failed: %s\n", made.error().text().c_str());
      std::abort();
    }
    return *std::move(made);
  }

  Book book;
  runtime::Runtime rt;
  Renderer renderer = Renderer::with_typesetting(TypesettingConfig{},
                                                 Fonts::with_set(FontSet::builtin(), std::nullopt));
  std::unique_ptr<scene::Snapshot> base;
  std::unique_ptr<Frame> frame;
};

Setup& setup() {
  static Setup s;
  return s;
}

void report(benchmark::State& state, const Frame& frame) {
  state.counters["reused"] = static_cast<double>(frame->statistics.reused);
  state.counters["built"] = static_cast<double>(frame->statistics.built);
}

void BM_RenderFirst(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    Renderer fresh = Renderer::with_typesetting(TypesettingConfig{},
                                                Fonts::with_set(FontSet::builtin(), std::nullopt));
    auto made = s.rt.block_on(
        render(fresh, *s.base, s.book.page, scene::LanguageTag::create("en").value()));
    if (!made) std::abort();
    report(state, *made);
  }
}

void BM_RenderCold(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    s.renderer.discard_retained_nodes();
    state.ResumeTiming();
    Frame frame = s.render_once(*s.base);
    report(state, frame);
  }
}

void BM_RenderWarm(benchmark::State& state) {
  Setup& s = setup();
  s.render_once(*s.base);
  for (auto _ : state) {
    Frame frame = s.render_once(*s.base);
    report(state, frame);
  }
}

void BM_UpdateAfterOneBalloonEdit(benchmark::State& state) {
  Setup& s = setup();
  s.render_once(*s.base);
  // Each pass edits the first balloon to a text not rendered before.
  std::vector<scene::Snapshot> edited;
  for (int i = 0; i < kEdits; ++i) {
    scene::State next = *s.book.state;
    next.set_entity_component(
            s.book.layers[0], scene::ComponentKey::create(scene::Translation::kKey).value(),
            rec(scene::Translation{
                {"Edited " + std::to_string(i) + ": " + speech(0), scene::Origin::user()},
                std::nullopt}))
        .value();
    edited.push_back(s.book.at(next, 2));
  }
  scene::Change change{storage::Revision(1), storage::Revision(2)};
  change.components.push_back({scene::ComponentKey::create(scene::Translation::kKey).value(),
                               scene::ComponentOwner::for_entity(s.book.layers[0]),
                               scene::ComponentChangeKind::Updated});
  std::size_t next = 0;
  for (auto _ : state) {
    auto frame = s.rt.block_on(update(s.renderer, *s.frame, edited[next++ % kEdits], change));
    if (!frame) std::abort();
    report(state, *frame);
  }
}

void BM_UpdateAfterUnrelatedChange(benchmark::State& state) {
  Setup& s = setup();
  const scene::Snapshot later = s.book.at(*s.book.state, 2);
  scene::Change change{storage::Revision(1), storage::Revision(2)};
  change.components.push_back({scene::ComponentKey::create(scene::Geometry::kKey).value(),
                               scene::ComponentOwner::for_entity(s.book.elsewhere),
                               scene::ComponentChangeKind::Inserted});
  for (auto _ : state) {
    auto frame = s.rt.block_on(update(s.renderer, *s.frame, later, change));
    if (!frame) std::abort();
    report(state, *frame);
  }
}

void BM_PeakMemory(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(state.iterations());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  const MemoryReport memory = setup().renderer.memory();
  state.counters["image_cache_mib"] = static_cast<double>(memory.image_bytes) / (1024.0 * 1024.0);
  state.counters["nodes"] = static_cast<double>(memory.nodes);
}

BENCHMARK(BM_RenderFirst)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RenderCold)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_RenderWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateAfterOneBalloonEdit)->Unit(benchmark::kMillisecond)->Iterations(kEdits);
BENCHMARK(BM_UpdateAfterUnrelatedChange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeakMemory)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
