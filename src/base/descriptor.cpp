/*
 * Loops over POSIX write and read, retrying EINTR, so short transfers are continued and a capped
 * read never takes more than one byte past its cap.
 */
#include "base/descriptor.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tovana::base {

std::string system_message(int error) {
  return std::error_code(error, std::system_category()).message();
}

WriteResult write_all(int fd, std::string_view bytes) {
  WriteResult result;
  while (result.written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + result.written, bytes.size() - result.written);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes for a nonempty request is reported as EIO so the loop cannot spin.
    if (n <= 0) {
      result.error = n < 0 ? errno : EIO;
      break;
    }
    result.written += static_cast<std::size_t>(n);
  }
  return result;
}

tl::expected<std::string, int> read_capped(int fd, std::size_t cap) {
  std::string text;
  char buffer[8192];
  while (text.size() <= cap) {
    std::size_t left = cap - text.size();
    // Example: cap 10 on an empty string asks for 11 bytes; if all arrive, size 11 exceeds the cap
    // and the loop stops.
    std::size_t want = left < sizeof buffer ? left + 1 : sizeof buffer;
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::make_unexpected(errno);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace tovana::base
