#pragma once
// Which (page, stage) job of a run may start next.
//
// Pages are worked in the run's page order and the stages of a page in the fixed order: a
// page's stage waits for the earlier stages the page has (so a run of detection and cleaning
// cleans right after detecting). Each stage has its own cap on running jobs, at most a bounded
// number of pages are open at once, and translations can be made to go strictly in page order.
// With width w and s stages the caps are w jobs per stage and s + w - 1 open pages, which keeps
// every stage busy without opening the whole volume at once.
//
// Only the run's task touches a scheduler; it takes no locks and has no failures: unknown pages
// are ignored. The scan starts at the first unfinished page, so a long run never looks at its
// finished beginning again.

#include "pipeline/run/stage.hpp"
#include "scene/id.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tovana::pipeline {

// Running jobs per stage, indexed by the stage's number.
using RunningCounts = std::array<std::size_t, kStageCount>;

enum class EntryState : std::uint8_t { Pending = 0, Running = 1, Done = 2 };

struct PageWork {
  struct Entry {
    EntryState state = EntryState::Pending;
    Stage stage;
  };
  // One per stage of the run, in stage order.
  std::vector<Entry> entries;
  scene::EntityId page;

  bool open() const;
  bool finished() const;
};

class Scheduler {
 public:
  // Every page gets a pending entry per stage; the per-stage limit is the width (at least 1) and
  // the open-page limit the number of stages plus that limit minus 1.
  Scheduler(std::span<const scene::EntityId> pages, std::span<const Stage> stages,
            std::size_t width, bool in_order);

  // Takes the next job that may start: its entry becomes running.
  std::optional<std::pair<scene::EntityId, Stage>> start_next(const RunningCounts& running);
  // Marks the page's first entry of the stage done; true when this finished the page.
  bool complete_stage(const scene::EntityId& page, Stage stage);
  // Marks every pending entry of the page done, leaving running ones running: the count marked,
  // and whether this finished the page.
  std::pair<std::size_t, bool> skip_page(const scene::EntityId& page);
  // Sends a running entry back to pending, for a re-run of superseded output; false when the
  // page has no running entry of the stage. A page left with nothing started no longer counts as
  // open.
  bool retry(const scene::EntityId& page, Stage stage);

  // No page that has not started may start any more; open pages go on.
  void close() { closed_ = true; }
  bool closed() const { return closed_; }

  std::size_t per_stage_limit() const { return per_stage_limit_; }
  std::size_t open_page_limit() const { return open_page_limit_; }
  std::size_t open_pages() const { return open_pages_; }
  std::size_t cursor() const { return cursor_; }
  std::uint64_t total_work_items() const { return total_; }
  bool in_order() const { return in_order_; }
  const std::vector<PageWork>& pages() const { return pages_; }

 private:
  PageWork* find(const scene::EntityId& page);
  // Whether the entry may start on pages_[at] now.
  bool may_start(std::size_t at, const PageWork::Entry& entry, const RunningCounts& running) const;
  void page_finished();

  std::vector<PageWork> pages_;
  std::map<scene::EntityId, std::size_t> index_;
  std::size_t per_stage_limit_;
  std::size_t open_page_limit_;
  std::size_t open_pages_ = 0;
  std::size_t cursor_ = 0;
  std::uint64_t total_;
  bool in_order_;
  bool closed_ = false;
};

}  // namespace tovana::pipeline
