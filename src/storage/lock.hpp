#pragma once
// The exclusive lock of a project folder: `project.lock`, an empty file that is created when
// missing and never deleted. The lock is taken without waiting and belongs to the open file, so a
// second open of the folder is refused also from the same process.

#include "base/try.hpp"
#include "storage/error.hpp"

#include <filesystem>

namespace tovana::storage {

class ProjectLock;
namespace session {
tl::expected<ProjectLock, Error> lock_project(const std::filesystem::path& folder);
}

// The open, locked `project.lock`; closing it releases the lock.
class ProjectLock {
 public:
  ProjectLock(ProjectLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ProjectLock& operator=(ProjectLock&&) = delete;
  ProjectLock(const ProjectLock&) = delete;
  ~ProjectLock();

 private:
  friend tl::expected<ProjectLock, Error> session::lock_project(const std::filesystem::path&);
  explicit ProjectLock(int fd) : fd_(fd) {}
  int fd_;
};

namespace session {

// Opens `project.lock` in `folder` for reading and writing, creating it when missing (0666 before
// the file-creation mask, never truncated), and takes the exclusive lock without waiting: Locked
// when anyone else, in this process or another, holds it.
tl::expected<ProjectLock, Error> lock_project(const std::filesystem::path& folder);

}  // namespace session
}  // namespace tovana::storage
