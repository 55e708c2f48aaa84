/*
 * Carries out the reader setting commands by reaching the shared TovanaContext through
 * AccountState. Reads answer the value now in the context. Writes store the value and save it, and
 * a failed save's ErrorChain is turned into one Error. set_concurrency then reads the limiter
 * back, so the answer shows what was stored rather than what was asked.
 */
#include "app/commands/settings/reader_settings.hpp"

#include "app/jobs/account_state.hpp"

#include <string>
#include <utility>

namespace tovana::app::settings {
namespace {

using Json = nlohmann::ordered_json;
using pipeline::ErrorChain;
using pipeline::stages::service::TovanaContext;

std::shared_ptr<TovanaContext> context_of(AppHandle& app) {
  return managed<AccountState>(app, "the account state")->context();
}

// The whole chain, outermost message first.
Error chain_error(const ErrorChain& chain) {
  // Expects at least one link. For links [A, B, C] the result is Error(C), wrapped by B and then
  // by A, so A ends up as the outermost context.
  const auto& links = chain.links();
  Error out(links.back().message);
  for (auto link = links.rbegin() + 1; link != links.rend(); ++link)
    out = std::move(out).context(link->message);
  return out;
}

// Turns a save's outcome into a command answer: null on success, the flattened chain on failure.
CommandResult saved(const tl::expected<void, ErrorChain>& save) {
  if (!save) return tl::make_unexpected(chain_error(save.error()));
  return Json(nullptr);
}

}  // namespace

Json to_json(const ConcurrencySetting& setting) {
  Json out = Json::object();
  out["requests"] = setting.requests;
  out["max"] = setting.max;
  // An absent server limit is written as JSON null, not left out, so the key is always present.
  out["server_limit"] = setting.server_limit ? Json(*setting.server_limit) : Json(nullptr);
  return out;
}

runtime::Task<ConcurrencySetting> concurrency_setting(std::shared_ptr<TovanaContext> context) {
  // A copy shares the client's limiter, whose own mutex guards what is read here.
  const cloud::Client client = co_await context->client();
  ConcurrencySetting setting;
  setting.requests = client.concurrency_setting();
  setting.server_limit = client.server_concurrency();
  co_return setting;
}

runtime::Task<CommandResult> get_concurrency(std::shared_ptr<AppHandle> app, Arguments) {
  ConcurrencySetting setting = co_await concurrency_setting(context_of(*app));
  co_return to_json(setting);
}

runtime::Task<CommandResult> set_concurrency(std::shared_ptr<AppHandle> app, Arguments args) {
  std::shared_ptr<TovanaContext> context = context_of(*app);
  const auto requests = args.value(0).get<std::uint32_t>();
  // When the save fails the error is answered at once and nothing is read back.
  auto save = co_await context->set_concurrency(requests);
  if (!save) co_return tl::make_unexpected(chain_error(save.error()));
  // Reads the setting again instead of echoing `requests`, because storing clamps it. For example,
  // asking for 9 answers "requests": 5.
  ConcurrencySetting setting = co_await concurrency_setting(context);
  co_return to_json(setting);
}

runtime::Task<CommandResult> get_keep_sound_effects(std::shared_ptr<AppHandle> app, Arguments) {
  const pipeline::stages::service::TovanaSettings now = co_await context_of(*app)->settings();
  co_return Json(now.keep_sound_effects);
}

runtime::Task<CommandResult> set_keep_sound_effects(std::shared_ptr<AppHandle> app,
                                                    Arguments args) {
  auto save = co_await context_of(*app)->set_keep_sound_effects(args.value(0).get<bool>());
  co_return saved(save);
}

runtime::Task<CommandResult> set_default_model(std::shared_ptr<AppHandle> app, Arguments args) {
  std::optional<std::string> model;
  // A null argument becomes an empty optional, which is passed on as no model at all.
  if (!args.value(0).is_null()) model = args.value(0).get<std::string>();
  auto save = co_await context_of(*app)->set_default_model(std::move(model));
  co_return saved(save);
}

}  // namespace tovana::app::settings
