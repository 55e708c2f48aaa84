#pragma once
// Runs a function on a new thread with a stack of a chosen size and waits for it. std::thread
// cannot choose its stack, and some work (building the application context) needs more than the
// platform's default.
//
// An exception escaping `body` is not caught here: it reaches std::terminate, which the panic hook
// turns into the panic path on that thread.

#include "app/interface/error.hpp"

#include <tl/expected.hpp>

#include <cstddef>
#include <functional>
#include <string>

namespace tovana::app {

// Starts `body` on a thread named `name` (cut to the platform's 15 bytes) whose stack is
// `stack_bytes` long, and joins it. Fails, without running `body`, when the thread cannot be
// created with that stack.
tl::expected<void, Error> run_on_thread_with_stack(const std::string& name, std::size_t stack_bytes,
                                                   std::function<void()> body);

}  // namespace tovana::app
