#pragma once
// The table of the interface's 96 commands, in registration order: the interface between the two
// halves of the application. Each command has a unique snake_case name, its interface arguments
// in order, its result, the context parameters its body receives from the application's state,
// whether it runs as a task, and its doc comment.
//
// Arguments arrive under the camelCase form of their names (argument_key); command names are not
// converted.

#include "app/interface/command_types.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::app {

// Parameters of a command body that the interface does not send; the dispatcher fills them from
// the application.
enum class ContextParam : std::uint8_t {
  kAccount,        // AccountState
  kProject,        // CurrentProject
  kCurrent,        // CurrentProject
  kDesktop,        // Desktop
  kCanvasChannel,  // CanvasChannel
  kJobChannel,     // JobChannel
  kProcessing,     // Processing
  kPending,        // PendingImport
  kLibrary,        // ProjectLibrary
  kHandle,         // the application handle
  kWindow,         // the window the call came from
};

// "account", "canvas_channel", ...
std::string_view context_key(ContextParam param);

struct ArgSpec {
  ArgSpec(std::string_view n, TypeRef t) : name(n), type(std::move(t)) {}
  std::string_view name;  // snake_case
  TypeRef type;
};

struct Command {
  Command(std::string_view name_, std::vector<ArgSpec> args_, std::optional<TypeRef> result_,
          std::vector<ContextParam> context_, bool is_async_, std::string_view doc_)
      : name(name_),
        args(std::move(args_)),
        result(std::move(result_)),
        context(std::move(context_)),
        is_async(is_async_),
        doc(doc_) {}

  std::string_view name;
  std::vector<ArgSpec> args;
  std::optional<TypeRef> result;  // none only for report_timing
  std::vector<ContextParam> context;
  bool is_async;
  std::string_view doc;  // one line per comment line, each starting with the blank after "//"
};

inline constexpr std::size_t kCommandCount = 96;

const std::vector<Command>& command_table();

// The key of an argument: the first word as it is, each further word capitalised, underscores
// dropped ("expected_revision" → "expectedRevision").
std::string argument_key(std::string_view snake_name);

}  // namespace tovana::app
