/*
 * Creates a joinable pthread with a chosen stack size, hands it the name and body through a Start
 * on the caller's stack, and joins it before returning. Errors come from the pthread calls' return
 * codes, not from errno.
 */
#include "app/shell/stack_thread.hpp"

#include "base/panic.hpp"

#include <fmt/format.h>

#include <pthread.h>

#include <system_error>
#include <utility>

namespace tovana::app {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* raw) noexcept {
  auto* start = static_cast<Start*>(raw);
  // Linux keeps at most 15 bytes of a thread's name.
  std::string name = start->name.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), name.c_str());
  start->body();
  return nullptr;
}

Error thread_error(const char* step, int code) {
  // The code is the pthread call's return value; for example EAGAIN gives "pthread_create:
  // Resource temporarily unavailable".
  return Error(fmt::format("{}: {}", step, std::generic_category().message(code)));
}

}  // namespace

tl::expected<void, Error> run_on_thread_with_stack(const std::string& name, std::size_t stack_bytes,
                                                   std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) {
    return tl::make_unexpected(thread_error("pthread_attr_init", rc));
  }
  // Destroys the attribute object on every return below, failed or not.
  struct AttrGuard {
    pthread_attr_t* attr;
    ~AttrGuard() { ::pthread_attr_destroy(attr); }
  } attr_guard{&attr};
  // A size below the platform's minimum stack fails here, before any thread exists.
  if (int rc = ::pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) {
    return tl::make_unexpected(thread_error("pthread_attr_setstacksize", rc));
  }
  Start start{name, std::move(body)};
  pthread_t thread;
  if (int rc = ::pthread_create(&thread, &attr, &thread_main, &start); rc != 0) {
    return tl::make_unexpected(thread_error("pthread_create", rc));
  }
  // `start` lives on this stack, so the thread must be waited for whatever happens.
  TOVANA_ASSERT(::pthread_join(thread, nullptr) == 0);
  return {};
}

}  // namespace tovana::app
