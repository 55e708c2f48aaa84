#pragma once
// Opening addresses in the user's browser or mail program and revealing files in the file
// manager, through `xdg-open`. The program is started from an argument vector, never through a
// shell, and is not waited for.
//
// Only addresses beginning with "mailto:", "tel:", "http://" or "https://" are opened; anything
// else (a "file:" URL, a custom scheme, text that is not an address) is refused.

#include "app/interface/error.hpp"

#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::app {

inline constexpr const char* kOpenerProgram = "xdg-open";

// Starts a program, found on PATH, from an argument vector whose first entry names it.
using Spawner = std::function<tl::expected<void, Error>(const std::vector<std::string>& argv)>;

// The real spawner: starts the program with posix_spawnp, the environment of this process and
// no blocked signals, and reaps it on a thread of its own when it ends. Fails with "failed to
// start {program}" and the cause.
tl::expected<void, Error> spawn_detached(const std::vector<std::string>& argv);

// Whether `url` is one of the addresses the opener may open.
bool url_is_allowed(std::string_view url);

// Opens `url` with `xdg-open url`. A refused address fails with "refused to open {url}: only
// mailto:, tel:, http:// and https:// addresses are opened" and nothing is started.
tl::expected<void, Error> open_url(std::string_view url, const Spawner& spawn = spawn_detached);

// Opens the folder that holds `path` in the file manager. The path must be absolute and exist
// ("cannot reveal {path}: …").
tl::expected<void, Error> reveal_item_in_dir(const std::filesystem::path& path,
                                             const Spawner& spawn = spawn_detached);

}  // namespace tovana::app
