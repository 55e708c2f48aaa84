/*
 * Runs the device sign-in: the service hands out a code, the user confirms it in a browser, and
 * the app polls until a token arrives. sign_in spawns sign_in_task on the app runtime and stores
 * the task with its channel in the account state. sign_out calls end_sign_in and then clears the
 * token. device_flow sends the code to the channel, tries to open the verification page, and then
 * sleeps and polls. It stops once a token is saved, the service ends the attempt, or the code
 * expires. sign_in_task always finishes by sending a signed_in or a failed event.
 */
#include "app/commands/account/sign_in.hpp"

#include "runtime/clock.hpp"
#include "runtime/trace.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tovana::app::account {
namespace {

using Json = nlohmann::ordered_json;
using pipeline::stages::service::TovanaContext;

// The service's numbers are taken up to a day, which no code lives for; beyond that a clock
// sum would overflow.
constexpr std::uint64_t kMaxSeconds = 24 * 60 * 60;
// Added to the wait each time the service asks for slower polling.
constexpr std::chrono::seconds kSlowDownStep{5};

std::chrono::seconds service_seconds(std::uint64_t seconds) {
  // The value is clamped before the cast to a signed count, so 100000 becomes 86400.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kMaxSeconds)));
}

bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted decimal: four numbers, the first 127.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t digits = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

tl::expected<void, Error> open_sign_in_page(const std::string& url,
                                            const AccountState::OpenBrowser& open) {
  if (!sign_in_address_allowed(url))
    return tl::make_unexpected(Error("the sign-in address is neither https nor on this computer"));
  if (!open) return tl::make_unexpected(Error("no browser is set up"));
  return open(url);
}

// What a poll's answer asks of the loop.
struct Step {
  std::optional<cloud::SecretString> token;  // signed in: leave the loop
  std::optional<Error> error;                // the attempt is over
  bool slow_down = false;
};

Step classify(tl::expected<cloud::device_login::Poll, cloud::ApiError> answer) {
  Step step;
  if (!answer) {
    step.error = api_error(answer.error());
    return step;
  }
  // An answer that is neither a token nor an end leaves both token and error empty, so the loop
  // polls again. Only SlowDown also lengthens the wait.
  if (auto* token = std::get_if<cloud::device_login::Token>(&*answer)) {
    step.token = std::move(token->access_token);
  } else if (auto* ended = std::get_if<cloud::device_login::Ended>(&*answer)) {
    step.error = Error(ended->code);
  } else {
    step.slow_down = std::holds_alternative<cloud::device_login::SlowDown>(*answer);
  }
  return step;
}

runtime::Task<> sign_in_task(std::shared_ptr<TovanaContext> context,
                             std::shared_ptr<SignInChannel> events,
                             AccountState::OpenBrowser open_browser) {
  auto flow = co_await device_flow(context, events, std::move(open_browser));
  std::string last;
  if (flow) {
    TovanaAccount account = co_await load_account(context);
    // load_account never fails, so a completed flow always ends in a signed_in event with whatever
    // account it could read.
    last = signed_in_event(account).dump();
  } else {
    const std::string reason = flow.error().display();
    runtime::trace::warn(kSignInFailed, {{"error", reason}});
    last = failed_event(reason).dump();
  }
  // The attempt ends whether or not its screen is still there.
  (void)events->send(last);
}

}  // namespace

Json code_event(const cloud::DeviceCode& code) {
  Json out = Json::object();
  out["type"] = "code";
  out["user_code"] = code.user_code;
  out["url"] = code.verification_uri_complete;
  return out;
}

Json signed_in_event(const TovanaAccount& account) {
  Json out = Json::object();
  out["type"] = "signed_in";
  out["account"] = to_json(account);
  return out;
}

Json failed_event(const std::string& reason) {
  Json out = Json::object();
  out["type"] = "failed";
  out["reason"] = reason;
  return out;
}

