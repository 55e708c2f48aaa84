/*
 * Commits changes to the open project's scene and keeps its undo and redo stacks. Each edit helper
 * reads one snapshot, builds a patch with scene::Edit and hands it to commit, which turns scene
 * errors into app errors and records nothing. Recording is a separate call: record, record_commit,
 * join or record_with_cleanup. An undo step is a list of revisions. Undo and redo both pass a step
 * to the session's undo_many and push the single resulting revision onto the opposite stack.
 */
#include "app/project.hpp"

#include "base/try.hpp"
#include "pipeline/read.hpp"
#include "scene/components/layers.hpp"
#include "scene/components/spatial.hpp"
#include "scene/components/structure.hpp"
#include "scene/edit.hpp"

#include <algorithm>
#include <utility>

namespace tovana::app {

Project::Project(scene::Session scene, std::string name)
    : name_(std::move(name)),
      edition_(pipeline::read::first_edition(scene.snapshot())),
      scene_(std::move(scene)) {
  // The body reads scene_, because the parameter has been moved from by now. With no pages the
  // active page stays none.
  const scene::Snapshot now = scene_.snapshot();
  page_order_ = now.state().page_order();
  if (!page_order_.empty()) active_page_ = page_order_.front();
}

// The page is not checked against the order. The order is read again from the current snapshot.
void Project::set_active_page(std::optional<scene::EntityId> page) {
  active_page_ = std::move(page);
  page_order_ = scene_.snapshot().state().page_order();
}

runtime::Task<tl::expected<scene::Commit, Error>> Project::commit(scene::Patch patch) {
  auto done = co_await scene_.commit(std::move(patch));
  if (!done) co_return tl::unexpected(Error(done.error()));
  co_return *std::move(done);
}

runtime::Task<tl::expected<scene::Commit, Error>> Project::commit_line(scene::Patch patch) {
  auto done = co_await commit(std::move(patch));
  co_return done;
}

namespace {

// Turns a scene result into an app result so that TRY can pass the error up.
template <class T>
tl::expected<T, Error> lift(scene::Result<T> result) {
  if (!result) return tl::unexpected(Error(result.error()));
  return *std::move(result);
}

tl::expected<void, Error> lift(scene::Status status) {
  if (!status) return tl::unexpected(Error(status.error()));
  return {};
}

// The user cleanup layers among the page's direct children, in child order.
tl::expected<std::vector<scene::EntityId>, Error> user_cleanup_layers(
    const scene::Snapshot& snapshot, const scene::EntityId& page) {
  const scene::ChildRange children = TRY(lift(snapshot.children(page)));
  std::vector<scene::EntityId> kept;
  for (const scene::EntityId& child : children) {
    const std::optional<scene::RasterLayer> raster =
        TRY(lift(snapshot.component<scene::RasterLayer>(child)));
    const std::optional<scene::EntityOrigin> origin =
        TRY(lift(snapshot.component<scene::EntityOrigin>(child)));
    // A child is kept only when it is a cleanup raster layer whose origin is the user. One missing
    // either component is skipped, while a failed read stops the whole search.
    if (!raster || raster->kind != scene::RasterLayerKind::Cleanup) continue;
    if (!origin || !origin->origin.is_user()) continue;
    kept.push_back(child);
  }
  return kept;
}

// All layers go into one Edit, so the change is a single patch; the first failed read or set
// returns its error and no patch. Example: current visible=false and opacity 0.5, given no visible
// and opacity 1, gives visible=false, opacity 1, origin user.
tl::expected<scene::Patch, Error> visibility_patch(const scene::Snapshot& snapshot,
                                                   const std::vector<scene::EntityId>& layers,
                                                   std::optional<bool> visible,
                                                   std::optional<float> opacity) {
  scene::Edit edit = snapshot.edit();
  for (const scene::EntityId& layer : layers) {
    const std::optional<scene::Visibility> current =
        TRY(lift(snapshot.component<scene::Visibility>(layer)));
    scene::Visibility next = current.value_or(scene::Visibility{});
    if (visible) next.visible = *visible;
    if (opacity) next.opacity = *opacity;
    next.origin = scene::Origin::user();
    TRY(lift(edit.set(layer, next)));
  }
  return lift(std::move(edit).finish());
}

tl::expected<scene::Patch, Error> removal_patch(const scene::Snapshot& snapshot,
                                                const std::vector<scene::EntityId>& layers) {
  scene::Edit edit = snapshot.edit();
  for (const scene::EntityId& layer : layers)
    TRY(lift(edit.remove_entity(layer)));
  return lift(std::move(edit).finish());
}

}  // namespace

runtime::Task<tl::expected<scene::Commit, Error>> Project::set_visibility(
    std::vector<scene::EntityId> layers, std::optional<bool> visible,
    std::optional<float> opacity) {
  auto patch = visibility_patch(scene_.snapshot(), layers, visible, opacity);
  if (!patch) co_return tl::unexpected(std::move(patch).error());
  auto done = co_await commit(*std::move(patch));
  co_return done;
}

// The same snapshot serves the search and the removal patch. With no user cleanup nothing is
// committed and the result is an empty optional.
runtime::Task<tl::expected<std::optional<scene::Commit>, Error>> Project::drop_old_cleanup(
    scene::EntityId page) {
  const scene::Snapshot now = scene_.snapshot();
  auto kept = user_cleanup_layers(now, page);
  if (!kept) co_return tl::unexpected(std::move(kept).error());
  if (kept->empty()) co_return std::optional<scene::Commit>();
  auto patch = removal_patch(now, *kept);
  if (!patch) co_return tl::unexpected(std::move(patch).error());
  auto done = co_await commit(*std::move(patch));
  if (!done) co_return tl::unexpected(std::move(done).error());
  co_return std::optional<scene::Commit>(*std::move(done));
}

// Example: the commit advanced to revision 7 and the removal committed 8, so one step [7, 8] is
// recorded and the removal's commit is returned. If the commit did not advance and nothing was
// removed, the step is empty, record does nothing and `commit` comes back. A failed removal
// records nothing, though `commit` stays stored.
runtime::Task<tl::expected<scene::Commit, Error>> Project::record_with_cleanup(
    scene::Commit commit, scene::EntityId page) {
  UndoStep step;
  if (advanced(commit)) step.push_back(commit.revision);
  auto removal = co_await drop_old_cleanup(page);
  if (!removal) co_return tl::unexpected(std::move(removal).error());
  if (*removal) step.push_back((*removal)->revision);
  record(std::move(step));
  if (*removal) co_return **std::move(removal);
  co_return commit;
}

void Project::record(UndoStep step) {
  if (step.empty()) return;
  undo_.push_back(std::move(step));
  redo_.clear();
}

void Project::record_commit(const scene::Commit& commit) {
  if (advanced(commit)) record(UndoStep{commit.revision});
}

// Example: with last undo step [5, 6], revision 6 and step [9] give [5, 6, 9] and clear redo.
// Revision 4 would push [9] as a step of its own.
void Project::join(storage::Revision revision, UndoStep step) {
  if (step.empty()) return;
  if (!undo_.empty() && std::ranges::find(undo_.back(), revision) != undo_.back().end()) {
    undo_.back().insert(undo_.back().end(), step.begin(), step.end());
    redo_.clear();
    return;
  }
  record(std::move(step));
}

// The step is popped before the await and pushed back on failure, so a failed undo leaves both
// stacks as they were. Redo is not cleared.
runtime::Task<tl::expected<scene::Commit, Error>> Project::undo() {
  if (undo_.empty()) co_return tl::unexpected(Error("nothing to undo"));
  UndoStep step = std::move(undo_.back());
  undo_.pop_back();
  auto done = co_await scene_.undo_many(step);
  if (!done) {
    undo_.push_back(std::move(step));
    co_return tl::unexpected(Error(done.error()));
  }
  redo_.push_back(UndoStep{done->revision});
  co_return *std::move(done);
}

runtime::Task<tl::expected<scene::Commit, Error>> Project::redo() {
  if (redo_.empty()) co_return tl::unexpected(Error("nothing to redo"));
  UndoStep step = std::move(redo_.back());
  redo_.pop_back();
  auto done = co_await scene_.undo_many(step);
  if (!done) {
    redo_.push_back(std::move(step));
    co_return tl::unexpected(Error(done.error()));
  }
  // Unlike a new edit, a redo keeps the steps that are still to be redone.
  undo_.push_back(UndoStep{done->revision});
  co_return *std::move(done);
}

}  // namespace tovana::app
