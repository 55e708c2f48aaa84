#pragma once
// The command registry: binds the interface's command names to their bodies and answers calls.
//
// A call names its command exactly (case counts, nothing is trimmed). report_timing runs at once on
// the calling thread; every other command runs each call as one task on the runtime, which decodes
// the arguments and fetches the context parameters in order, runs the body and answers with its
// JSON result or its error's display text. The first argument or context parameter that cannot be
// had answers the call before the body runs:
//
//   invalid args `sourceLanguage` for command `set_source_language`: command set_source_language
//   missing required key sourceLanguage
//
// An optional argument may be left out or sent as null; keys that no argument reads are ignored.
//
// Bodies that are not built yet answer "command {} is not built yet"; of their context parameters
// only the channel slots, the interface's own types, are looked up.

#include "app/interface/channel.hpp"
#include "app/interface/command_table.hpp"
#include "app/interface/error.hpp"
#include "app/interface/managed_state.hpp"
#include "base/panic.hpp"
#include "runtime/runtime.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovana::app {

// The application handle: the runtime that runs the commands and the managed state.
class AppHandle {
 public:
  explicit AppHandle(runtime::Runtime& rt) : runtime_(rt) {}

  runtime::Runtime& runtime() const { return runtime_; }
  ManagedState& state() { return state_; }

 private:
  runtime::Runtime& runtime_;
  ManagedState state_;
};

// The managed T behind `app`. The states the commands reach are registered by the setup step before
// any call can arrive, so a missing one is a broken invariant.
template <class T>
std::shared_ptr<T> managed(AppHandle& app, std::string_view what) {
  std::shared_ptr<T> value = app.state().get<T>();
  if (!value) base::panic(fmt::format("{} is not managed", what));
  return value;
}

// How a call is answered: with a JSON value, with raw bytes (an image, a packet), or rejected
// with an error text.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(const nlohmann::ordered_json& value) = 0;
  virtual void resolve_bytes(std::vector<std::uint8_t> bytes) = 0;
  virtual void reject(const std::string& error) = 0;
};

// Turns the handle of a channel that the interface created into that channel; null when the
// handle names none.
using ChannelResolver = std::function<std::shared_ptr<Channel>(const nlohmann::ordered_json&)>;

// The argument object of a call, or the binary payload it carried instead.
using Payload = std::variant<nlohmann::ordered_json, std::vector<std::uint8_t>>;

class Call {
 public:
  Call(std::string command_, Payload payload_, std::shared_ptr<Responder> responder_,
       ChannelResolver channels_ = nullptr, std::string window_ = "main")
      : command(std::move(command_)),
        payload(std::move(payload_)),
        responder(std::move(responder_)),
        channels(std::move(channels_)),
        window(std::move(window_)) {}

  std::string command;
  Payload payload;
  std::shared_ptr<Responder> responder;
  ChannelResolver channels;
  std::string window;  // the label of the window the call came from
};

// The decoded interface arguments of one call, in the command's order: each value as it came
// (null for an optional left out), and the channel of each channel argument.
class Arguments {
 public:
  Arguments() = default;

  const nlohmann::ordered_json& value(std::size_t i) const { return values_.at(i); }
  const std::shared_ptr<Channel>& channel(std::size_t i) const { return channels_.at(i); }
  std::size_t size() const { return values_.size(); }

  void push(nlohmann::ordered_json value, std::shared_ptr<Channel> channel) {
    values_.push_back(std::move(value));
    channels_.push_back(std::move(channel));
  }

 private:
  std::vector<nlohmann::ordered_json> values_;
  std::vector<std::shared_ptr<Channel>> channels_;
};

// Bytes a command answers with as they are: the interface receives them as a byte array, not as
// JSON.
struct RawBytes {
  explicit RawBytes(std::vector<std::uint8_t> d) : data(std::move(d)) {}
  std::vector<std::uint8_t> data;
  friend bool operator==(const RawBytes&, const RawBytes&) = default;
};

// What a command answers: a JSON value, or raw bytes.
class CommandValue {
 public:
  CommandValue(nlohmann::ordered_json json) : value_(std::move(json)) {}  // NOLINT: implicit
  CommandValue(RawBytes bytes) : value_(std::move(bytes)) {}              // NOLINT: implicit

  bool is_bytes() const { return std::holds_alternative<RawBytes>(value_); }
  // The JSON value; a broken invariant on bytes.
  const nlohmann::ordered_json& json() const;
  // The bytes; a broken invariant on JSON.
  const std::vector<std::uint8_t>& bytes() const;
  std::vector<std::uint8_t> take_bytes() &&;

  friend bool operator==(const CommandValue&, const CommandValue&) = default;

 private:
  std::variant<nlohmann::ordered_json, RawBytes> value_;
};

using CommandResult = tl::expected<CommandValue, Error>;
using Body = std::function<runtime::Task<CommandResult>(std::shared_ptr<AppHandle>, Arguments)>;

// The body of a command by its name, empty for a command that is not built. The application
// passes built_body (commands/bodies.hpp), which knows every command group.
using BodyLookup = Body (*)(std::string_view name);

// Whether the object behind a context parameter is managed in `app`. The types are the command
// groups' and the interface knows only the channel slots, so the application passes
// managed_context (commands/bodies.hpp).
using ContextLookup = bool (*)(ContextParam param, AppHandle& app);

class Registry {
 public:
  // The registry of every command, the bodies that `bodies` gives bound; report_timing is its own
  // body. The context parameters of built bodies are looked up with `contexts`.
  Registry(std::shared_ptr<AppHandle> app, BodyLookup bodies, ContextLookup contexts);

  // Takes the call when it names a command and returns true; false, and the call is left as it
  // was, for any other name.
  bool dispatch(Call& call);
  // dispatch, answering an unknown name with "Command {} not found".
  void handle(Call call);

  // The names whose bodies answer "command {} is not built yet".
  std::vector<std::string_view> unbuilt() const;

 private:
  struct Binding {
    Body body;  // empty for report_timing, which the registry runs itself
    bool built = false;
  };

  std::shared_ptr<AppHandle> app_;
  ContextLookup contexts_;
  std::vector<Binding> bindings_;  // parallel to command_table()
};

// The JSON reader's message when `value` is no `type` ("invalid type: string \"x\", expected a
// sequence"); none when it is. Records and enumerations other than ids pass unread.
std::optional<std::string> check_argument(const nlohmann::ordered_json& value, const TypeRef& type);
// "invalid args `{key}` for command `{command}`: {message}", the text of a bad argument.
std::string argument_error(std::string_view key, std::string_view command,
                           std::string_view message);

// Decodes the call's arguments for `command` and checks its context parameters, in order, with
// `contexts` (none: the channel slots only). The error is the text the call is answered with.
tl::expected<Arguments, std::string> decode_call(const Command& command, const Call& call,
                                                 AppHandle& app, ContextLookup contexts);

}  // namespace tovana::app
