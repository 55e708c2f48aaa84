#include "app/initialization.hpp"

#include <utility>

namespace tovana::app {

namespace {
std::pair<runtime::watch::Sender<bool>, runtime::watch::Receiver<bool>> unset() {
  return runtime::watch::channel<bool>(false);
}
}  // namespace

Initialization::Initialization() : sender_(unset().first), receiver_(sender_.subscribe()) {}

bool Initialization::is_complete() const {
  return receiver_.value();
}

void Initialization::complete() {
  // Once true it stays true: a second call must not wake anyone again.
  if (sender_.value()) return;
  sender_.send(true);
}

runtime::Task<> Initialization::wait() const {
  runtime::watch::Receiver<bool> rx = receiver_;
  for (;;) {
    if (rx.value()) co_return;
    bool changed = co_await rx.changed();
    if (!changed) co_return;  // cannot happen while this object holds its sender
  }
}

}  // namespace tovana::app
