/*
 * Turns one page of a snapshot into a frame. compile walks the scene once through a Traversal and
 * gathers layer drafts, diagnostics, structure items and balloon placements into a CompiledPage.
 * finish then resolves each draft to a node. It takes the node from the previous frame or the node
 * cache, or else builds it in a BuildJob on the worker pool after the needed fonts and images are
 * ready. It then assembles the frame on the pool. render first asks the recent frames for a match,
 * and otherwise runs compile and finish and remembers the new frame.
 */
#include "renderer/frame/render_pipeline.hpp"

#include "base/panic.hpp"
#include "base/try.hpp"
#include "renderer/frame/compile_page.hpp"
#include "renderer/frame/node_building.hpp"
#include "runtime/thread_pool.hpp"
#include "runtime/trace.hpp"
#include "scene/components/structure.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tovana::renderer {
namespace {

namespace trace = runtime::trace;

using BuildList = std::vector<std::pair<std::size_t, NodeDescriptor>>;

// One pass's nodes, built by every thread that joins in: each takes the next entry until none
// is left or one has failed.
struct BuildJob {
  // nodes is sized from this->list because the parameter has already been moved from.
  BuildJob(BuildList list, std::shared_ptr<Fonts> fonts, std::shared_ptr<const ImageMap> images)
      : list(std::move(list)),
        fonts(std::move(fonts)),
        images(std::move(images)),
        nodes(this->list.size()) {}

  void work() {
    for (;;) {
      // The atomic counter hands out each index once, so no entry is built twice even with several
      // threads working.
      const std::size_t i = next.fetch_add(1);
      if (i >= list.size()) return;
      // After a failure the remaining indices are still claimed and counted but not built, so the
      // count still reaches the list's size and wait returns.
      if (!failed.load()) {
        expected<SharedNode, Error> built = build_node(list[i].second, *fonts, *images);
        std::lock_guard lock(mutex);
        if (built) {
          nodes[i] = *std::move(built);
        } else if (!error) {
          error = std::move(built).error();
          failed.store(true);
        }
      }
      std::lock_guard lock(mutex);
      // Each claimed index is counted under the mutex, whether it was built, failed or skipped;
      // the last one wakes the waiter.
      if (++done == list.size()) finished.notify_all();
    }
  }

  expected<std::vector<SharedNode>, Error> wait() {
    std::unique_lock lock(mutex);
    // Returns only once every entry is counted, so no thread is still writing nodes when they are
    // moved out.
    finished.wait(lock, [&] { return done == list.size(); });
    if (error) return tl::make_unexpected(std::move(*error));
    return std::move(nodes);
  }

  BuildList list;
  std::shared_ptr<Fonts> fonts;
  std::shared_ptr<const ImageMap> images;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t done = 0;  // guarded by mutex
  std::vector<SharedNode> nodes;
  std::optional<Error> error;
};

}  // namespace

expected<CompiledPage, Error> compile(const TypesettingConfig& typesetting,
                                      const scene::Snapshot& snapshot, const scene::EntityId& page,
                                      const scene::LanguageTag& language) {
  // The page and its size are read and checked before anything is drafted; errors pass straight to
  // the caller.
  const scene::PageRef page_ref = TRY(snapshot.page(page));
  const scene::Page component = TRY(page_ref.page());
  const compilation::PageSize size = TRY(compilation::page_size(component.width, component.height));
  const scene::AssetRole source = TRY(scene::AssetRole::create(scene::AssetRole::kSource));

  DependencySet placement_dependencies;
  auto shares = std::make_shared<BalloonShares>();
  // Placements come first because the traversal reads them while drafting texts. Their
  // dependencies are gathered apart from the layers'.
  PlacementMap placed = TRY(
      compilation::balloon_placements(snapshot, page, language, &placement_dependencies, *shares));
  auto placements = std::make_shared<const PlacementMap>(std::move(placed));

  Traversal traversal(snapshot, page, size.width, size.height, source, language, typesetting.fonts,
                      placements);
  // The placements' items join the page's set, so a change to them shows up in the page's
  // dependencies.
  traversal.page_dependencies().add_all(placement_dependencies);
  // These are the items recompile checks against the change. A touch to the page entity, its
  // children, or its Page or Assets component forces a full compile.
  traversal.add_structure(dependency::Entity{page});
  traversal.add_structure(dependency::Children{page});
  traversal.add_structure(component_dependency<scene::Page>(page));
  traversal.add_structure(component_dependency<scene::Assets>(page));
  const std::optional<scene::Asset> image = TRY(snapshot.asset(page, source));
  // Without a source image the page still compiles, with a diagnostic in place of its image layer.
  if (!image) {
    traversal.add_diagnostic(RenderDiagnostic(page, RenderDiagnostic::MissingAsset{source.text()}));
  } else {
    // The image layer's own set holds the page, its two components and the blob, so the image
    // layer can be matched against a change on its own.
    DependencySet own;
    own.add(component_dependency<scene::Page>(page));
    own.add(dependency::Entity{page});
    own.add(component_dependency<scene::Assets>(page));
    own.add(dependency::Blob{image->blob});
    // The blob also goes into the structure, so replacing the source image makes recompile give
    // none.
    traversal.add_structure(dependency::Blob{image->blob});
    const rasterizer::RasterSize base{size.width, size.height};
    ImageDraftInput input(page,
                          scene::Geometry::rectangle(0, 0, static_cast<double>(size.width),
                                                     static_cast<double>(size.height)),
                          ImageNodeDescriptor::from_asset(*image, base),
                          RasterLayerData{std::nullopt, ImageKind::kSource});
    auto root = std::make_shared<const std::vector<scene::EntityId>>();
    LayerDraft draft = TRY(image_draft(std::move(input), true, root, 1.0f, std::move(own)));
    traversal.add_layer(std::move(draft));
  }
  auto root = std::make_shared<const std::vector<scene::EntityId>>();
  // The source image draft was added before the children are visited, so when it exists it is the
  // first layer.
  TRY(traversal.visit_children(page, true, root, 1.0f));

  CompiledPage out(language.text(), snapshot.revision().value(), page, size.width, size.height);
  out.layers = traversal.take_layers();
  out.diagnostics = traversal.take_diagnostics();
  out.dependencies = traversal.page_dependencies().freeze();
  out.structure =
      std::make_shared<const std::vector<RenderDependency>>(traversal.take_structure());
  out.placements = std::move(placements);
  out.shares = std::move(shares);
  out.fonts = typesetting.fonts;
  return out;
}

