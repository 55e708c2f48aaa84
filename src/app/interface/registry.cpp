/*
 * Checks call arguments against the command table's types, decodes them in argument order, checks
 * context parameters, and routes each named call either to the timing report, run at once, or to a
 * task spawned on the runtime. The registry holds one binding per command table entry, in table
 * order, so dispatch reuses the position where it found the command to pick the binding.
 * decode_call serves both paths, and its error text becomes the rejection. A spawned task answers
 * through the call's responder with bytes, JSON or the error's display text.
 */
#include "app/interface/registry.hpp"

#include "base/uuid.hpp"
#include "pipeline/run/json_read.hpp"
#include "runtime/trace.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>

namespace tovana::app {
namespace {

using Json = nlohmann::ordered_json;

// The same words for a JSON value as the pipeline's argument readers use.
using pipeline::json_read::found;

// invalid_type is for a value of the wrong JSON kind; invalid_value is for the right kind out of
// range, such as -1 for a u32.
std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found(v), expected);
}

std::string invalid_value(const Json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found(v), expected);
}

}  // namespace

std::optional<std::string> check_argument(const Json& v, const TypeRef& type) {
  switch (type.kind) {
    case TypeKind::kBool:
      if (!v.is_boolean()) return invalid_type(v, "a boolean");
      return std::nullopt;
    case TypeKind::kU32: {
      if (!v.is_number_integer()) return invalid_type(v, "u32");
      // An unsigned value must be at most 4294967295, and a signed one must also be non-negative:
      // 4294967296 and -1 both give "invalid value", while 1.5 fails the integer test above and
      // gives "invalid type".
      bool fits = v.is_number_unsigned()
                      ? v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()
                      : v.get<std::int64_t>() >= 0 &&
                            v.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
      if (!fits) return invalid_value(v, "u32");
      return std::nullopt;
    }
    case TypeKind::kF32:
      // Any number passes for f32 and f64, integers included, with no range check.
      if (!v.is_number()) return invalid_type(v, "f32");
      return std::nullopt;
    case TypeKind::kF64:
      if (!v.is_number()) return invalid_type(v, "f64");
      return std::nullopt;
    case TypeKind::kString:
      if (!v.is_string()) return invalid_type(v, "a string");
      return std::nullopt;
    case TypeKind::kUnit:
      // Unit accepts only null.
      if (!v.is_null()) return invalid_type(v, "unit");
      return std::nullopt;
    case TypeKind::kOptional:
      // Null satisfies an optional; any other value is checked against its inner type, args[0].
      if (v.is_null()) return std::nullopt;
      return check_argument(v, type.args[0]);
    case TypeKind::kList:
      if (!v.is_array()) return invalid_type(v, "a sequence");
      // The first bad item's message is returned as it is, with no index added.
      for (const auto& item : v) {
        if (auto e = check_argument(item, type.args[0])) return e;
      }
      return std::nullopt;
    case TypeKind::kChannel:
      return std::nullopt;  // resolved by the call's channel resolver
    case TypeKind::kNamed:
      // A non-string is a type error; a string that base::Uuid::parse refuses is a value error.
      if (type.name == "EntityId") {
        if (!v.is_string()) return invalid_type(v, "a UUID");
        if (!base::Uuid::parse(v.get_ref<const std::string&>())) return invalid_value(v, "a UUID");
        return std::nullopt;
      }
      if (type.name == "Revision") {
        // A negative integer is an invalid value; a float, string or other non-integer is an
        // invalid type.
        if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
          return v.is_number_integer() ? invalid_value(v, "u64") : invalid_type(v, "u64");
        }
        return std::nullopt;
      }
      // Records and enumerations are read by the bodies that use them.
      if (v.is_null()) return invalid_type(v, fmt::format("a {}", type.name));
      // Any non-null value passes, so the body that reads the record finds its errors.
      return std::nullopt;
  }
  // Reached only when type.kind holds no listed enumerator, and such a type passes.
  return std::nullopt;
}

