#include "storage/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace tovana::storage {

ProjectLock::~ProjectLock() {
  if (fd_ >= 0) ::close(fd_);
}

tl::expected<ProjectLock, Error> session::lock_project(const std::filesystem::path& folder) {
  std::filesystem::path path = folder / "project.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return make_unexpected(Error::io_errno(errno));
  ProjectLock lock(fd);
  // flock locks belong to the open file description, not the process: a second open in this
  // process gets a description of its own and is refused like any other process.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return make_unexpected(Error::Locked{});
    return make_unexpected(Error::io_errno(errno));
  }
  return lock;
}

}  // namespace tovana::storage
