#pragma once
// The table of processing jobs: which jobs are running, each with the stop token its pipeline run
// shares. Only one job runs at a time, so commands that must not change the project under a run
// look here first:
//
//   CO_TRY(ensure_idle(*app));   // "another process is already running"
//
// ensure_idle looks and reserves nothing: two commands may both pass it, and registering a job is
// the moment that decides.

#include "app/interface/error.hpp"
#include "app/interface/job.hpp"
#include "pipeline/run/stop_token.hpp"

#include <tl/expected.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovana::app {

class AppHandle;

class Processing {
 public:
  Processing() = default;
  Processing(const Processing&) = delete;
  Processing& operator=(const Processing&) = delete;

  // Registers a running job; false, and nothing changes, when the id is registered already.
  bool add_running(const JobId& job, pipeline::StopToken stop);
  // The one check that admits a job: registers it when nothing runs, or when it follows another
  // job (a follow-up registers while the job it follows is finishing). False, and nothing
  // changes, otherwise.
  bool admit(const JobId& job, pipeline::StopToken stop, bool follows);
  // Sets the stop token of a registered job; false when the job is not in the running table.
  bool stop(const JobId& job) const;
  // Forgets a job whose task has ended; an unknown id changes nothing.
  void remove_running(const JobId& job);
  bool idle() const;
  // "another process is already running" while any job is registered.
  tl::expected<void, Error> ensure_idle() const;

  // Keeps the record of a job, in place of the one it had.
  void put_job(const Job& job);
  std::optional<Job> job(const JobId& id) const;
  // Changes the job's record in place and returns a copy of the result, made under the table's
  // lock so that no two changes mix; none, and `change` is not called, when the table no longer
  // has the job (stop_all emptied it).
  std::optional<Job> update(const JobId& id, const std::function<void(Job&)>& change);
  // Takes the job's record out of the table; none when it is gone already.
  std::optional<Job> take_job(const JobId& id);
  std::size_t job_count() const;
  // A copy of every record the table holds, in no particular order.
  std::vector<Job> jobs() const;

  // What a window's close does: stops every running job through its token, then empties the
  // running table and the job table. Each table's lock is taken on its own, never both at once,
  // so a job that ends meanwhile finds its entry gone and removes nothing.
  void stop_all();

 private:
  mutable std::mutex running_mutex_;
  std::map<JobId, pipeline::StopToken> running_;
  mutable std::mutex jobs_mutex_;
  std::map<JobId, Job> jobs_;
};

// The application's processing table's ensure_idle. The table is managed from the setup step on;
// a handle without one is a broken invariant.
tl::expected<void, Error> ensure_idle(AppHandle& app);

// Changes the job's record and publishes a copy on the job channel, after the table's lock is
// released. A job the table no longer holds changes nothing and publishes nothing.
void publish_job_change(AppHandle& app, const JobId& id, const std::function<void(Job&)>& change);
// Publishes a record on the job channel.
void publish_job(AppHandle& app, const Job& job);

}  // namespace tovana::app
