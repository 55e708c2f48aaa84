#pragma once
// The account as the interface shows it, and the one operation that reads it:
//
//   {"signed_in":true,"email":"a@b.c","credits":12.5,"base_only_credits":2.0,"device":"studio"}
//
// load_account sends the account request only when the client holds a token, under the client
// lock for reading; a success also hands the service's limit of requests in flight to the
// limiter. A refused token is forgotten (and the next call sends nothing); any other failure
// leaves the user signed in with the account's values unknown, after the warning "could not
// load the Tovana account". It never fails, and nothing is cached: the host name is read anew
// each time too.

#include "app/interface/registry.hpp"
#include "pipeline/context/tovana_context.hpp"
#include "runtime/task.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovana::app::account {

inline constexpr std::string_view kAccountNotLoaded = "could not load the Tovana account";
inline constexpr std::string_view kExpiredNotForgotten = "could not forget the expired sign-in";

struct TovanaAccount {
  bool signed_in = false;
  std::optional<std::string> email;
  std::optional<double> credits;
  std::optional<double> base_only_credits;
  std::optional<std::string> device;  // this computer's host name
};

// Keys in the order above; a number that is not finite is written as null.
nlohmann::ordered_json to_json(const TovanaAccount& account);

// A service error as a command error: its message, then its transport cause when it has one.
Error api_error(const cloud::ApiError& error);

// The host name the system reports; none when it reports none.
std::optional<std::string> host_name();

runtime::Task<TovanaAccount> load_account(
    std::shared_ptr<pipeline::stages::service::TovanaContext> context);

// get_account: load_account over the account state's context.
runtime::Task<CommandResult> get_account(std::shared_ptr<AppHandle> app, Arguments args);

}  // namespace tovana::app::account
