/*
 * Turns command arguments into typed values and hands them to the job machinery. stop_job parses a
 * text id into a JobId and asks Processing to stop that job. process reads a scope and an
 * operation, starts a job through start_job and answers the new job's id. Each argument error
 * names its key and its command.
 */
#include "app/commands/processing/processing_commands.hpp"

#include "app/jobs/job_start.hpp"
#include "app/jobs/processing.hpp"
#include "base/try.hpp"
#include "base/uuid.hpp"
#include "pipeline/run/request.hpp"
#include "pipeline/run/scope.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

namespace tovana::app::processing {
namespace {

// For example, ("scope", "process", m) gives "invalid args `scope` for command `process`: "
// followed by m.
Error invalid_argument(std::string_view key, std::string_view command, std::string_view message) {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, message));
}

}  // namespace

runtime::Task<CommandResult> stop_job(std::shared_ptr<AppHandle> app, Arguments args) {
  const nlohmann::ordered_json& value = args.value(0);
  std::optional<base::Uuid> uuid;
  // A value that is not a string and a string that does not parse both leave uuid empty, so both
  // get the same error.
  if (value.is_string()) uuid = base::Uuid::parse(value.get_ref<const std::string&>());
  if (!uuid) co_return tl::make_unexpected(invalid_argument("job", "stop_job", "not a job id"));
  const JobId job(*uuid);
  // stop answers false when Processing has no running job under that id; that becomes an error
  // that names the id.
  if (!managed<Processing>(*app, "the processing table")->stop(job)) {
    co_return tl::make_unexpected(Error(fmt::format("job {} is not running", job.to_string())));
  }
  co_return nlohmann::ordered_json(nullptr);
}

runtime::Task<CommandResult> process(std::shared_ptr<AppHandle> app, Arguments args) {
  auto scope = pipeline::scope::read_scope(args.value(0));
  if (!scope)
    co_return tl::make_unexpected(invalid_argument("scope", "process", scope.error().message));
  auto operation = pipeline::request::read_operation(args.value(1));
  if (!operation) {
    co_return tl::make_unexpected(
        invalid_argument("operation", "process", operation.error().message));
  }
  JobStart start(*std::move(scope), *std::move(operation));
  auto started = co_await start_job(app, std::move(start));
  // An error from start_job is answered unchanged; on success the id is serialised as the answer.
  JobId id = CO_TRY(std::move(started));
  co_return nlohmann::ordered_json(id);
}

}  // namespace tovana::app::processing
