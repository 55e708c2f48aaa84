/*
 * Carries out the two service commands that need no sign-in: the status, read through a copy of
 * the context's client, and the model list with its prices. Each command first looks up the
 * installed stage context, and fails with the lookup's error when there is none. A failed status
 * read becomes the answer "unreachable", while a failed model fetch is returned as the command's
 * error. models_json keeps the service's model order and adds the user's own default from the
 * settings.
 */
#include "app/commands/account/service_status.hpp"

#include "pipeline/context/tovana_context.hpp"
#include "runtime/trace.hpp"

namespace tovana::app::account {

using Json = nlohmann::ordered_json;
using pipeline::stages::service::TovanaContext;

Json to_json(const ServiceStatus& status) {
  Json out = Json::object();
  out["imaging"] = status.imaging;
  out["since"] = status.since ? Json(*status.since) : Json(nullptr);
  return out;
}

Json models_json(const cloud::Models& models, const std::optional<std::string>& reader_default) {
  Json list = Json::array();
  for (const cloud::ModelOffer& m : models.models) {
    Json model = Json::object();
    model["id"] = m.id;
    model["read_page_price"] = m.read_page_price;
    model["page_price"] = m.page_price;
    model["line_price"] = m.line_price;
    model["base"] = m.base;
    list.push_back(std::move(model));
  }
  Json out = Json::object();
  out["models"] = std::move(list);
  out["default"] = models.default_model;
  out["reader_default"] = reader_default ? Json(*reader_default) : Json(nullptr);
  return out;
}

runtime::Task<CommandResult> get_service_status(std::shared_ptr<AppHandle>, Arguments) {
  auto context = TovanaContext::get();
  if (!context) co_return tl::make_unexpected(Error(context.error().message()));
  // A copy, so that the request holds no lock.
  const cloud::Client client = co_await (*context)->client();
  auto status = co_await client.status();
  ServiceStatus answer;
  if (status) {
    answer.imaging = std::move(status->imaging);
    answer.since = std::move(status->since);
  } else {
    runtime::trace::warn("Tovana's status is not known", {{"error", status.error().message()}});
    // Only imaging is set here, so since stays empty and is written as null.
    answer.imaging = std::string(kUnreachable);
  }
  co_return to_json(answer);
}

runtime::Task<CommandResult> get_models(std::shared_ptr<AppHandle>, Arguments args) {
  auto context = TovanaContext::get();
  if (!context) co_return tl::make_unexpected(Error(context.error().message()));
  // The first argument must be a boolean; it asks the context to fetch the list anew.
  const bool refresh = args.value(0).get<bool>();
  auto models = co_await (*context)->models(refresh);
  if (!models) co_return tl::make_unexpected(Error(models.error()));
  const pipeline::stages::service::TovanaSettings settings = co_await (*context)->settings();
  co_return models_json(*models, settings.default_model);
}

}  // namespace tovana::app::account