expected<CompiledPage, Error> compile(const Renderer& renderer, const scene::Snapshot& snapshot,
                                      const scene::EntityId& page,
                                      const scene::LanguageTag& language) {
  return compile(*renderer.typesetting(), snapshot, page, language);
}

void remember_frame(const Renderer& renderer, const Frame& frame, const scene::Snapshot& snapshot,
                    const TypesettingConfig& typesetting) {
  // Declared before the lock, so a frame pushed out of the recent frames is destroyed after the
  // mutex is released.
  std::optional<Frame> dropped;
  Guarded<RecentFrames>& recent = renderer.recent_frames();
  std::lock_guard lock(recent.mutex);
  dropped = recent.value.remember(frame, snapshot.shared_state(), typesetting);
}

runtime::Task<expected<Frame, Error>> finish(Renderer renderer, const scene::Snapshot& snapshot,
                                             CompiledPage page, std::optional<Frame> previous,
                                             std::shared_ptr<const AffectedDependencies> affected) {
  // One slot per draft, in the drafts' order; every slot must be filled before assembly.
  std::vector<SharedNode> slots(page.layers.size());
  BuildList build;
  std::uint64_t affected_count = 0, reused = 0, stamp = 0;
  {
    Guarded<NodeCache>& cache = renderer.node_cache();
    std::lock_guard lock(cache.mutex);
    // One stamp serves the whole pass and is used for both the cache lookups and the insertions
    // below.
    stamp = cache.value.next_stamp();
    for (std::size_t i = 0; i < page.layers.size(); ++i) {
      const LayerDraft& draft = page.layers[i];
      if (previous) {
        const std::optional<Layer> before = previous->layer(draft.entity);
        // Counts drafts that are new to the page or touched by the change; with no previous frame,
        // every draft counts.
        if (!before || (affected && affected->intersects(*draft.dependencies))) ++affected_count;
        // An equal descriptor means the previous node draws the same thing, so it is reused before
        // the cache is asked.
        if (before && before->data().node->descriptor == draft.descriptor) {
          slots[i] = before->data().node;
          ++reused;
          continue;
        }
      } else {
        ++affected_count;
      }
      SharedNode hit = cache.value.get(NodeKey{page.page, draft.entity}, draft.descriptor, stamp);
      if (hit) {
        slots[i] = std::move(hit);
        ++reused;
        continue;
      }
      // Only misses reach the build list, each carrying its slot index.
      build.emplace_back(i, draft.descriptor);
    }
  }

  std::vector<FontRequest> requests = font_requests(build);
  // Fonts are prepared only for the nodes that will be built.
  if (!requests.empty()) co_await renderer.fonts()->prepare(std::move(requests));

  std::vector<storage::BlobId> blobs;
  for (const auto& [index, descriptor] : build) {
    if (const ImageNodeDescriptor* image = descriptor.image()) blobs.push_back(image->blob);
  }
  // Sorting and removing repeats loads each image once, even when several layers draw it.
  std::sort(blobs.begin(), blobs.end());
  blobs.erase(std::unique(blobs.begin(), blobs.end()), blobs.end());
  ImageMap loaded;
  if (!blobs.empty()) {
    expected<ImageMap, Error> read = co_await renderer.load_images(snapshot, std::move(blobs));
    if (!read) co_return tl::make_unexpected(std::move(read).error());
    loaded = std::move(*read);
  }
  // Shared with the build job, which can outlive this coroutine if the render is dropped.
  auto images = std::make_shared<const ImageMap>(std::move(loaded));

  if (!build.empty()) {
    expected<std::shared_ptr<runtime::ThreadPool>, Error> workers = renderer.workers();
    if (!workers) co_return tl::make_unexpected(std::move(workers).error());
    std::shared_ptr<runtime::ThreadPool> pool = *workers;
    auto job = std::make_shared<BuildJob>(std::move(build), renderer.fonts(), images);
    // The task that runs the job also works on it, so helpers are at most one fewer than the
    // pool's threads and at most the number of entries after the first. With 8 threads and 3
    // entries, min(7, 2) gives 2 helpers.
    const std::size_t helpers = std::min<std::size_t>(
        pool->thread_count() > 0 ? pool->thread_count() - 1 : 0, job->list.size() - 1);
    for (std::size_t h = 0; h < helpers; ++h)
      pool->post([job] { job->work(); });
    // Each lambda holds the job by shared pointer, so posted helpers still have it after this
    // coroutine is gone.
    auto run = [job] {
      job->work();
      return job->wait();
    };
    expected<std::vector<SharedNode>, Error> built = co_await runtime::run_on(*pool, run);
    if (!built) co_return tl::make_unexpected(std::move(built).error());
    // Nodes enter the cache only after the whole job has succeeded, so a failed pass leaves the
    // cache as it was.
    for (std::size_t k = 0; k < job->list.size(); ++k) {
      const std::size_t i = job->list[k].first;
      SharedNode node = (*built)[k];
      {
        Guarded<NodeCache>& cache = renderer.node_cache();
        std::lock_guard lock(cache.mutex);
        cache.value.insert(NodeKey{page.page, page.layers[i].entity}, node, stamp);
      }
      slots[i] = std::move(node);
    }
  }

  for (const SharedNode& slot : slots) {
    if (!slot) base::panic("every retained node must be resolved");
  }
  const std::uint64_t total = page.layers.size();
  // The third count is the nodes built in this pass; with 10 layers and 7 reused it is 3. The
  // guard keeps the subtraction from wrapping.
  const FrameStatistics statistics{affected_count, reused, total > reused ? total - reused : 0};
  expected<std::shared_ptr<runtime::ThreadPool>, Error> workers = renderer.workers();
  if (!workers) co_return tl::make_unexpected(std::move(workers).error());
  std::shared_ptr<runtime::ThreadPool> pool = *workers;
  // Shared so the assembled frame can keep the plan alive alongside its nodes.
  auto shared_page = std::make_shared<const CompiledPage>(std::move(page));
  auto nodes = std::make_shared<const std::vector<SharedNode>>(std::move(slots));
  auto assemble = [shared_page, nodes, statistics] {
    return assemble_frame(*shared_page, *nodes, statistics, shared_page);
  };
  expected<Frame, Error> frame = co_await runtime::run_on(*pool, assemble);
  co_return frame;
}

