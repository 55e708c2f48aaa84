#include "app/project.hpp"

#include "base/try.hpp"
#include "pipeline/read.hpp"

#include <algorithm>
#include <utility>

namespace tovana::app {

Project::Project(scene::Session scene, std::string name)
    : name_(std::move(name)),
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

runtime::Task<tl::expected<scene::Commit, Error>> Project::commit_line(scene::Patch patch) {
  auto done = co_await commit(std::move(patch));
  co_return done;
}

void Project::record(UndoStep step) {
  if (step.empty()) return;
  undo_.push_back(std::move(step));
  redo_.clear();
}

void Project::record_commit(const scene::Commit& commit) {
  if (advanced(commit)) record(UndoStep{commit.revision});
}

void Project::join(storage::Revision revision, UndoStep step) {
  if (step.empty()) return;
  if (!undo_.empty() && std::ranges::find(undo_.back(), revision) != undo_.back().end()) {
    undo_.back().insert(undo_.back().end(), step.begin(), step.end());
    redo_.clear();
    return;
  }
  record(std::move(step));
}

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
