/*
 * Installs the process-wide tracing exactly once: the timing sink first, then the trace-file sink
 * when the file opened, with one filter deciding for both.
 */
#include "app/shell/tracing.hpp"

#include "base/panic.hpp"

#include <atomic>
#include <cstdlib>

namespace tovana::app {

namespace trace = runtime::trace;

void install_tracing(std::shared_ptr<TraceFile> file, LogFilter filter,
                     std::shared_ptr<trace::Sink> timing) {
  static std::atomic<bool> installed{false};
  // The exchange is atomic, so of any number of calls, even concurrent ones, only the first
  // installs and every later one panics before touching the sinks.
  if (installed.exchange(true)) base::panic("failed to set the global tracing subscriber");
  std::vector<std::shared_ptr<trace::Sink>> sinks;
  sinks.push_back(std::move(timing));
  if (file) sinks.push_back(trace_file_sink(std::move(file)));
  trace::set_sinks(std::move(sinks),
                   [filter = std::move(filter)](trace::Level level, std::string_view target) {
                     return filter.enabled(level, target);
                   });
}

void install_tracing(TimingLayer::Forward forward) {
  const char* env = std::getenv(kLogFilterVariable);
  auto filter =
      LogFilter::from_environment(env ? std::optional<std::string_view>(env) : std::nullopt);
  // When trace_file gives nullptr, only the file sink is left out; the timing layer is still
  // installed.
  install_tracing(trace_file(), std::move(filter),
                  std::make_shared<TimingLayer>(std::move(forward)));
}

}  // namespace tovana::app
