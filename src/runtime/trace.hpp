#pragma once
// The tracing facade every module logs through: events at levels, and spans that name a stretch
// of work, carry fields and record how long it took.
//
//   namespace trace = tovana::runtime::trace;
//   trace::Span span(trace::Level::kInfo, "render", {{"page", page}, {"revision", revision}});
//   trace::info("page rendered", {{"nodes", nodes.size()}});
//   trace::error("failed to reload typesetting", {{"error", message}});
//
// A Span is a guard: it becomes the current span when it is made and closes when it is destroyed,
// and sinks get its duration then. Events and spans made meanwhile nest under it. Inside tasks the
// current span belongs to the task, not to the thread: it follows the task across awaits and worker
// threads, a spawned task starts under the span that was current where it was spawned, and a pool
// job (blocking, compute, run_on) runs under the span of the task that awaits it.
//
// Where records go is set once by the application shell (set_sinks). Until then events at info
// and above are written to standard error, and spans are timed for nobody.
//
// Field and span names and targets must be string literals (they are kept by reference); messages
// and field values are copied as needed. Field values are formatted with fmt's "{}".

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::runtime::trace {

enum class Level : std::uint8_t { kTrace, kDebug, kInfo, kWarn, kError };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// The target of records that name none.
inline constexpr std::string_view kDefaultTarget = "tovana";

struct Field {
  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  template <class V>
  Field(std::string_view n, const V& v) : name(n), value(fmt::format("{}", v)) {}

  std::string_view name;
  std::string value;
};

struct SpanRecord {
  std::uint64_t id = 0;  // unique in the process, never 0
  Level level = Level::kInfo;
  std::string_view target;
  std::string_view name;
  std::vector<Field> fields;
  std::shared_ptr<const SpanRecord> parent;  // the span it nests in, or null
  std::chrono::steady_clock::time_point start;
};

struct EventRecord {
  Level level = Level::kInfo;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  const SpanRecord* span = nullptr;  // the current span (its parents follow), or null
  std::chrono::system_clock::time_point time;
};

// Receives the records that pass the filter. Called from any thread, concurrently.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void on_event(const EventRecord& event) = 0;
  virtual void on_span_open(const SpanRecord& span) { (void)span; }
  virtual void on_span_close(const SpanRecord& span, std::chrono::nanoseconds duration) {
    (void)span;
    (void)duration;
  }
};

// Decides which events and spans are recorded at all.
using Filter = std::function<bool(Level level, std::string_view target)>;

// Replaces the sinks and the filter of the process. A null filter records everything.
void set_sinks(std::vector<std::shared_ptr<Sink>> sinks, Filter filter);
// Back to the start: events at info and above to standard error.
void reset_sinks();

// A sink that writes one line per event to standard error:
//   2026-01-02T03:04:05.678901Z  INFO tovana: render{page=3}: page rendered nodes=12
std::shared_ptr<Sink> stderr_sink();
// Writes the line of an event as the standard-error sink does, without the time stamp.
std::string format_event(const EventRecord& event);

bool enabled(Level level, std::string_view target = kDefaultTarget);

void event_in(std::string_view target, Level level, std::string_view message,
              std::initializer_list<Field> fields = {});
inline void event(Level level, std::string_view message, std::initializer_list<Field> fields = {}) {
  event_in(kDefaultTarget, level, message, fields);
}
inline void error(std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::kError, message, fields);
}
inline void warn(std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::kWarn, message, fields);
}
inline void info(std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::kInfo, message, fields);
}
inline void debug(std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::kDebug, message, fields);
}

// The span guard. A span that the filter rejects is inert: nothing nests under it and nothing is
// reported.
class Span {
 public:
  Span(Level level, std::string_view name, std::initializer_list<Field> fields = {})
      : Span(kDefaultTarget, level, name, fields) {}
  Span(std::string_view target, Level level, std::string_view name,
       std::initializer_list<Field> fields = {});
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span();

  bool enabled() const { return static_cast<bool>(record_); }
  // The record of an enabled span, null otherwise.
  const SpanRecord* record() const { return record_.get(); }

 private:
  std::shared_ptr<const SpanRecord> record_;
  std::shared_ptr<const SpanRecord> previous_;
};

// The current span of the calling task or thread, or null.
const SpanRecord* current_span();

}  // namespace tovana::runtime::trace
