#pragma once
// Restarting the application in place: the running executable is executed again with the
// arguments this process was started with, so the process keeps its id and its parent. Used
// after an update is installed, which is why the executable is looked up by its path and not
// reopened: the path then holds the new version.
//
// Files and sockets of this process are opened close-on-exec, so the new image starts clean; in
// particular it can claim the single instance (single_instance.hpp) again.

#include "app/interface/error.hpp"

#include <tl/expected.hpp>

#include <functional>
#include <string>
#include <vector>

namespace tovana::app {

// The command line of this process may not be longer than this.
inline constexpr std::size_t kMaxCommandLineBytes = 1 << 20;

// Replaces the process image with `program` run with `argv`. Returns only on failure, with the
// errno value.
using Exec = std::function<int(const std::string& program, const std::vector<std::string>& argv)>;

// The real Exec: execv with this process's environment.
int exec_program(const std::string& program, const std::vector<std::string>& argv);

// The path of the running executable. When the file was replaced while running, the path it was
// started from.
tl::expected<std::string, Error> current_executable();

// The arguments this process was started with, the program's name first.
tl::expected<std::vector<std::string>, Error> current_arguments();

// Restarts the application through `exec`. Returns only when that failed: "failed to restart the
// application" and the cause.
tl::expected<void, Error> restart(const Exec& exec = exec_program);

}  // namespace tovana::app
