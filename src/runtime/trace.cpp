/*
 * Implements the tracing facade and the thread-local current span that pool jobs carry across
 * threads. The sinks and the filter form an immutable snapshot behind a mutex-guarded shared
 * pointer. Each event or span copies that pointer, checks the filter and calls the sinks outside
 * the lock, so set_sinks may swap the snapshot concurrently. Span records form a chain of parents
 * through shared pointers. An enabled span becomes the thread's current span while it lives, and
 * events point at it so formatting can print the chain from the root down.
 */
#include "runtime/trace.hpp"

#include "runtime/thread_pool.hpp"

#include <fmt/chrono.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace tovana::runtime {

namespace {

// The shared ownership keeps a record alive while a child span or a context carried to a pool
// thread still refers to it.
thread_local std::shared_ptr<const trace::SpanRecord> tls_span;

}  // namespace

namespace detail {

std::shared_ptr<const trace::SpanRecord> current_span_context() { return tls_span; }

// The pool thread's own span is saved here and restored by the destructor, so a later job on the
// same thread does not inherit the caller's span.
SpanContextScope::SpanContextScope(std::shared_ptr<const trace::SpanRecord> span)
    : saved_(std::exchange(tls_span, std::move(span))) {}

SpanContextScope::~SpanContextScope() { tls_span = std::move(saved_); }

}  // namespace detail

namespace trace {

namespace {

class StderrSink final : public Sink {
 public:
  void on_event(const EventRecord& event) override {
    auto since_epoch = event.time.time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    // The time is split into whole seconds and a microsecond remainder: 1.5 s past the epoch gives
    // 1 and 500000, printed as ".500000".
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds);
    std::time_t t = static_cast<std::time_t>(seconds.count());
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z {}\n", tm, micros.count(),
                                   format_event(event));
    // The line is built before the lock, which only covers the write, so lines from concurrent
    // threads never interleave.
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  std::mutex mutex_;
};

struct Config {
  std::vector<std::shared_ptr<Sink>> sinks;
  Filter filter;
};

bool default_filter(Level level, std::string_view) { return level >= Level::kInfo; }

// Records are handed to an immutable snapshot of the configuration, so a sink may itself log and
// set_sinks may run while records are being written.
std::mutex& config_mutex() {
  static std::mutex m;
  return m;
}

// The configuration is created on first use with the standard-error sink and the info filter.
std::shared_ptr<const Config>& config_slot() {
  static std::shared_ptr<const Config> c =
      std::make_shared<const Config>(Config{{stderr_sink()}, default_filter});
  return c;
}

// The caller keeps the copied snapshot alive after the lock is released, even if set_sinks
// replaces it meanwhile.
std::shared_ptr<const Config> config() {
  std::lock_guard lock(config_mutex());
  return config_slot();
}

bool passes(const Config& c, Level level, std::string_view target) {
  // An empty sink list rejects everything before the filter is asked; a null filter passes every
  // record.
  return !c.sinks.empty() && (!c.filter || c.filter(level, target));
}

// Starting at 1 keeps ids nonzero. Relaxed order is enough because only uniqueness matters.
std::atomic<std::uint64_t> next_span_id{1};

void append_fields(std::string& out, const std::vector<Field>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ' ';
    out += fields[i].name;
    out += '=';
    out += fields[i].value;
  }
}

// Recursing into the parent first prints the root span first, as in "render{page=3 revision=7}:
// layout: ".
void append_span_chain(std::string& out, const SpanRecord* span) {
  if (!span) return;
  append_span_chain(out, span->parent.get());
  out += span->name;
  if (!span->fields.empty()) {
    out += '{';
    append_fields(out, span->fields);
    out += '}';
  }
  out += ": ";
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kTrace:
      return "TRACE";
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "?";
}

std::shared_ptr<Sink> stderr_sink() {
  static std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
  return sink;
}

std::string format_event(const EventRecord& event) {
  std::string out = fmt::format("{:>5} {}: ", level_name(event.level), event.target);
  append_span_chain(out, event.span);
  out += event.message;
  for (const auto& f : event.fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += f.value;
  }
  return out;
}

void set_sinks(std::vector<std::shared_ptr<Sink>> sinks, Filter filter) {
  // The snapshot is built before the lock is taken, so the lock covers only the pointer swap. The
  // old snapshot goes away when its last in-flight user drops it.
  auto next = std::make_shared<const Config>(Config{std::move(sinks), std::move(filter)});
  std::lock_guard lock(config_mutex());
  config_slot() = std::move(next);
}

void reset_sinks() { set_sinks({stderr_sink()}, default_filter); }

bool enabled(Level level, std::string_view target) {
  return passes(*config(), level, target);
}

void event_in(std::string_view target, Level level, std::string_view message,
              std::initializer_list<Field> fields) {
  auto c = config();
  if (!passes(*c, level, target)) return;
  EventRecord record;
  record.level = level;
  record.target = target;
  record.message = message;
  // The span views the initializer list's storage, which is valid only during this call, so a sink
  // must copy what it keeps.
  record.fields = std::span<const Field>(fields.begin(), fields.size());
  record.span = tls_span.get();
  record.time = std::chrono::system_clock::now();
  for (const auto& sink : c->sinks) sink->on_event(record);
}

Span::Span(std::string_view target, Level level, std::string_view name,
           std::initializer_list<Field> fields) {
  auto c = config();
  // A rejected span leaves record_ null: it never becomes current, and its destructor does
  // nothing.
  if (!passes(*c, level, target)) return;
  auto record = std::make_shared<SpanRecord>();
  record->id = next_span_id.fetch_add(1, std::memory_order_relaxed);
  record->level = level;
  record->target = target;
  record->name = name;
  record->fields.assign(fields.begin(), fields.end());
  record->parent = tls_span;
  record->start = std::chrono::steady_clock::now();
  record_ = record;
  // previous_ holds the span that was current before, so the destructor can restore it.
  previous_ = std::exchange(tls_span, record_);
  for (const auto& sink : c->sinks) sink->on_span_open(*record_);
}

Span::~Span() {
  if (!record_) return;
  auto duration = std::chrono::steady_clock::now() - record_->start;
  // The previous span is restored before the close is reported, so an event a sink logs while
  // handling the close does not nest under the closing span. The sinks are those configured at
  // close time.
  tls_span = std::move(previous_);
  for (const auto& sink : config()->sinks) {
    sink->on_span_close(*record_, std::chrono::duration_cast<std::chrono::nanoseconds>(duration));
  }
}

const SpanRecord* current_span() { return tls_span.get(); }

}  // namespace trace
}  // namespace tovana::runtime
