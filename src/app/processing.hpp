#pragma once
// The table of processing jobs: which jobs are running, each with the stop token its pipeline run
// shares. Only one job runs at a time, so commands that must not change the project under a run
// look here first:
//
//   CO_TRY(ensure_idle(*app));   // "another process is already running"
//
// ensure_idle looks and reserves nothing: two commands may both pass it, and registering a job is
// the moment that decides.

#include "app/error.hpp"
#include "base/uuid.hpp"
#include "pipeline/stop_token.hpp"

#include <tl/expected.hpp>

#include <map>
#include <mutex>
#include <string>

namespace tovana::app {

class AppHandle;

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

class Processing {
 public:
  Processing() = default;
  Processing(const Processing&) = delete;
  Processing& operator=(const Processing&) = delete;

  // Registers a running job; false, and nothing changes, when the id is registered already.
  bool add_running(const JobId& job, pipeline::StopToken stop);
  // Forgets a job whose task has ended; an unknown id changes nothing.
  void remove_running(const JobId& job);
  bool idle() const;
  // "another process is already running" while any job is registered.
  tl::expected<void, Error> ensure_idle() const;

 private:
  mutable std::mutex running_mutex_;
  std::map<JobId, pipeline::StopToken> running_;
};

// The application's processing table's ensure_idle. The table is managed from the setup step on;
// a handle without one is a broken invariant.
tl::expected<void, Error> ensure_idle(AppHandle& app);

}  // namespace tovana::app
