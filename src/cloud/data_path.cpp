/*
 * Builds the path of a named file inside the per-user data folder, preferring an absolute
 * $XDG_DATA_HOME over $HOME/.local/share. It reads only environment variables and never touches
 * the file system.
 */
#include "cloud/data_path.hpp"

#include <cstdlib>

namespace tovana::cloud {

tl::expected<std::filesystem::path, Error> data_path(std::string_view name) {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // Relative values of XDG_DATA_HOME are to be ignored.
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (home != nullptr && home[0] == '/') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return tl::make_unexpected(Error{"no app data folder on this system"});
  }
  return base / std::string(kAppIdentifier) / std::string(name);
}

}  // namespace tovana::cloud
