#pragma once
// The open project: the one object through which every change of a project's scene is committed
// as a new revision and recorded as an undo step.
//
//   auto guard = co_await current.lock();
//   Project* project = CO_TRY(guard.project());           // "no project is open"
//   auto done = co_await project->commit(std::move(patch));
//   Commit commit = CO_TRY(std::move(done));
//   project->record_commit(commit);                         // one undo step, unless nothing
//   changed
//
// Besides the scene session (which owns the storage session and the folder's lock) it keeps what
// belongs to the open window rather than to the file: the name, the edition shown, the active page
// with the page order seen when it was chosen, and the undo and redo stacks. The stacks live in
// memory only; the session can undo only revisions it committed itself, so a project opened again
// starts with both stacks empty.
//
// Undo and redo are forward commits: undoing a step commits the reversed operations of its
// revisions as one new revision, which becomes a one-revision redo step, and redoing undoes that
// undo. A failed commit, undo or redo leaves the stacks and the session as they were.
//
// Nothing here locks or publishes: the caller holds CurrentProject for the whole operation, awaits
// included, and publishes what changed itself.

#include "app/interface/error.hpp"
#include "app/interface/typography_update.hpp"
#include "app/interface/view_records.hpp"
#include "runtime/task.hpp"
#include "scene/components/analysis.hpp"
#include "scene/components/layers.hpp"
#include "scene/components/spatial.hpp"
#include "scene/components/text.hpp"
#include "scene/id.hpp"
#include "scene/patch.hpp"
#include "scene/session.hpp"
#include "storage/ids.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::app {

// Revisions committed in this session that undo or redo together. The stacks never hold an empty
// one.
using UndoStep = std::vector<storage::Revision>;

// What became of output built on an older revision once it was brought onto the newest one.
struct RebasedCommit {
  enum class Kind {
    kCommitted,   // stored as the next revision: `commit` holds it
    kEmpty,       // the user's edits made it redundant: nothing stored
    kSuperseded,  // the user's edits removed or changed what it was built on: nothing stored
  };
  RebasedCommit(Kind kind_, scene::Snapshot snapshot_)
      : kind(kind_), snapshot(std::move(snapshot_)) {}

  Kind kind;
  // The revision holding the output, or the newest one when nothing was stored.
  scene::Snapshot snapshot;
  std::optional<scene::Commit> commit;
  // Why it was superseded: the rebase's error text.
  std::string conflict;
};

class Project {
 public:
  // Starts at the session's current snapshot: the first page active, the first edition shown when
  // it is a language we letter (else "en"), both stacks empty.
  Project(scene::Session scene, std::string name);

  Project(Project&&) = default;
  Project& operator=(Project&&) = default;
  Project(const Project&) = delete;
  Project& operator=(const Project&) = delete;

  const std::string& name() const { return name_; }
  // Tells this opening of a project from every other in the process, the same folder opened again
  // included: what a job that outlives its project checks before it records undo steps.
  std::uint64_t opening() const { return opening_; }
  const scene::LanguageTag& edition() const { return edition_; }
  void set_edition(scene::LanguageTag edition) { edition_ = std::move(edition); }
  const std::vector<scene::EntityId>& page_order() const { return page_order_; }
  const std::optional<scene::EntityId>& active_page() const { return active_page_; }
  // Chooses the active page and remembers the page order it was chosen in.
  void set_active_page(std::optional<scene::EntityId> page);
  const std::vector<UndoStep>& undo_steps() const { return undo_; }
  const std::vector<UndoStep>& redo_steps() const { return redo_; }
  const scene::Session& scene() const { return scene_; }
  scene::Snapshot snapshot() const { return scene_.snapshot(); }

  // Commits `patch` as the next revision. The save comes first; a patch on another project or on
  // an older revision, or a failed save, changes nothing. A patch without operations returns a
  // commit that did not advance. Records nothing.
  runtime::Task<tl::expected<scene::Commit, Error>> commit(scene::Patch patch);
  // Rebases `patch` (built on any earlier revision) onto the newest one and commits it. A patch
  // that lost what it writes to (an entity or relation gone, an observation that no longer holds)
  // is superseded; one that rebases to no operations is empty; any other rebase error is the
  // error. Records nothing.
  runtime::Task<tl::expected<RebasedCommit, Error>> commit_rebased(scene::Patch patch);

  // Pushes a non-empty step and clears redo; an empty step changes nothing.
  void record(UndoStep step);
  // Records [the commit's revision] when the commit advanced.
  void record_commit(const scene::Commit& commit);
  // Appends `step` to the last undo step when that holds `revision` (clearing redo), else records
  // it as a step of its own. Older steps are not searched; an empty step changes nothing.
  void join(storage::Revision revision, UndoStep step);

