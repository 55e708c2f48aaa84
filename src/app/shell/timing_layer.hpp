#pragma once
// The timing layer: a trace sink that times every span from creation to close, keeps finished
// spans and the events inside them as a tree under their outermost timed ancestor, and prints the
// tree (timing_tree.hpp) on standard error when that ancestor closes. Events outside any timed
// span print at once. Every event is also handed to the log forwarder, which feeds the
// application's log file.
//
// The tree goes to standard error only, never to the trace file or the log file. A root that
// never closes keeps its tree until the process ends.

#include "app/shell/timing_tree.hpp"
#include "runtime/trace.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace tovana::app {

struct LogRecord {
  runtime::trace::Level level;
  std::string_view target;
  std::string_view message;  // the event's message and fields (timing_fields)
};

class TimingLayer final : public runtime::trace::Sink {
 public:
  using Forward = std::function<void(const LogRecord&)>;
  // Receives each printed tree or root event, whole lines only.
  using Output = std::function<void(std::string_view lines)>;

  // Forwards events from `forward_level` up to `forward` (none: nothing is forwarded) and prints on
  // standard error in the terminal's style.
  explicit TimingLayer(Forward forward = nullptr,
                       runtime::trace::Level forward_level = runtime::trace::Level::kTrace);
  // For tests: prints through `output` in `style`.
  TimingLayer(Output output, TreeStyle style);

  void on_event(const runtime::trace::EventRecord& event) override;
  void on_span_open(const runtime::trace::SpanRecord& span) override;
  void on_span_close(const runtime::trace::SpanRecord& span,
                     std::chrono::nanoseconds duration) override;

 private:
  struct SpanState {
    std::string_view name;
    std::string fields;
    std::chrono::steady_clock::time_point start;
    std::vector<TimingNode> children;
  };

  void print(const TimingNode& root);

  Forward forward_;
  runtime::trace::Level forward_level_ = runtime::trace::Level::kTrace;
  Output output_;
  TreeStyle style_;
  bool terminal_style_ = true;

  // The state of each live span. The lock is short and never held while printing.
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, SpanState> spans_;
};

}  // namespace tovana::app
