#pragma once
// Which events and spans are traced: a default level, then directives read from the environment
// variable TOVANA_LOG, then the limit on the inference library's own chatter.
//
//   TOVANA_LOG="debug,tovana::app=trace,onnxruntime=off"
//
// A directive is a level ("trace", "debug", "info", "warn", "error", "off"), or a target, "=" and a
// level. A target covers itself and every target below it ("tovana::app" covers
// "tovana::app::app"); the most specific target wins, and of two directives for the same target the
// later one. Text that does not parse as a directive is skipped; the rest applies.

#include "runtime/trace.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::app {

// The target under which the inference library's own messages are logged.
inline constexpr std::string_view kInferenceTarget = "onnxruntime";
inline constexpr const char* kLogFilterVariable = "TOVANA_LOG";

class LogFilter {
 public:
  // Level info and above for every target; nothing else.
  LogFilter();

  // The shell's filter: the default, the directives of `environment` (the variable's text, or
  // none when it is unset), then the inference library from warn up.
  static LogFilter from_environment(std::optional<std::string_view> environment);

  // Adds the directives of `text` after those already there, skipping parts that do not parse.
  void add_directives(std::string_view text);

  bool enabled(runtime::trace::Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;                          // empty: every target
    std::optional<runtime::trace::Level> level;  // none: off
  };
  std::vector<Directive> directives_;
};

}  // namespace tovana::app
