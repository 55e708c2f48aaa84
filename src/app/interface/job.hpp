#pragma once
// The job records: the identifier of a job and the record of it that the job table keeps and the
// interface receives on its job channel. A record is copied whole whenever it is published; nobody
// holds a reference into the table.
//
// As JSON a record's keys are written in a fixed order and its optional fields are always present,
// null when absent:
//
//   {"id":"…","state":"running","completed":0,"total":0,"page":null,"stage":null,"model":null,
//    "pages":[],"error":null,"blocked":[],"over":[],"failed":[],"changes":0,"notes":[],
//    "blocks":null,"follows":null}

#include "base/uuid.hpp"
#include "pipeline/run/stage.hpp"
#include "scene/id.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::app {

// The identifier of a job: a random (version 4) UUID, written as its hyphenated lower-case text.
class JobId {
 public:
  explicit JobId(base::Uuid uuid) : uuid_(uuid) {}
  // A new random id.
  static JobId make() { return JobId(base::uuid_v4()); }

  const base::Uuid& uuid() const { return uuid_; }
  std::string to_string() const { return uuid_.to_string(); }

  friend bool operator==(const JobId&, const JobId&) = default;
  friend auto operator<=>(const JobId&, const JobId&) = default;

 private:
  base::Uuid uuid_;
};

// A job runs from its registration until its task ends, then ends in exactly one of the others.
enum class JobState : std::uint8_t { kRunning, kFinished, kFailed, kStopped };

// "running", "finished", "failed", "stopped".
std::string_view job_state_name(JobState state);

// A retouch's blocks: how many have come back, of how many sent.
struct BlockProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;

  friend bool operator==(const BlockProgress&, const BlockProgress&) = default;
};

// Why a run left a page, or one of its lines, as it was.
enum class JobNoteReason : std::uint8_t { kNoText, kNoArea, kBlockRefunded, kBlockUsed };

// "no_text", "no_area", "block_refunded", "block_used".
std::string_view job_note_reason_name(JobNoteReason reason);
// The reason of the stage work's code 0 to 3, in that order; none for any other code.
std::optional<JobNoteReason> job_note_reason(std::uint8_t code);

struct JobNote {
  scene::EntityId page;
  // The line's text layer, or a retouch block's text region; none for the whole page.
  std::optional<scene::EntityId> line;
  JobNoteReason reason = JobNoteReason::kNoText;
  std::optional<std::string> detail;  // the error's own text, when there was one

  friend bool operator==(const JobNote&, const JobNote&) = default;
};

// The record of one job as the interface sees it. A new one is running, with every count zero,
// every optional field absent and every list empty.
struct Job {
  explicit Job(JobId id_, std::optional<JobId> follows_ = std::nullopt)
      : id(id_), follows(follows_) {}

  JobId id;
  JobState state = JobState::kRunning;
  std::uint64_t completed = 0;  // stage jobs of the run that are over, never above total
  std::uint64_t total = 0;      // pages in the run times its stages
  std::optional<scene::EntityId> page;  // of the latest stage event
  std::optional<pipeline::Stage> stage;
  std::optional<std::string> model;
  std::vector<scene::EntityId> pages;  // in hand: a stage started, not every stage over
  std::optional<std::string> error;
  std::vector<scene::EntityId> blocked;
  std::vector<scene::EntityId> over;
  std::vector<scene::EntityId> failed;
  std::uint64_t changes = 0;
  std::vector<JobNote> notes;
  std::optional<BlockProgress> blocks;
  std::optional<JobId> follows;

  friend bool operator==(const Job&, const Job&) = default;
};

void to_json(nlohmann::ordered_json& json, const JobId& id);
void to_json(nlohmann::ordered_json& json, const BlockProgress& progress);
void to_json(nlohmann::ordered_json& json, const JobNote& note);
void to_json(nlohmann::ordered_json& json, const Job& job);

}  // namespace tovana::app
