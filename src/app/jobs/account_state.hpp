#pragma once
// The state of the account commands: the shared stage context, the way this process opens an
// address in the browser, and the sign-in attempt started last, if any. The start-up task
// registers it once the service's client exists; until then the account commands fail with the
// shell's missing-state error.
//
// A sign-in attempt sends its events through a SignInChannel. A later sign_in or a sign_out
// cancels the attempt and silences its channel first, so the abandoned attempt's screen hears
// nothing more, even from a step that was already running when the cancel came. Dropping the
// state detaches the attempt without cancelling it.

#include "app/interface/channel.hpp"
#include "app/interface/error.hpp"
#include "pipeline/context/tovana_context.hpp"
#include "runtime/runtime.hpp"

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tovana::app {

// One sign-in attempt's channel to the interface.
class SignInChannel {
 public:
  explicit SignInChannel(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

  // Hands the message on; false when the channel could not deliver it. A silenced channel
  // drops it and answers true: its attempt is being cancelled.
  bool send(const std::string& message) {
    std::lock_guard lock(mutex_);
    if (silenced_) return true;
    return channel_ && channel_->send(message);
  }
  // From now on nothing reaches the interface.
  void silence() {
    std::lock_guard lock(mutex_);
    silenced_ = true;
  }

 private:
  std::mutex mutex_;
  bool silenced_ = false;
  std::shared_ptr<Channel> channel_;
};

class AccountState {
 public:
  // Opens an address in the user's browser.
  using OpenBrowser = std::function<tl::expected<void, Error>(const std::string& url)>;

  // The attempt in the slot: its task and its channel.
  class SignIn {
   public:
    SignIn(runtime::JoinHandle<void> task, std::shared_ptr<SignInChannel> channel)
        : task_(std::move(task)), channel_(std::move(channel)) {}

    // Silences the channel, then cancels the task at its next suspension point.
    void abandon() {
      channel_->silence();
      task_.cancel();
    }

   private:
    runtime::JoinHandle<void> task_;
    std::shared_ptr<SignInChannel> channel_;
  };

  // Without `open_browser` the sign-in page is never opened; the user still has the code.
  explicit AccountState(std::shared_ptr<pipeline::stages::service::TovanaContext> context,
                        OpenBrowser open_browser = nullptr)
      : context_(std::move(context)), open_browser_(std::move(open_browser)) {}
  AccountState(const AccountState&) = delete;
  AccountState& operator=(const AccountState&) = delete;

  const std::shared_ptr<pipeline::stages::service::TovanaContext>& context() const {
    return context_;
  }
  const OpenBrowser& open_browser() const { return open_browser_; }

  // Keeps `attempt` as the one started last and abandons the one it replaces.
  void replace_sign_in(SignIn attempt) {
    std::optional<SignIn> previous;
    {
      std::lock_guard lock(sign_in_lock_);
      previous = std::exchange(sign_in_, std::move(attempt));
    }
    if (previous) previous->abandon();
  }
  // Abandons the attempt in the slot, if any, and leaves the slot empty.
  void end_sign_in() {
    std::optional<SignIn> previous;
    {
      std::lock_guard lock(sign_in_lock_);
      previous = std::exchange(sign_in_, std::nullopt);
    }
    if (previous) previous->abandon();
  }

 private:
  std::shared_ptr<pipeline::stages::service::TovanaContext> context_;
  OpenBrowser open_browser_;
  std::mutex sign_in_lock_;  // held only to swap the slot
  std::optional<SignIn> sign_in_;
};

}  // namespace tovana::app
