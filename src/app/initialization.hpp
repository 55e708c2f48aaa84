#pragma once
// The start-up readiness signal: a watched boolean, false until the start-up task has put in
// place everything the first commands need (the installed stage context, AccountState, the
// Pipeline) and shown the open page. It is set once and stays true for the rest of the run;
// `subscribe` waits for it before it answers.
//
//   co_await init->wait();   // returns at once when start-up is complete already

#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace tovana::app {

class Initialization {
 public:
  Initialization();
  Initialization(const Initialization&) = delete;
  Initialization& operator=(const Initialization&) = delete;

  bool is_complete() const;
  // Stores true, advances the version and wakes every waiter; later calls change nothing.
  void complete();
  // Returns once the value is true.
  runtime::Task<> wait() const;

 private:
  runtime::watch::Sender<bool> sender_;
  runtime::watch::Receiver<bool> receiver_;
};

}  // namespace tovana::app
