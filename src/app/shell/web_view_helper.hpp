#pragma once
// The web view starts further instances of the executable as its helper processes (renderer, GPU,
// utility), each with an argument that begins with "--type=". Such a process is a helper and
// nothing else: it builds no runtime, reads no command line, installs no panic hook and sets up no
// tracing, so it creates no logs folder and no trace file.

#include <span>
#include <string_view>

namespace tovana::app {

// Whether any process argument, the program path included, begins with the 7 bytes "--type=".
// An argument that only contains it later in its text does not count.
bool is_web_view_helper(std::span<const char* const> arguments);

// Hands the process to the web view framework's helper entry and returns its exit status. No
// framework is linked into this build, so a helper has nothing to run and ends at once with 0.
int run_web_view_helper(std::span<const char* const> arguments);

}  // namespace tovana::app
