/*
 * Checks that the exported command descriptions for the account commands match the JSON their
 * writers produce. It finds get_account, get_concurrency and sign_in in export_description, runs
 * each writer on sample values and expects mismatch to answer an empty string. It then checks the
 * TypeScript text for the SignInEvent union and that TovanaAccount is declared before it.
 */
#include "app/commands/account/sign_in.hpp"
#include "app/commands/settings/reader_settings.hpp"
#include "app/interface/bindings.hpp"
#include "app/tests/interface/description_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tovana::app::bindings {
namespace {

using Json = nlohmann::ordered_json;

class AccountDescription : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so types_ exists before export_description fills
  // it and builds commands_.
  AccountDescription() : commands_(export_description(types_)) {}
  TypeCollection types_;
  std::vector<CommandDescription> commands_;
};

// The account commands' results and the sign-in's events, as their writers write them.
TEST_F(AccountDescription, TheAccountRecordsDescribeWhatTheWritersWrite) {
  auto command = [&](std::string_view name) -> const CommandDescription& {
    auto it = std::find_if(commands_.begin(), commands_.end(),
                           [&](const auto& d) { return d.name == name; });
    EXPECT_NE(it, commands_.end()) << name;
    return *it;
  };
  auto check = [&](const TypeDesc& type, const Json& json) {
    // mismatch answers an empty string when the JSON fits the described type; "value" names the
    // root in its messages.
    EXPECT_EQ(mismatch(type, json, types_, "value"), "") << json.dump();
  };
  // The account and concurrency types are the first type argument of each command's result; the
  // sign-in event is the first type argument of sign_in's first parameter type.
  const TypeDesc& account = command("get_account").result->args[0];
  const TypeDesc& setting = command("get_concurrency").result->args[0];
  const TypeDesc& event = command("sign_in").args[0].second.args[0];

  account::TovanaAccount signed_out;
  // Fields in order: signed_in, email, credits, base_only_credits, device.
  account::TovanaAccount full{true, "ann@example.com", 12.5, 2.0, "studio"};
  check(account, account::to_json(signed_out));
  check(account, account::to_json(full));
  check(setting, settings::to_json(settings::ConcurrencySetting{}));
  check(setting, settings::to_json(settings::ConcurrencySetting{4, 5, 2}));
  cloud::DeviceCode code;
  code.user_code = "WDJB-MJHT";
  code.verification_uri_complete = "https://tovana.example/device";
  check(event, account::code_event(code));
  check(event, account::signed_in_event(full));
  // A signed_in event must also fit when its account is signed out with every field null.
  check(event, account::signed_in_event(signed_out));
  check(event, account::failed_event("expired_token"));

  const std::string ts = typescript();
  EXPECT_NE(ts.find("export type SignInEvent =\n"
                    "  | { type: \"code\"; user_code: string; url: string }\n"
                    "  | { type: \"signed_in\"; account: TovanaAccount }\n"
                    "  | { type: \"failed\"; reason: string };\n"),
            std::string::npos);
  // SignInEvent refers to TovanaAccount, so the account type must be written first.
  EXPECT_LT(ts.find("export type TovanaAccount = "), ts.find("export type SignInEvent ="));
}

}  // namespace
}  // namespace tovana::app::bindings
