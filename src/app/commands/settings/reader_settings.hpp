#pragma once
// The reader's own settings, kept in the stage context and saved to settings.json:
//
//   get_concurrency / set_concurrency(requests)   {"requests":4,"max":5,"server_limit":2}
//   get_keep_sound_effects / set_keep_sound_effects(keep)
//   set_default_model(model)                      (read back as reader_default by get_models)
//
// A set command changes the value in memory first and then saves every setting; when the save
// fails the command answers its error and the new value stays in effect until the application
// ends. set_concurrency clamps to 1..5 and answers what was stored. `server_limit` is what the
// last successful account request named, null before one and when the service names no limit.
//
// The commands reach the context through AccountState; each holds a lock of the context only for
// its read or its store, never two at once and never across the save.

#include "app/interface/registry.hpp"
#include "pipeline/context/tovana_context.hpp"
#include "runtime/task.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace tovana::app::settings {

inline constexpr std::uint32_t kMaxRequests = 5;

struct ConcurrencySetting {
  std::uint32_t requests = 0;
  std::uint32_t max = kMaxRequests;
  std::optional<std::uint32_t> server_limit;
};

nlohmann::ordered_json to_json(const ConcurrencySetting& setting);

// The limiter's setting and the service's limit, read under the client lock. Never fails.
runtime::Task<ConcurrencySetting> concurrency_setting(
    std::shared_ptr<pipeline::stages::service::TovanaContext> context);

runtime::Task<CommandResult> get_concurrency(std::shared_ptr<AppHandle> app, Arguments args);
runtime::Task<CommandResult> set_concurrency(std::shared_ptr<AppHandle> app, Arguments args);
runtime::Task<CommandResult> get_keep_sound_effects(std::shared_ptr<AppHandle> app, Arguments args);
runtime::Task<CommandResult> set_keep_sound_effects(std::shared_ptr<AppHandle> app, Arguments args);
runtime::Task<CommandResult> set_default_model(std::shared_ptr<AppHandle> app, Arguments args);

}  // namespace tovana::app::settings
