#include "app/jobs/initialization.hpp"

#include <string>

namespace tovana::app {

Initialization::Initialization() : sender_(runtime::watch::channel<bool>(false).first) {}

bool Initialization::is_complete() const {
  return sender_.value();
}

void Initialization::complete() {
  // Once true it stays true: a second call must not wake anyone again.
  if (sender_.value()) return;
  sender_.send(true);
}

runtime::Task<tl::expected<void, Error>> Initialization::wait() const {
  runtime::watch::Receiver<bool> rx = sender_.subscribe();
  for (;;) {
    if (rx.value()) co_return tl::expected<void, Error>{};
    bool changed = co_await rx.changed();
    if (!changed) co_return tl::make_unexpected(Error(std::string(kStartupClosed)));
  }
}

}  // namespace tovana::app