runtime::Task<expected<Frame, Error>> render(Renderer renderer, const scene::Snapshot& snapshot,
                                             scene::EntityId page, scene::LanguageTag language) {
  trace::Span span("tovana_renderer::renderer", trace::Level::kInfo, "render",
                   {{"page", page.to_string()}, {"revision", snapshot.revision().value()}});
  const std::shared_ptr<const TypesettingConfig> typesetting = renderer.typesetting();
  std::optional<Frame> warm;
  {
    Guarded<RecentFrames>& recent = renderer.recent_frames();
    std::lock_guard lock(recent.mutex);
    warm = recent.value.find(page, language.text(), snapshot.shared_state(), *typesetting);
  }
  // A remembered frame is returned as is, skipping compile and finish entirely.
  if (warm) co_return *std::move(warm);
  expected<CompiledPage, Error> compiled = compile(*typesetting, snapshot, page, language);
  if (!compiled) co_return tl::make_unexpected(std::move(compiled).error());
  std::optional<Frame> none;
  std::shared_ptr<const AffectedDependencies> no_change;
  expected<Frame, Error> frame = co_await finish(renderer, snapshot, *std::move(compiled),
                                                 std::move(none), std::move(no_change));
  // Only successful frames are remembered.
  if (frame) remember_frame(renderer, *frame, snapshot, *typesetting);
  co_return frame;
}

}  // namespace tovana::renderer
