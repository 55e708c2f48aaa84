/*
 * Keeps two tables, each behind its own mutex: running_ maps a job to its stop token, and jobs_
 * maps a job id to its Job record. admit is the gate for new jobs. stop only signals a token, and
 * the task later leaves both tables with remove_running and take_job. update applies a change in
 * place and returns a copy, which publish_job_change sends on the job channel after the lock is
 * released. stop_all stops every token and empties both tables, so a task that ends afterwards
 * finds no record and publishes nothing.
 */
#include "app/jobs/processing.hpp"

#include "app/interface/channel.hpp"
#include "app/interface/job.hpp"
#include "app/interface/registry.hpp"
#include "base/panic.hpp"

namespace tovana::app {

bool Processing::add_running(const JobId& job, pipeline::StopToken stop) {
  std::lock_guard lock(running_mutex_);
  // Fails only when the id is already present; unlike admit it ignores other running jobs.
  return running_.emplace(job, std::move(stop)).second;
}

void Processing::remove_running(const JobId& job) {
  std::lock_guard lock(running_mutex_);
  running_.erase(job);
}

bool Processing::admit(const JobId& job, pipeline::StopToken stop, bool follows) {
  std::lock_guard lock(running_mutex_);
  // A follow-up may join a non-empty table; any other job needs it empty.
  if (!running_.empty() && !follows) return false;
  return running_.emplace(job, std::move(stop)).second;
}

bool Processing::stop(const JobId& job) const {
  std::lock_guard lock(running_mutex_);
  auto it = running_.find(job);
  if (it == running_.end()) return false;
  // Only signals; the entry stays until the job's task removes it.
  it->second.stop();
  return true;
}

bool Processing::idle() const {
  std::lock_guard lock(running_mutex_);
  return running_.empty();
}

tl::expected<void, Error> Processing::ensure_idle() const {
  if (!idle()) return tl::make_unexpected(Error("another process is already running"));
  return {};
}

void Processing::put_job(const Job& job) {
  std::lock_guard lock(jobs_mutex_);
  // A record with the same id is replaced.
  jobs_.insert_or_assign(job.id, job);
}

std::optional<Job> Processing::job(const JobId& id) const {
  std::lock_guard lock(jobs_mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

std::optional<Job> Processing::update(const JobId& id, const std::function<void(Job&)>& change) {
  std::lock_guard lock(jobs_mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  // change runs while jobs_mutex_ is held, so it must not call this table's job methods.
  change(it->second);
  return it->second;
}

std::optional<Job> Processing::take_job(const JobId& id) {
  std::lock_guard lock(jobs_mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  Job job = std::move(it->second);
  jobs_.erase(it);
  return job;
}

std::size_t Processing::job_count() const {
  std::lock_guard lock(jobs_mutex_);
  return jobs_.size();
}

std::vector<Job> Processing::jobs() const {
  std::lock_guard lock(jobs_mutex_);
  std::vector<Job> out;
  out.reserve(jobs_.size());
  for (const auto& [id, job] : jobs_)
    out.push_back(job);
  return out;
}

// Every token is signalled first, then both tables are emptied.
void Processing::stop_all() {
  {
    std::lock_guard lock(running_mutex_);
    for (const auto& [id, stop] : running_)
      stop.stop();
  }
  {
    std::lock_guard lock(running_mutex_);
    running_.clear();
  }
  std::lock_guard lock(jobs_mutex_);
  jobs_.clear();
}

tl::expected<void, Error> ensure_idle(AppHandle& app) {
  const std::shared_ptr<Processing> processing = app.state().get<Processing>();
  // Panics rather than returning an error when no Processing is managed.
  if (!processing) base::panic("the processing table is not managed");
  return processing->ensure_idle();
}

}  // namespace tovana::app

namespace tovana::app {

void publish_job_change(AppHandle& app, const JobId& id, const std::function<void(Job&)>& change) {
  std::optional<Job> changed = managed<Processing>(app, "the processing table")->update(id, change);
  // Nothing is published for an id no longer in the table.
  if (changed) publish_job(app, *changed);
}

void publish_job(AppHandle& app, const Job& job) {
  managed<JobChannel>(app, "the job channel")->publish(job);
}

}  // namespace tovana::app
