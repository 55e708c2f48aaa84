/*
 * Carries out the open project's changes. Every edit reads one snapshot, builds a patch with
 * scene::Edit and commits it as the next revision, while recording undo steps is left to separate
 * calls (record, record_commit, join, record_with_cleanup). commit_rebased brings a patch built on
 * an older revision onto the newest one and sorts the outcome into committed, empty or superseded.
 * Undo and redo both hand a step's revisions to the session's undo_many and push the single
 * resulting revision onto the opposite stack. A process-wide counter numbers each construction, so
 * a folder opened again gets a different number.
 */
#include "app/project/project.hpp"

#include "app/interface/scene_result.hpp"
#include "base/try.hpp"
#include "pipeline/run/read.hpp"
#include "scene/components/layers.hpp"
#include "scene/components/spatial.hpp"
#include "scene/components/structure.hpp"
#include "scene/edit.hpp"
#include "scene/views.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace tovana::app {

namespace {
// Pre-increment of a shared atomic: the first opening gets 1, and concurrent constructions get
// distinct numbers.
std::uint64_t next_opening() {
  static std::atomic<std::uint64_t> openings{0};
  return ++openings;
}
}  // namespace

// Members are initialised in declaration order, so edition_ reads the parameter before scene_
// moves it. The body must therefore use scene_.
Project::Project(scene::Session scene, std::string name)
    : name_(std::move(name)),
      opening_(next_opening()),
      edition_(pipeline::read::first_edition(scene.snapshot())),
      scene_(std::move(scene)) {
  const scene::Snapshot now = scene_.snapshot();
  page_order_ = now.state().page_order();
  if (!page_order_.empty()) active_page_ = page_order_.front();
}

void Project::set_active_page(std::optional<scene::EntityId> page) {
  active_page_ = std::move(page);
  page_order_ = scene_.snapshot().state().page_order();
}

runtime::Task<tl::expected<scene::Commit, Error>> Project::commit(scene::Patch patch) {
  auto done = co_await scene_.commit(std::move(patch));
  if (!done) co_return tl::unexpected(Error(done.error()));
  co_return *std::move(done);
}

// out starts as kEmpty on the current snapshot, and the rebase targets that snapshot. A missing
// entity or relation or a patch conflict means superseded: the message is kept and nothing is
// committed. Any other rebase error, or a failed commit, returns the error. On success the
// snapshot becomes the commit's.
runtime::Task<tl::expected<RebasedCommit, Error>> Project::commit_rebased(scene::Patch patch) {
  RebasedCommit out(RebasedCommit::Kind::kEmpty, scene_.snapshot());
  auto rebased = patch.rebase_on(out.snapshot);
  if (!rebased) {
    const scene::Error& error = rebased.error();
    const bool lost = error.is<scene::Error::EntityNotFound>() ||
                      error.is<scene::Error::RelationNotFound>() ||
                      error.is<scene::Error::PatchConflict>();
    if (!lost) co_return tl::unexpected(Error(error));
    out.kind = RebasedCommit::Kind::kSuperseded;
    out.conflict = error.message();
    co_return out;
  }
  // A patch that rebases to no operations returns kEmpty without committing.
  if (rebased->empty()) co_return out;
  auto done = co_await commit(*std::move(rebased));
  if (!done) co_return tl::unexpected(std::move(done).error());
  out.kind = RebasedCommit::Kind::kCommitted;
  out.snapshot = done->snapshot;
  out.commit = *std::move(done);
  co_return out;
}

runtime::Task<tl::expected<scene::Commit, Error>> Project::commit_line(scene::Patch patch) {
  auto done = co_await commit(std::move(patch));
  co_return done;
}

namespace {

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
    // Only cleanup raster layers whose origin is the user are kept; a failed component read stops
    // the search.
    if (!raster || raster->kind != scene::RasterLayerKind::Cleanup) continue;
    if (!origin || !origin->origin.is_user()) continue;
    kept.push_back(child);
  }
  return kept;
}