std::string argument_error(std::string_view key, std::string_view command,
                           std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

namespace {


// Whether the context object of `param` can be had.
bool context_available(ContextParam param, AppHandle& app, ContextLookup contexts) {
  switch (param) {
    case ContextParam::kCanvasChannel:
      // Channel slots are read straight from the managed state and never through `contexts`, so
      // they are checked even for bodies that are not built.
      return app.state().get<CanvasChannel>() != nullptr;
    case ContextParam::kJobChannel:
      return app.state().get<JobChannel>() != nullptr;
    default:
      // A null `contexts` counts every other parameter as available, which is how report_timing
      // and unbuilt bodies skip the command groups' types.
      return !contexts || contexts(param, app);
  }
}

runtime::Task<CommandResult> not_built(std::string name) {
  // An error result, so run_call rejects the call with this text.
  co_return tl::make_unexpected(Error(fmt::format("command {} is not built yet", name)));
}

runtime::Task<> run_call(std::shared_ptr<AppHandle> app, const Command* command, Body body,
                         ContextLookup contexts, Call call) {
  // Decoding runs inside the task, after the spawn; a failure rejects the call and the body never
  // runs.
  auto decoded = decode_call(*command, call, *app, contexts);
  if (!decoded) {
    call.responder->reject(decoded.error());
    co_return;
  }
  Arguments arguments = std::move(*decoded);
  CommandResult result = co_await body(app, std::move(arguments));
  // A bytes value is moved out to resolve_bytes; a JSON value goes to resolve; an error is
  // rejected with its display text.
  if (result && result->is_bytes()) {
    call.responder->resolve_bytes(std::move(*result).take_bytes());
  } else if (result) {
    call.responder->resolve(result->json());
  } else {
    call.responder->reject(result.error().display());
  }
}

void report_timing(const Command& command, Call& call, AppHandle& app) {
  // Decoded with no context lookup, so only the channel slots among its context parameters are
  // checked.
  auto decoded = decode_call(command, call, app, nullptr);
  if (!decoded) {
    call.responder->reject(decoded.error());
    return;
  }
  const auto& label = decoded->value(0).get_ref<const std::string&>();
  const auto& detail = decoded->value(1).get_ref<const std::string&>();
  runtime::trace::event_in("ui", runtime::trace::Level::kInfo, "timing",
                           {{"label", label}, {"detail", detail}});
  // Answers with JSON null once the event is logged under the "ui" target.
  call.responder->resolve(nullptr);
}

}  // namespace

const nlohmann::ordered_json& CommandValue::json() const {
  const auto* json = std::get_if<nlohmann::ordered_json>(&value_);
  // A wrong-kind read panics instead of handing back the other alternative.
  if (json == nullptr) base::panic("a command's bytes were read as JSON");
  return *json;
}

const std::vector<std::uint8_t>& CommandValue::bytes() const {
  const auto* bytes = std::get_if<RawBytes>(&value_);
  if (bytes == nullptr) base::panic("a command's JSON was read as bytes");
  return bytes->data;
}

// Callable only on an rvalue, as run_call does with std::move(*result), so the buffer is moved
// out, not copied.
std::vector<std::uint8_t> CommandValue::take_bytes() && {
  auto* bytes = std::get_if<RawBytes>(&value_);
  if (bytes == nullptr) base::panic("a command's JSON was read as bytes");
  return std::move(bytes->data);
}

tl::expected<Arguments, std::string> decode_call(const Command& command, const Call& call,
                                                 AppHandle& app, ContextLookup contexts) {
  Arguments arguments;
  // A bytes payload leaves `object` null: a command with any argument fails on its first, while
  // one with none accepts the call.
  const Json* object = std::get_if<Json>(&call.payload);
  for (const auto& arg : command.args) {
    std::string key = argument_key(arg.name);
    if (!object) {
      return tl::make_unexpected(
          argument_error(key, command.name,
               fmt::format(
                   "command {} expected a value for key {} but the IPC call used a bytes payload",
                   command.name, key)));
    }
    const Json* value = nullptr;
    // A JSON payload that is not an object has no keys, so every required argument reports as
    // missing.
    if (object->is_object()) {
      auto it = object->find(key);
      if (it != object->end()) value = &*it;
    }
    bool optional = arg.type.kind == TypeKind::kOptional;
    // An optional left out and an optional sent as null both push a null value with no channel, so
    // argument positions stay aligned with the command's list.
    if (!value || (optional && value->is_null())) {
      if (!optional) {
        return tl::make_unexpected(
            argument_error(key, command.name,
                 fmt::format("command {} missing required key {}", command.name, key)));
      }
      arguments.push(nullptr, nullptr);
      continue;
    }
    if (auto message = check_argument(*value, arg.type)) {
      return tl::make_unexpected(argument_error(key, command.name, *message));
    }
    std::shared_ptr<Channel> channel;
    if (arg.type.kind == TypeKind::kChannel) {
      // check_argument lets every channel value through; here the call's resolver must turn it
      // into a channel, and a missing resolver or a null result is an invalid value.
      if (call.channels) channel = call.channels(*value);
      if (!channel)
        return tl::make_unexpected(argument_error(key, command.name, invalid_value(*value, "a channel")));
    }
    arguments.push(*value, std::move(channel));
  }
  // Context parameters are checked only after every argument has decoded, so a bad argument is
  // reported before missing state.
  for (auto param : command.context) {
    if (!context_available(param, app, contexts)) {
      return tl::make_unexpected(fmt::format(
          "state not managed for field `{}` on command `{}`. You must call `.manage()` before "
          "using this command",
          context_key(param), command.name));
    }
  }
  return arguments;
}

Registry::Registry(std::shared_ptr<AppHandle> app, BodyLookup bodies, ContextLookup contexts)
    : app_(std::move(app)), contexts_(contexts) {
  for (const auto& command : command_table()) {
    // Non-async entries get an empty body marked built, so unbuilt() never lists them and dispatch
    // runs report_timing itself.
    if (!command.is_async) {
      bindings_.push_back(Binding{nullptr, true});
      continue;
    }
    if (Body built = bodies(command.name)) {
      bindings_.push_back(Binding{std::move(built), true});
      continue;
    }
    std::string name(command.name);
    // The placeholder captures its own copy of the name and answers every call with the not-built
    // error.
    Body body = [name](std::shared_ptr<AppHandle>, Arguments) { return not_built(name); };
    bindings_.push_back(Binding{std::move(body), false});
  }
}

bool Registry::dispatch(Call& call) {
  const auto& table = command_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Command& command = table[i];
    // A linear scan; the name must match exactly, and the first matching entry wins.
    if (command.name != call.command) continue;
    if (!command.is_async) {
      report_timing(command, call, *app_);
      return true;
    }
    // A body not built yet receives none of the application's objects.
    ContextLookup contexts = bindings_[i].built ? contexts_ : nullptr;
    // The call is moved into the task and dispatch returns at once; the responder is answered when
    // the task ends.
    app_->runtime().spawn(run_call(app_, &command, bindings_[i].body, contexts, std::move(call)));
    return true;
  }
  return false;
}

void Registry::handle(Call call) {
  // dispatch leaves the call untouched when it returns false, so its responder can still be used
  // here.
  if (dispatch(call)) return;
  call.responder->reject(fmt::format("Command {} not found", call.command));
}

std::vector<std::string_view> Registry::unbuilt() const {
  std::vector<std::string_view> names;
  const auto& table = command_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Indexes bindings_ by table position, which holds because the constructor pushed one binding
    // per table entry in order.
    if (!bindings_[i].built) names.push_back(table[i].name);
  }
  return names;
}

}  // namespace tovana::app
