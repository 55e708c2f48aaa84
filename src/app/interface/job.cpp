/*
 * Converts jobs, their notes and block progress into ordered JSON objects, and maps job states and
 * note reasons to and from their wire names. Optional ids and texts become JSON null, so every key
 * of a job object is written.
 */
#include "app/interface/job.hpp"

#include <array>

namespace tovana::app {
namespace {

using Json = nlohmann::ordered_json;

// An absent id becomes null; a present one becomes its string form.
Json id(const std::optional<scene::EntityId>& value) {
  if (!value) return nullptr;
  return value->to_string();
}

Json ids(const std::vector<scene::EntityId>& values) {
  Json out = Json::array();
  for (const auto& value : values)
    out.push_back(value.to_string());
  return out;
}

Json text(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

// Each name sits at the numeric value of its enumerator, so these orders must follow the
// enumerations.
constexpr std::array<std::string_view, 4> kStateNames = {"running", "finished", "failed",
                                                         "stopped"};
constexpr std::array<std::string_view, 4> kReasonNames = {"no_text", "no_area", "block_refunded",
                                                          "block_used"};

}  // namespace

std::string_view job_state_name(JobState state) {
  // at throws std::out_of_range for a value of 4 or more instead of reading past the array.
  return kStateNames.at(static_cast<std::size_t>(state));
}

std::string_view job_note_reason_name(JobNoteReason reason) {
  return kReasonNames.at(static_cast<std::size_t>(reason));
}

std::optional<JobNoteReason> job_note_reason(std::uint8_t code) {
  // Guards the cast: code 3 gives the last reason, and code 4 gives nullopt.
  if (code >= kReasonNames.size()) return std::nullopt;
  return static_cast<JobNoteReason>(code);
}

void to_json(Json& json, const JobId& value) {
  json = value.to_string();
}

void to_json(Json& json, const BlockProgress& progress) {
  json = Json::object();
  json["done"] = progress.done;
  json["total"] = progress.total;
}

void to_json(Json& json, const JobNote& note) {
  json = Json::object();
  json["page"] = note.page.to_string();
  json["line"] = id(note.line);
  json["reason"] = job_note_reason_name(note.reason);
  json["detail"] = text(note.detail);
}

void to_json(Json& json, const Job& job) {
  json = Json::object();
  json["id"] = job.id;
  json["state"] = job_state_name(job.state);
  json["completed"] = job.completed;
  json["total"] = job.total;
  json["page"] = id(job.page);
  json["stage"] = pipeline::to_json(job.stage);
  json["model"] = text(job.model);
  json["pages"] = ids(job.pages);
  json["error"] = text(job.error);
  json["blocked"] = ids(job.blocked);
  json["over"] = ids(job.over);
  json["failed"] = ids(job.failed);
  json["changes"] = job.changes;
  Json notes = Json::array();
  // Each note is converted by the JobNote overload above.
  for (const auto& note : job.notes)
    notes.push_back(note);
  json["notes"] = std::move(notes);
  // Missing block progress or follows is written as null, so the key is still present.
  json["blocks"] = job.blocks ? Json(*job.blocks) : Json(nullptr);
  json["follows"] = job.follows ? Json(*job.follows) : Json(nullptr);
}

}  // namespace tovana::app