// Starts from a fresh value, so extensions are not carried over, and marks the user as origin.
// Example: a size of 0 or a line height of -1 stays unset, while a size of 14 is kept. Every other
// field is copied as given.
scene::Typography typography_of(const project::Typography& given) {
  scene::Typography out;
  out.origin = scene::Origin::user();
  out.preferred_font = given.preferred_font;
  out.font_weight = given.font_weight;
  out.font_style = given.font_style;
  if (given.size && *given.size > 0) out.size = given.size;
  out.auto_fit = given.auto_fit;
  out.color = given.color;
  out.stroke_color = given.stroke_color;
  out.stroke_width = given.stroke_width;
  out.alignment = given.alignment;
  out.writing_mode = given.writing_mode;
  if (given.line_height && *given.line_height > 0) out.line_height = given.line_height;
  out.letter_spacing = given.letter_spacing;
  return out;
}

// layers and contents get one entry per update, in update order, so index i in the second loop
// pairs with updates[i]. Any failure returns the error and no patch.
tl::expected<scene::Patch, Error> typography_patch(const scene::Snapshot& snapshot,
                                                   const std::vector<TypographyUpdate>& updates) {
  // Every layer and its content first, so that a bad one stops the change before any edit.
  std::vector<scene::TextLayerRef> layers;
  std::vector<scene::EntityId> contents;
  for (const TypographyUpdate& update : updates) {
    scene::TextLayerRef layer = TRY(lift(snapshot.text_layer(update.layer)));
    const scene::TextContentRef content = TRY(lift(layer.content()));
    layers.push_back(std::move(layer));
    contents.push_back(content.id());
  }
  scene::Edit edit = snapshot.edit();
  for (std::size_t i = 0; i < updates.size(); ++i) {
    // Only that the current typography reads matters: a damaged one is not overwritten blindly.
    TRY(lift(layers[i].typography()));
    // Both the layer and its content pass to the user before the typography is set.
    TRY(lift(edit.promote_entity_to_user(layers[i].id())));
    TRY(lift(edit.promote_entity_to_user(contents[i])));
    const scene::Typography next = typography_of(updates[i].typography);
    TRY(lift(edit.set(layers[i].id(), next)));
  }
  return lift(std::move(edit).finish());
}

// All layers go into one Edit; the first failed read or set returns its error and no patch.
// Example: current visible=false and opacity 0.5, given no visible and opacity 1, gives
// visible=false, opacity 1, origin user.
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

runtime::Task<tl::expected<scene::Commit, Error>> Project::set_typography(
    std::vector<TypographyUpdate> updates) {
  auto patch = typography_patch(scene_.snapshot(), updates);
  if (!patch) co_return tl::unexpected(std::move(patch).error());
  auto done = co_await commit(*std::move(patch));
  co_return done;
}

runtime::Task<tl::expected<scene::Commit, Error>> Project::set_visibility(
    std::vector<scene::EntityId> layers, std::optional<bool> visible,
    std::optional<float> opacity) {
  auto patch = visibility_patch(scene_.snapshot(), layers, visible, opacity);
  if (!patch) co_return tl::unexpected(std::move(patch).error());
  auto done = co_await commit(*std::move(patch));
  co_return done;
}

runtime::Task<tl::expected<std::optional<scene::Commit>, Error>> Project::drop_old_cleanup(
    scene::EntityId page) {
  // One snapshot serves both the search and the removal. No user cleanup means no commit and an
  // empty optional.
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

// Example: the commit advanced to revision 7 and the removal committed 8, so [7, 8] is one step
// and the removal's commit is returned. If the commit did not advance and nothing was removed, the
// step is empty and `commit` comes back. A failed removal records nothing, though `commit` stays
// stored.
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

// An empty step is dropped without touching redo; a non-empty one clears redo.
void Project::record(UndoStep step) {
  if (step.empty()) return;
  undo_.push_back(std::move(step));
  redo_.clear();
}

void Project::record_commit(const scene::Commit& commit) {
  if (advanced(commit)) record(UndoStep{commit.revision});
}

// Example: with last undo step [5, 6], revision 6 and step [9] give [5, 6, 9] and clear redo.
// Revision 4 pushes [9] as a step of its own.
void Project::join(storage::Revision revision, UndoStep step) {
  if (step.empty()) return;
  if (!undo_.empty() && std::ranges::find(undo_.back(), revision) != undo_.back().end()) {
    undo_.back().insert(undo_.back().end(), step.begin(), step.end());
    redo_.clear();
    return;
  }
  record(std::move(step));
}

// The step is popped before the await and pushed back on failure, so the stacks stay as they were.
// Redo keeps its steps.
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

// Like undo it calls undo_many, here on the revision that undid the step, and restores the popped
// step if that fails.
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
