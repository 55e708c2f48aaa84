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
    if (n <= 0) {
      result.error = n < 0 ? errno : EIO;
      break;
    }
    result.written += static_cast<std::size_t>(n);
  }
  return result;
}

}  // namespace tovana::base
