#pragma once
// The one path for broken invariants: the message and where it was raised are handed to the
// panic hook, then the process aborts. The application shell installs a hook that also shows a
// dialog; until then the message goes to standard error.

#include <fmt/format.h>

#include <string_view>

namespace tovana::base {

// A source location that also works with libc++ versions that lack <source_location>.
struct SourceLocation {
  const char* file = "";
  int line = 0;
  const char* function = "";

  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          int line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) {
    return {file, line, function};
  }
};

using PanicHook = void (*)(std::string_view message, const SourceLocation& where);

// Replaces the hook and returns the previous one. The hook must not return to let the process go
// on: after it returns, the process aborts.
PanicHook set_panic_hook(PanicHook hook);

[[noreturn]] void panic(std::string_view message,
                        const SourceLocation& where = SourceLocation::current());

}  // namespace tovana::base

// Checks an invariant in every build type.
#define TOVANA_ASSERT(cond)                                            \
  do {                                                                 \
    if (!(cond)) [[unlikely]]                                          \
      ::tovana::base::panic("assertion failed: " #cond);               \
  } while (0)

#define TOVANA_PANIC(...) ::tovana::base::panic(::fmt::format(__VA_ARGS__))
