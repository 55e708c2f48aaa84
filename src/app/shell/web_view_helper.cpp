/*
 * Recognises web view helper processes by their arguments and gives them an entry that returns 0.
 */
#include "app/shell/web_view_helper.hpp"

#include <cstring>

namespace tovana::app {

bool is_web_view_helper(std::span<const char* const> arguments) {
  for (const char* arg : arguments) {
    // Null entries are skipped, and comparing only 7 bytes matches the prefix alone.
    if (arg && std::strncmp(arg, "--type=", 7) == 0) return true;
  }
  return false;
}

int run_web_view_helper(std::span<const char* const>) {
  return 0;
}

}  // namespace tovana::app
