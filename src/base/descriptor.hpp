#pragma once
// Small wrappers over POSIX descriptors that retry what a signal interrupted.

#include <tl/expected.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace tovana::base {

// The system's text for an errno value.
std::string system_message(int error);

// How far a write_all got. `error` is 0 once every byte is written; otherwise the errno of the
// write that failed, or EIO for one that wrote nothing, and `written` counts what went before.
struct WriteResult {
  std::size_t written = 0;
  int error = 0;
  explicit operator bool() const { return error == 0; }
};

// Writes all of `bytes`, going on after short writes and interrupted ones.
WriteResult write_all(int fd, std::string_view bytes);

// Reads to the end, but never more than one byte past `cap`: a result longer than `cap` tells an
// oversized source apart from one of exactly the cap without reading the rest of it. The error is
// the errno of a failed read.
tl::expected<std::string, int> read_capped(int fd, std::size_t cap);

}  // namespace tovana::base
