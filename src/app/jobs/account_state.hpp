#pragma once
// The state of the account commands: the shared stage context and the running sign-in, if any.
// The start-up task registers it once the service's client exists; until then the account
// commands fail with the shell's missing-state error.

#include "pipeline/context/tovana_context.hpp"

#include <memory>
#include <utility>

namespace tovana::app {

class AccountState {
 public:
  explicit AccountState(std::shared_ptr<pipeline::stages::service::TovanaContext> context)
      : context_(std::move(context)) {}
  AccountState(const AccountState&) = delete;
  AccountState& operator=(const AccountState&) = delete;

  const std::shared_ptr<pipeline::stages::service::TovanaContext>& context() const {
    return context_;
  }

 private:
  std::shared_ptr<pipeline::stages::service::TovanaContext> context_;
};

}  // namespace tovana::app
