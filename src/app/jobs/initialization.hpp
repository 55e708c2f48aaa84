#pragma once
// The start-up readiness signal: a watched boolean, false until the start-up task has put in
// place everything the first commands need (the installed stage context, AccountState, the
// Pipeline) and shown the open page. It goes from false to true once and never back; `subscribe`
// waits for it before it answers.
//
// Only the sending side is kept: each waiter subscribes a receiver of its own, so the flag has no
// receiver while nobody waits.
//
//   CO_TRY(co_await init->wait());   // at once when start-up is complete already

#include "app/interface/error.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

#include <tl/expected.hpp>

#include <string_view>

namespace tovana::app {

inline constexpr std::string_view kStartupClosed =
    "startup state closed before initialization completed";

class Initialization {
 public:
  Initialization();
  Initialization(const Initialization&) = delete;
  Initialization& operator=(const Initialization&) = delete;

  bool is_complete() const;
  // Stores true, advances the version and wakes every waiter; it never fails, also with nobody
  // waiting, and a second call changes nothing.
  void complete();
  // Returns once the value is true; kStartupClosed when the sending side goes first.
  runtime::Task<tl::expected<void, Error>> wait() const;

 private:
  runtime::watch::Sender<bool> sender_;
};

}  // namespace tovana::app
