#pragma once
// The two commands that read the online service without a sign-in and without a project: its
// status, for the interface's indicator, and the translation models with their prices. Both use
// the client that the installed stage context holds.
//
//   get_service_status  -> {"imaging":"ok","since":"..."}, or
//   {"imaging":"unreachable","since":null} get_models(refresh) ->
//   {"models":[{"id":..,"read_page_price":..,"page_price":..,
//                           "line_price":..,"base":..}],"default":..,"reader_default":..}

#include "app/interface/registry.hpp"
#include "cloud/types.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tovana::app::account {

inline constexpr std::string_view kUnreachable = "unreachable";

struct ServiceStatus {
  std::string imaging;  // the service's word, passed through, or "unreachable"
  std::optional<std::string> since;
};

nlohmann::ordered_json to_json(const ServiceStatus& status);
// `reader_default` is the user's own default model, if any.
nlohmann::ordered_json models_json(const cloud::Models& models,
                                   const std::optional<std::string>& reader_default);

// A failure to read the status is an answer, logged as the warning "Tovana's status is not
// known" with the field `error`; the command itself never fails once a context is installed.
runtime::Task<CommandResult> get_service_status(std::shared_ptr<AppHandle> app, Arguments args);
// The cached list unless `refresh`; a failed fetch answers the service error and keeps the cache.
runtime::Task<CommandResult> get_models(std::shared_ptr<AppHandle> app, Arguments args);

}  // namespace tovana::app::account
