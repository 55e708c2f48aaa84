#pragma once
// The job records: the identifier of a job and the record of it that the job table keeps. For now
// the record names the job only; its state, notes and progress come with the processing commands.

#include "base/uuid.hpp"

#include <string>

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

struct Job {
  explicit Job(JobId id) : id(id) {}

  JobId id;
};

}  // namespace tovana::app