  // Undoes the last undo step as one new commit, which becomes a redo step. "nothing to undo".
  runtime::Task<tl::expected<scene::Commit, Error>> undo();
  // Undoes the last redo step's undo as one new commit, which becomes an undo step; the other redo
  // steps stay. "nothing to redo".
  runtime::Task<tl::expected<scene::Commit, Error>> redo();

  // The commit of one line's patch; the line commands record it themselves.
  runtime::Task<tl::expected<scene::Commit, Error>> commit_line(scene::Patch patch);

  // One user edit that gives each layer the user's new typography and hands the layer and its
  // text content over to the user. Every layer is checked to be a text layer with content before
  // anything is edited. A size or line height of zero or less counts as unset; extensions of the
  // previous typography are dropped.
  runtime::Task<tl::expected<scene::Commit, Error>> set_typography(
      std::vector<TypographyUpdate> updates);

  // One user edit that shows or hides the layers and sets their opacity; what is not given stays.
  // A layer without a visibility counts as visible and opaque. The user becomes the owner.
  runtime::Task<tl::expected<scene::Commit, Error>> set_visibility(
      std::vector<scene::EntityId> layers, std::optional<bool> visible,
      std::optional<float> opacity);

  // Removes the cleanup layers the user made among the page's direct children, with their
  // subtrees, in one commit; none when there are none. Cleanup the pipeline made stays, so that
  // the cleaning stage replaces it rather than skipping the page.
  runtime::Task<tl::expected<std::optional<scene::Commit>, Error>> drop_old_cleanup(
      scene::EntityId page);
  // Records `commit` together with the removal of the page's earlier user cleanup as one step,
  // and returns the newest commit. When the removal fails nothing is recorded.
  runtime::Task<tl::expected<scene::Commit, Error>> record_with_cleanup(scene::Commit commit,
                                                                        scene::EntityId page);

  // ---- Pages and editions ----
  // Makes the page active and remembers the current page order; a page not in the project is an
  // error that changes nothing.
  tl::expected<void, Error> select_page(const scene::EntityId& page);
  // Keeps the active page when it still exists; otherwise its nearest remembered neighbour that
  // still exists (the next first, then the previous), else the first page, else none. Then
  // remembers the current page order. Runs after anything that may remove or move pages.
  void reconcile_page();
  // Shows the edition of exactly this tag (bytes compared, no case folding); "the project has no
  // {} edition" otherwise.
  tl::expected<void, Error> select_edition(std::string_view tag);
  // The project's editions in their stored order; empty when the project component is absent or
  // unreadable.
  std::vector<scene::LanguageTag> editions() const;

  // ---- Languages and settings (project_settings.cpp) ----
  // Checks the pair (check_languages) and commits the languages as one user edit: the source,
  // and the target as the project's one edition. A successful commit shows the target. Records
  // nothing.
  runtime::Task<tl::expected<scene::Commit, Error>> set_languages(std::string source,
                                                                  std::string target);
  // Commits the reading direction as one user edit. Records nothing.
  runtime::Task<tl::expected<scene::Commit, Error>> set_reading_direction(bool right_to_left);
  // Commits the id of the model the pages are translated with, as given. Records nothing.
  runtime::Task<tl::expected<scene::Commit, Error>> set_model(std::string model);

  // ---- Lines ----
  // The layer's typography for the interface, without origin and extensions; "this line has no
  // lettering yet" when it has none.
  tl::expected<project::Typography, Error> typography_of(const scene::EntityId& layer) const;
  // The current snapshot with the line's translation set (or removed) for the shown edition,
  // uncommitted.
  tl::expected<scene::Snapshot, Error> with_translation(const scene::EntityId& layer,
                                                        std::optional<std::string> text) const;

