#include "pipeline/run/scheduler.hpp"

#include <algorithm>
#include <limits>

namespace tovana::pipeline {
namespace {

// What each stage needs before it, among the stages a page has.
bool is_prerequisite(Stage before, Stage stage) {
  return index_of(before) < index_of(stage);
}

}  // namespace

bool PageWork::open() const {
  return std::any_of(entries.begin(), entries.end(),
                     [](const Entry& e) { return e.state != EntryState::Pending; });
}

bool PageWork::finished() const {
  return std::all_of(entries.begin(), entries.end(),
                     [](const Entry& e) { return e.state == EntryState::Done; });
}

Scheduler::Scheduler(std::span<const scene::EntityId> pages, std::span<const Stage> stages,
                     std::size_t width, bool in_order)
    : per_stage_limit_(std::max<std::size_t>(width, 1)),
      open_page_limit_(stages.size() + per_stage_limit_ - 1),
      in_order_(in_order) {
  pages_.reserve(pages.size());
  for (const scene::EntityId& page : pages) {
    PageWork work{{}, page};
    work.entries.reserve(stages.size());
    for (Stage stage : stages)
      work.entries.push_back({EntryState::Pending, stage});
    index_.emplace(page, pages_.size());
    pages_.push_back(std::move(work));
  }
  const std::uint64_t n = pages.size();
  const std::uint64_t s = stages.size();
  total_ = (s != 0 && n > std::numeric_limits<std::uint64_t>::max() / s)
               ? std::numeric_limits<std::uint64_t>::max()
               : n * s;
}

bool Scheduler::may_start(std::size_t at, const PageWork::Entry& entry,
                          const RunningCounts& running) const {
  if (running[index_of(entry.stage)] >= per_stage_limit_) return false;
  // Every entry of the page is a stage the operation runs; the earlier ones are its
  // prerequisites, and stages the operation leaves out hold nothing back.
  for (const PageWork::Entry& other : pages_[at].entries) {
    if (is_prerequisite(other.stage, entry.stage) && other.state != EntryState::Done) return false;
  }
  if (entry.stage == Stage::Translation && in_order_) {
    for (std::size_t before = cursor_; before < at; ++before) {
      for (const PageWork::Entry& other : pages_[before].entries) {
        if (other.stage == Stage::Translation && other.state != EntryState::Done) return false;
      }
    }
  }
  return true;
}

std::optional<std::pair<scene::EntityId, Stage>> Scheduler::start_next(
    const RunningCounts& running) {
  for (std::size_t at = cursor_; at < pages_.size(); ++at) {
    PageWork& work = pages_[at];
    const bool was_open = work.open();
    if (!was_open && (closed_ || open_pages_ >= open_page_limit_)) return std::nullopt;
    for (PageWork::Entry& entry : work.entries) {
      if (entry.state != EntryState::Pending || !may_start(at, entry, running)) continue;
      if (!was_open) ++open_pages_;
      entry.state = EntryState::Running;
      return std::pair(work.page, entry.stage);
    }
    // Every page has the same stages and an unopened page has nothing done, so when the first
    // unopened page cannot start, no later one can: the scan would end with none anyway.
    if (!was_open) return std::nullopt;
  }
  return std::nullopt;
}

PageWork* Scheduler::find(const scene::EntityId& page) {
  const auto it = index_.find(page);
  if (it == index_.end()) return nullptr;
  return &pages_[it->second];
}

void Scheduler::page_finished() {
  if (open_pages_ > 0) --open_pages_;
  while (cursor_ < pages_.size() && pages_[cursor_].finished())
    ++cursor_;
}

bool Scheduler::complete_stage(const scene::EntityId& page, Stage stage) {
  PageWork* work = find(page);
  if (work == nullptr) return false;
  const bool finished_before = work->finished();
  for (PageWork::Entry& entry : work->entries) {
    if (entry.stage == stage) {
      entry.state = EntryState::Done;
      break;
    }
  }
  if (finished_before || !work->finished()) return false;
  page_finished();
  return true;
}

std::pair<std::size_t, bool> Scheduler::skip_page(const scene::EntityId& page) {
  PageWork* work = find(page);
  if (work == nullptr) return {0, false};
  const bool finished_before = work->finished();
  std::size_t marked = 0;
  for (PageWork::Entry& entry : work->entries) {
    if (entry.state == EntryState::Pending) {
      entry.state = EntryState::Done;
      ++marked;
    }
  }
  if (finished_before || !work->finished()) return {marked, false};
  page_finished();
  return {marked, true};
}

bool Scheduler::retry(const scene::EntityId& page, Stage stage) {
  PageWork* work = find(page);
  if (work == nullptr) return false;
  for (PageWork::Entry& entry : work->entries) {
    if (entry.stage == stage && entry.state == EntryState::Running) {
      entry.state = EntryState::Pending;
      // A page whose only started stage goes back is unopened again, and start_next counts it
      // afresh when it reopens; left counted, each such re-run would hold an open-page slot for
      // the rest of the run, and with a single slot stall it.
      if (!work->open() && open_pages_ > 0) --open_pages_;
      return true;
    }
  }
  return false;
}

}  // namespace tovana::pipeline
