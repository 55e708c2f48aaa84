#pragma once
// Signing in with a device code (the OAuth 2.0 device authorization grant), and signing out.
//
// sign_in(onEvent) answers null at once; its attempt runs as a task of its own and reports on
// the channel, each event an object tagged by `type`:
//
//   {"type":"code","user_code":"WDJB-MJHT","url":"https://…/device?code=WDJB-MJHT"}
//   {"type":"signed_in","account":{…the account as get_account answers it…}}
//   {"type":"failed","reason":"expired_token"}
//
// After `code` the sign-in page is opened in the browser, but only an https address (or an http
// one on this computer, for a service on loopback): the address comes from the service. Then the
// token endpoint is polled every `interval` seconds (at least 1; each "slow_down" adds 5) until a
// token, a refusal, or the code's lifetime passes, which is tested before each wait. A later
// sign_in, or sign_out, abandons the attempt: its channel hears nothing more. A token already
// stored stays.
//
// No request of the sign-in takes a permit of the limiter, and none is retried.

#include "app/commands/account/account_view.hpp"
#include "app/interface/registry.hpp"
#include "app/jobs/account_state.hpp"
#include "pipeline/context/tovana_context.hpp"
#include "runtime/task.hpp"

#include <tl/expected.hpp>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace tovana::app::account {

inline constexpr std::string_view kSignInFailed = "Tovana sign-in failed";
inline constexpr std::string_view kBrowserNotOpened = "could not open the browser for sign-in";
inline constexpr std::string_view kScreenClosed = "the sign-in screen closed";
inline constexpr std::string_view kExpiredToken = "expired_token";

// The three events.
nlohmann::ordered_json code_event(const cloud::DeviceCode& code);
nlohmann::ordered_json signed_in_event(const TovanaAccount& account);
nlohmann::ordered_json failed_event(const std::string& reason);

// Whether the sign-in may open `url`: an https address, or an http one whose host is this
// computer's loopback (127.0.0.0/8, localhost, [::1]). An address with user information is
// refused.
bool sign_in_address_allowed(std::string_view url);

// One attempt, up to the stored token: the code request, the `code` event, the browser, the
// polling and the store.
runtime::Task<tl::expected<void, Error>> device_flow(
    std::shared_ptr<pipeline::stages::service::TovanaContext> context,
    std::shared_ptr<SignInChannel> events, AccountState::OpenBrowser open_browser);

runtime::Task<CommandResult> sign_in(std::shared_ptr<AppHandle> app, Arguments args);
// Abandons the running attempt and forgets the token; a failure of the store is answered, the
// token is gone from memory all the same.
runtime::Task<CommandResult> sign_out(std::shared_ptr<AppHandle> app, Arguments args);

}  // namespace tovana::app::account
