/*
 * Every panic goes through a replaceable hook, which prints to standard error by default, and then
 * the process aborts. Only the first panic in the process reaches the hook.
 */
#include "base/panic.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tovana::base {
namespace {

void print_to_stderr(std::string_view message, const SourceLocation& where) {
  std::fprintf(stderr, "tovana panicked at %s:%d: %.*s\n", where.file, where.line,
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

std::atomic<PanicHook> g_hook{&print_to_stderr};

}  // namespace

PanicHook set_panic_hook(PanicHook hook) {
  // A null hook puts the standard-error printer back, so the stored hook is never null.
  return g_hook.exchange(hook ? hook : &print_to_stderr);
}

void panic(std::string_view message, const SourceLocation& where) {
  // A panic inside the hook must not recurse forever.
  static std::atomic<bool> panicking{false};
  if (!panicking.exchange(true)) g_hook.load()(message, where);
  std::abort();
}

}  // namespace tovana::base