  // ---- Reads of one snapshot ----
  // The text content the layer presents.
  static tl::expected<scene::EntityId, Error> text_content(const scene::Snapshot& snapshot,
                                                           const scene::EntityId& layer);
  // The page's lines not read from any region, as layer, content, layer, content, ...; a line
  // whose user-written source text is empty is left out.
  static tl::expected<std::vector<scene::EntityId>, Error> orphan_lines(
      const scene::Snapshot& snapshot, const scene::EntityId& page);
  // What goes with the line read from `region`: the region, the regions a hand-drawn one lies
  // inside, then each content read from it followed by the layers presenting that content.
  static tl::expected<std::vector<scene::EntityId>, Error> line_entities(
      const scene::Snapshot& snapshot, const scene::EntityId& region);
  // The chosen ids none of whose ancestors is chosen, without duplicates, ascending (for these
  // time-ordered ids: in creation order).
  static tl::expected<std::vector<scene::EntityId>, Error> unique_roots(
      const scene::Snapshot& snapshot, const std::vector<scene::EntityId>& ids);
  // Whether the line came from the page's own lettering, which is never deleted. Anything that is
  // not a line with content is not.
  static tl::expected<bool, Error> read_from_page(const scene::Snapshot& snapshot,
                                                  const scene::EntityId& layer);
  // "a line read from the page is not deleted: clear its translation or turn it off" when any of
  // the layers is read from the page.
  static tl::expected<void, Error> refuse_read_lines(const scene::Snapshot& snapshot,
                                                     const std::vector<scene::EntityId>& layers);
  // One user edit that hands the line and its content to the user and sets its translation, in
  // the edition's lettered case, keeping the stored language; no text removes the translation.
  static tl::expected<scene::Patch, Error> translation_patch(const scene::Snapshot& snapshot,
                                                             const scene::EntityId& layer,
                                                             std::optional<std::string> text,
                                                             const scene::LanguageTag& edition);
  // A group, text or raster layer, or a geometry with a "source" asset (an image layer).
  static tl::expected<bool, Error> is_layer(const scene::Snapshot& snapshot,
                                            const scene::EntityId& entity);
  // A layer that is not a group.
  static tl::expected<bool, Error> is_content_layer(const scene::Snapshot& snapshot,
                                                    const scene::EntityId& entity);
  // The blob id (64 lower-case hex digits) of the entity's asset in `role`, none without one.
  static tl::expected<std::optional<std::string>, Error> asset_id(const scene::Snapshot& snapshot,
                                                                  const scene::EntityId& entity,
                                                                  std::string_view role);

  // ---- Views for the interface ----
  // The project record. Never fails: a setting that cannot be read gives its default, and a page
  // without a readable page component is left out of the webtoon's slice check.
  ProjectInfo info() const;
  // One page with its layers in pre-order (the source image first, when there is one) and its
  // analysis regions in descendant order. Only the text groups of `edition` are shown.
  static tl::expected<project::Page, Error> page(const scene::Snapshot& snapshot,
                                                 const scene::EntityId& page,
                                                 std::string_view edition);
  // Appends the views of the layers below `parent`, in pre-order, to `layers`; a child that is no
  // layer, or a text group of another edition, is passed over with its subtree. Stops at the
  // first view that fails.
  static tl::expected<void, Error> collect_layer_views(const scene::Snapshot& snapshot,
                                                       const scene::EntityId& parent,
                                                       std::string_view edition,
                                                       std::vector<project::Layer>& layers);
  // The view of one layer: a group, text, raster or image layer, decided in that order.
  // "image layer has no geometry" / "image layer has no source asset".
  static tl::expected<project::Layer, Error> layer_view(const scene::Snapshot& snapshot,
                                                        const scene::EntityId& entity);
  // The points, without the origin.
  static project::Geometry geometry_view(const scene::Geometry& geometry);
  // Every value one for one, without the origin and the extensions.
  static project::Typography typography_view(const scene::Typography& typography);
  // "analysis region has no geometry".
  static tl::expected<project::AnalysisRegion, Error> analysis_region(
      const scene::Snapshot& snapshot, const scene::EntityId& entity, const scene::Region& region);

  // The user's rectangle drawn on the canvas, turned by `angle` degrees about its centre
  // (clockwise on a y-down canvas): corners top-left, top-right, bottom-right, bottom-left.
  // "frame must contain finite coordinates and positive dimensions".
  static tl::expected<scene::Geometry, Error> geometry_from_frame(float x, float y, float width,
                                                                  float height, float angle);

 private:
  std::string name_;
  std::uint64_t opening_;
  scene::LanguageTag edition_;
  std::vector<scene::EntityId> page_order_;
  std::vector<UndoStep> undo_;
  std::vector<UndoStep> redo_;
  scene::Session scene_;
  std::optional<scene::EntityId> active_page_;
};

// The page list's entries for `pages`, in that order, with the text layers of `edition`; the first
// page that cannot be summarised fails the whole list.
tl::expected<std::vector<PageSummary>, Error> page_summaries(
    const scene::Snapshot& snapshot, std::string_view edition,
    const std::vector<scene::EntityId>& pages);

// Whether a commit made a new revision.
inline bool advanced(const scene::Commit& commit) {
  return commit.change.revision != commit.change.base_revision;
}

}  // namespace tovana::app