bool sign_in_address_allowed(std::string_view url) {
  constexpr std::string_view kHttps = "https://";
  constexpr std::string_view kHttp = "http://";
  // Any https address with something after the scheme is allowed; plain http is allowed only to a
  // loopback host.
  if (url.starts_with(kHttps)) return url.size() > kHttps.size();
  if (!url.starts_with(kHttp)) return false;
  std::string_view authority = url.substr(kHttp.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // A user part or a backslash in the authority rejects the address outright.
  if (authority.find_first_of("@\\") != std::string_view::npos) return false;
  std::string_view host = authority;
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    host = authority.substr(0, colon);
  }
  return loopback_host(host);
}

runtime::Task<tl::expected<void, Error>> device_flow(std::shared_ptr<TovanaContext> context,
                                                     std::shared_ptr<SignInChannel> events,
                                                     AccountState::OpenBrowser open_browser) {
  auto requested = co_await context->start_device_login();
  if (!requested) co_return tl::make_unexpected(api_error(requested.error()));
  const cloud::DeviceCode code = std::move(*requested);

  // The code goes to the screen before the browser opens, and a closed screen ends the attempt. A
  // browser that fails to open is only a warning.
  if (!events->send(code_event(code).dump())) {
    co_return tl::make_unexpected(
        Error("the message could not be delivered").context(std::string(kScreenClosed)));
  }
  if (auto opened = open_sign_in_page(code.verification_uri_complete, open_browser); !opened) {
    runtime::trace::warn(kBrowserNotOpened, {{"error", opened.error().display()}});
  }

  // The wait starts at the service's interval, but is never under one second. The deadline counts
  // from now, so an expires_in of 900 gives fifteen minutes.
  runtime::Duration wait = std::max(service_seconds(code.interval), std::chrono::seconds(1));
  const runtime::Duration longest = service_seconds(kMaxSeconds);
  const runtime::TimePoint deadline = runtime::now() + service_seconds(code.expires_in);
  for (;;) {
    // The deadline is checked before each sleep, not after it.
    if (runtime::now() >= deadline)
      co_return tl::make_unexpected(Error(std::string(kExpiredToken)));
    co_await runtime::sleep_for(wait);
    auto answer = co_await context->poll_device_login(code.device_code);
    Step step = classify(std::move(answer));
    if (step.error) co_return tl::make_unexpected(std::move(*step.error));
    if (step.token) {
      auto saved = co_await context->save_token(std::move(*step.token));
      if (!saved) co_return tl::make_unexpected(Error(saved.error()));
      co_return tl::expected<void, Error>();
    }
    // Each slow-down adds five seconds, up to one day, so an interval of 5 becomes 10, then 15.
    if (step.slow_down) wait = std::min(wait + kSlowDownStep, longest);
  }
}

runtime::Task<CommandResult> sign_in(std::shared_ptr<AppHandle> app, Arguments args) {
  std::shared_ptr<AccountState> state = managed<AccountState>(*app, "the account state");
  auto events = std::make_shared<SignInChannel>(args.channel(0));
  // Spawned first and swapped in afterwards: of two sign_in calls at once, the one stored last
  // is the one that runs.
  auto attempt = sign_in_task(state->context(), events, state->open_browser());
  runtime::JoinHandle<void> task = app->runtime().spawn(std::move(attempt));
  AccountState::SignIn started(std::move(task), std::move(events));
  state->replace_sign_in(std::move(started));
  co_return Json(nullptr);
}

runtime::Task<CommandResult> sign_out(std::shared_ptr<AppHandle> app, Arguments) {
  std::shared_ptr<AccountState> state = managed<AccountState>(*app, "the account state");
  // end_sign_in is called before the token is cleared. A failure to clear becomes the command's
  // error.
  state->end_sign_in();
  auto cleared = co_await state->context()->clear_token();
  if (!cleared) co_return tl::make_unexpected(Error(cleared.error()));
  co_return Json(nullptr);
}

}  // namespace tovana::app::account
