// How long a superseded preparation holds the show lock after a newer show_page arrives: the time
// from the newer request to the moment it has the lock and asks for its own frame.
//
// - BM_SupersedeRender: the real renderer on a 2000 x 3000 page with a page image and 30 lettered
//   balloons, its node cache emptied before each pass so that the superseded render is a cold one
//   (tens of milliseconds). Beside it, BM_ColdRender: the same render run to its end, which is how
//   long the newer request would wait if the older one were not dropped. The older render can
//   only be dropped at a suspension, and its first one comes after the page's plan has been
//   compiled on the rendering task, so that stretch is what the newer request waits for.
// - BM_SupersedeTiles: a stand-in render that works in tiles of a given size on the compute pool,
//   suspending between tiles, to show that the superseded one gives the lock up within one tile.

#include "desktop/desktop.hpp"
#include "renderer/fonts.hpp"
#include "renderer/fontset.hpp"
#include "renderer/render_pipeline.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/thread_pool.hpp"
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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace tovana;
using Clock = std::chrono::steady_clock;
using FrameResult = expected<renderer::Frame, renderer::Error>;

constexpr std::uint32_t kWidth = 2000, kHeight = 3000;
constexpr int kColumns = 5, kRows = 6;  // 30 balloons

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

// One lettered page: a page image and 30 balloons, each with its line and translated text layer.
struct Book {
  Book() : folder(make_folder()) {
    store = storage::BlobStore::create(folder, storage::session::lock_project(folder).value());
    std::vector<std::uint8_t> png = page_png();
    blob = storage::BlobId::for_bytes(png);
    pending.emplace(blob, storage::Bytes(std::move(png)));

    state = std::make_shared<scene::State>(
        scene::State::empty(scene::ProjectId(storage::DocumentId::create())));
    scene::ComponentList page_components = origin();
    put(page_components, scene::Page::kKey, rec(scene::Page{"1", kWidth, kHeight}));
    scene::Assets assets;
    assets.assets.emplace(scene::AssetRole::create("source").value(),
                          scene::Asset{scene::Origin::user(), blob, "image/png",
                                       scene::AssetMetadata{kWidth, kHeight, {}}});
    put(page_components, scene::Assets::kKey, rec(assets));
    check(state->insert_page(page, 0, std::move(page_components)));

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
      const std::string words =
          "Balloon number " + std::to_string(i) + " says something a little longer, as comics do!";
      put(text, scene::Translation::kKey,
          rec(scene::Translation{{words, scene::Origin::user()}, std::nullopt}));
      const scene::EntityId layer = add(group, std::move(text));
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

  // The page at `revision`; each revision is a key of its own in the page-frame cache.
  scene::Snapshot at(std::uint64_t revision) const {
    scene::State copy = *state;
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
};

// Counts the renders asked for and when each was asked for, around another source (or, with
// none, answering with an empty frame after `tiles` tiles of `tile` work on the compute pool).
class WatchedSource final : public desktop::FrameSource {
 public:
  WatchedSource(std::shared_ptr<desktop::FrameSource> inner, int tiles,
                std::chrono::microseconds tile)
      : inner_(std::move(inner)), tiles_(tiles), tile_(tile) {}

  runtime::Task<FrameResult> render(const scene::Snapshot& snapshot, scene::EntityId page,
                                    scene::LanguageTag language) override {
    return watched(snapshot, page, std::move(language));
  }
  runtime::Task<FrameResult> update(renderer::Frame previous, const scene::Snapshot& snapshot,
                                    const scene::Change& change) override {
    return inner_->update(std::move(previous), snapshot, change);
  }
  void discard_retained_nodes() override {
    if (inner_) inner_->discard_retained_nodes();
  }
  renderer::MemoryReport memory() const override {
    return inner_ ? inner_->memory() : renderer::MemoryReport{};
  }

  runtime::Task<> calls_made(std::size_t n) {
    for (;;) {
      auto woken = made_.notified();
      if (calls_.load() >= n) co_return;
      co_await woken;
    }
  }
  Clock::time_point asked_at(std::size_t index) {
    std::lock_guard lock(mutex_);
    return asked_.at(index);
  }
  std::size_t calls() const { return calls_.load(); }

  // Spins for `d` of processor time, standing for one tile of rendering.
  static void work_for(std::chrono::microseconds d) {
    const auto until = Clock::now() + d;
    std::uint64_t x = 1;
    while (Clock::now() < until) {
      for (int i = 0; i < 64; ++i)
        x = x * 6364136223846793005ull + 1442695040888963407ull;
      benchmark::DoNotOptimize(x);
    }
  }

 private:
  runtime::Task<FrameResult> watched(const scene::Snapshot& snapshot, scene::EntityId page,
                                     scene::LanguageTag language) {
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(Clock::now());
    }
    calls_.fetch_add(1);
    made_.notify_all();
    if (inner_) {
      FrameResult frame = co_await inner_->render(snapshot, page, std::move(language));
      co_return frame;
    }
    const std::chrono::microseconds tile = tile_;
    auto job = [tile] { work_for(tile); };
    for (int i = 0; i < tiles_; ++i)
      co_await runtime::compute(job);
    co_return make_unexpected(renderer::Error::invalid_input("a stand-in render has no frame"));
  }

  std::shared_ptr<desktop::FrameSource> inner_;
  int tiles_;
  std::chrono::microseconds tile_;
  std::mutex mutex_;
  std::vector<Clock::time_point> asked_;
  std::atomic<std::size_t> calls_{0};
  runtime::Notify made_;
};

runtime::RuntimeOptions options() {
  runtime::RuntimeOptions o;
  o.worker_threads = 2;
  o.compute_threads = 2;
  o.max_blocking_threads = 2;
  return o;
}

renderer::Renderer make_renderer() {
  return renderer::Renderer::with_typesetting(
      renderer::TypesettingConfig{},
      renderer::Fonts::with_set(renderer::FontSet::builtin(), std::nullopt));
}

// Shows `older`, and once its render has begun, `newer`; returns the time from the newer request
// to the newer render's start. Both show the same page at different revisions.
runtime::Task<double> supersede(desktop::Desktop& desktop, WatchedSource& source,
                                const scene::Snapshot& older, const scene::Snapshot& newer,
                                const scene::EntityId& page) {
  const std::size_t before = source.calls();
  auto first = runtime::spawn(desktop.show_page(older, page));
  co_await source.calls_made(before + 1);
  const Clock::time_point asked = Clock::now();
  auto second = runtime::spawn(desktop.show_page(newer, page));
  co_await source.calls_made(before + 2);
  const double seconds = std::chrono::duration<double>(source.asked_at(before + 1) - asked).count();
  auto superseded = co_await first;
  auto shown = co_await second;
  if (!superseded || *superseded || !shown) {
    std::fprintf(stderr, "the superseding show did not go as planned\n");
    std::abort();
  }
  co_return seconds;
}

void BM_SupersedeRender(benchmark::State& state) {
  Book book;
  runtime::Runtime rt(options());
  const renderer::Renderer renderer = make_renderer();
  auto source = std::make_shared<WatchedSource>(desktop::renderer_source(renderer), 0,
                                                std::chrono::microseconds(0));
  desktop::Desktop desktop(renderer, source, nullptr);
  // The font system and the decoded page image, once, outside the timings.
  const scene::Snapshot warm = book.at(1);
  if (!rt.block_on(desktop.show_page(warm, book.page)).value_or(false)) std::abort();
  std::uint64_t revision = 2;
  for (auto _ : state) {
    renderer.discard_retained_nodes();
    const scene::Snapshot older = book.at(revision++);
    const scene::Snapshot newer = book.at(revision++);
    state.SetIterationTime(rt.block_on(supersede(desktop, *source, older, newer, book.page)));
  }
}
BENCHMARK(BM_SupersedeRender)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_ColdRender(benchmark::State& state) {
  Book book;
  runtime::Runtime rt(options());
  const renderer::Renderer renderer = make_renderer();
  const scene::Snapshot snapshot = book.at(1);
  const scene::LanguageTag en = scene::LanguageTag::create("en").value();
  if (!rt.block_on(renderer::render(renderer, snapshot, book.page, en))) std::abort();
  for (auto _ : state) {
    renderer.discard_retained_nodes();
    const auto start = Clock::now();
    auto frame = rt.block_on(renderer::render(renderer, snapshot, book.page, en));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!frame) std::abort();
  }
}
BENCHMARK(BM_ColdRender)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// Arg: one tile's work in microseconds; the stand-in render has 10,000 of them.
void BM_SupersedeTiles(benchmark::State& state) {
  Book book;
  runtime::Runtime rt(options());
  const std::chrono::microseconds tile(state.range(0));
  auto source = std::make_shared<WatchedSource>(nullptr, 10'000, tile);
  desktop::Desktop desktop(make_renderer(), source, nullptr);
  // The newer show's render is the older one's kind too; it is superseded in turn by the next
  // pass's request, so only the first render of each pass is measured.
  std::uint64_t revision = 1;
  for (auto _ : state) {
    const scene::Snapshot older = book.at(revision++);
    const scene::Snapshot newer = book.at(revision++);
    const std::size_t before = source->calls();
    auto pass = [&]() -> runtime::Task<double> {
      auto first = runtime::spawn(desktop.show_page(older, book.page));
      co_await source->calls_made(before + 1);
      const Clock::time_point asked = Clock::now();
      auto second = runtime::spawn(desktop.show_page(newer, book.page));
      co_await source->calls_made(before + 2);
      const double seconds =
          std::chrono::duration<double>(source->asked_at(before + 1) - asked).count();
      auto superseded = co_await first;
      co_await desktop.clear();  // supersedes the second, whose tiles would run on
      auto dropped = co_await second;
      if (!superseded || *superseded || !dropped || *dropped) std::abort();
      co_return seconds;
    };
    state.SetIterationTime(rt.block_on(pass()));
  }
  state.counters["tile_us"] = static_cast<double>(tile.count());
}
BENCHMARK(BM_SupersedeTiles)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
