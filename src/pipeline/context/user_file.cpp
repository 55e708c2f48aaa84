/*
 * Reads and replaces whole small files, and moves unusable ones aside. read tells an absent file
 * apart from one that is present but gives no bytes. replace writes a temporary sibling with
 * exclusive creation, flushes it to disk and renames it over the target, so the path holds either
 * the old content or the new. keep_aside renames the file to the first unused ".unreadable" name.
 * Failures are reported as ErrorChain values that carry the operating system's message.
 */
#include "pipeline/context/user_file.hpp"

#include "runtime/trace.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace tovana::pipeline::user_file {

namespace fs = std::filesystem;

namespace {

// Formats "what path: message", with the message taken from strerror for the saved errno value.
ErrorChain os_error(std::string_view what, const fs::path& path, int code) {
  return ErrorChain(fmt::format("{} {}: {}", what, path.string(), std::strerror(code)));
}

}  // namespace

Content read(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // A failing status call is treated the same as no file.
  if (ec || !fs::exists(status)) return Content{};
  Content out;
  out.exists = true;
  // Folders and other non-regular entries count as existing but give no bytes.
  if (!fs::is_regular_file(status)) return out;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kMaxBytes) return out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A short read, for instance when the file shrank after its size was taken, leaves bytes empty.
  if (static_cast<std::size_t>(in.gcount()) != bytes.size()) return out;
  out.bytes = std::move(bytes);
  return out;
}

tl::expected<void, ErrorChain> replace(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      return tl::make_unexpected(ErrorChain(
          fmt::format("could not create {}: {}", path.parent_path().string(), ec.message())));
    }
  }
  std::random_device random;
  const fs::path temporary =
      path.string() + fmt::format(".tmp-{:08x}", static_cast<unsigned>(random()));
  // O_EXCL makes a colliding temporary name fail instead of opening an existing file. Mode 0666 is
  // further narrowed by the umask.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return tl::make_unexpected(os_error("could not write", temporary, errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close and unlink can overwrite it.
      const int code = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return tl::make_unexpected(os_error("could not write", temporary, code));
    }
    written += static_cast<std::size_t>(n);
  }
  // fsync runs before the rename so the data reaches the disk before it takes the path. A failing
  // close is reported as well.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return tl::make_unexpected(os_error("could not write", temporary, code));
  }
  // Under POSIX, rename within one folder replaces the target in one step, so readers see the old
  // file or the new one.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return tl::make_unexpected(os_error("could not replace", path, code));
  }
  return {};
}

tl::expected<fs::path, ErrorChain> keep_aside(const fs::path& path) {
  for (int n = 1; n < 1000; ++n) {
    fs::path kept =
        path.string() + (n == 1 ? std::string(".unreadable") : fmt::format(".unreadable-{}", n));
    std::error_code ec;
    // Taken names are skipped, and so are names whose existence cannot be checked. After 999 tries
    // the function gives up.
    if (fs::exists(kept, ec) || ec) continue;
    // A failed rename ends the search at once rather than trying the next name.
    if (::rename(path.c_str(), kept.c_str()) != 0) {
      return tl::make_unexpected(os_error("could not keep aside", path, errno));
    }
    runtime::trace::warn("kept an unreadable file aside",
                         {{"path", path.string()}, {"kept", kept.string()}});
    return kept;
  }
  return tl::make_unexpected(ErrorChain(fmt::format("could not keep aside {}", path.string())));
}

}  // namespace tovana::pipeline::user_file
