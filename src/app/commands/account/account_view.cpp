/*
 * Turns the account into the JSON the interface reads, and loads it through the stage context.
 * load_account asks the context for the current user. No answer means signed out, and a success
 * fills in the email and credit figures. An Unauthorized answer clears the stored token and
 * reports signed out. Any other error is logged and reported as signed in, with the values
 * unknown. get_account runs this over the context of the managed account state.
 */
#include "app/commands/account/account_view.hpp"

#include "app/jobs/account_state.hpp"
#include "runtime/trace.hpp"

#include <unistd.h>

#include <array>
#include <climits>
#include <cmath>
#include <utility>

namespace tovana::app::account {
namespace {

using Json = nlohmann::ordered_json;
using pipeline::stages::service::TovanaContext;

Json number_or_null(const std::optional<double>& value) {
  // A value that is not finite, such as NaN, is written as null rather than as a number.
  return value && std::isfinite(*value) ? Json(*value) : Json(nullptr);
}

Json text_or_null(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Error api_error(const cloud::ApiError& error) {
  const std::optional<std::string> cause = error.source();
  return cause ? Error(*cause).context(error.message()) : Error(error.message());
}

Json to_json(const TovanaAccount& account) {
  Json out = Json::object();
  out["signed_in"] = account.signed_in;
  out["email"] = text_or_null(account.email);
  out["credits"] = number_or_null(account.credits);
  out["base_only_credits"] = number_or_null(account.base_only_credits);
  out["device"] = text_or_null(account.device);
  return out;
}

std::optional<std::string> host_name() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  // One byte is held back, so the zeroed buffer still ends in a zero even when the name is cut
  // short. An error or an empty name gives none.
  if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name.data());
}

runtime::Task<TovanaAccount> load_account(std::shared_ptr<TovanaContext> context) {
  TovanaAccount account;
  std::optional<tl::expected<cloud::Me, cloud::ApiError>> me = co_await context->me();
  account.device = host_name();
  // With no answer, signed_in stays false; the device is still filled in.
  if (!me) co_return account;
  if (*me) {
    account.signed_in = true;
    account.email = std::move((*me)->user.email);
    account.credits = (*me)->credits;
    account.base_only_credits = (*me)->base_only_credits;
    co_return account;
  }
  if (me->error().is<cloud::ApiError::Unauthorized>()) {
    auto cleared = co_await context->clear_token();
    if (!cleared) {
      runtime::trace::warn(kExpiredNotForgotten, {{"error", cleared.error().message}});
    }
    co_return account;
  }
  runtime::trace::warn(kAccountNotLoaded, {{"error", api_error(me->error()).display()}});
  account.signed_in = true;
  co_return account;
}

runtime::Task<CommandResult> get_account(std::shared_ptr<AppHandle> app, Arguments) {
  std::shared_ptr<AccountState> state = managed<AccountState>(*app, "the account state");
  TovanaAccount account = co_await load_account(state->context());
  co_return to_json(account);
}

}  // namespace tovana::app::account
