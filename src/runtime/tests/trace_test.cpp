/*
 * Tests the tracing facade end to end with a sink that records each event's formatted line and,
 * for each closed span, its name joined to its parent's. A scope guard installs that sink with a
 * filter for one test and restores the defaults afterwards. One test runs a traced task through a
 * runtime that yields and awaits a blocking-pool job. The other checks that a span below the
 * filter's threshold stays inert while an event that passes is still written.
 */
#include "runtime/trace.hpp"

#include "runtime/runtime.hpp"
#include "runtime/tests/test_util.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace tovana::runtime {
namespace {

// Both methods lock because sinks are called from any thread; here the event from the pool job
// arrives on a pool thread.
class CaptureSink final : public trace::Sink {
 public:
  void on_event(const trace::EventRecord& e) override {
    std::lock_guard lock(mutex_);
    lines.push_back(trace::format_event(e));
  }
  // Each entry is "name<parent", for example "layout<render". The duration is ignored so the
  // expectations never depend on timing.
  void on_span_close(const trace::SpanRecord& s, std::chrono::nanoseconds d) override {
    std::lock_guard lock(mutex_);
    std::string entry(s.name);
    if (s.parent) entry.append("<").append(s.parent->name);
    closed.push_back(std::move(entry));
    (void)d;
  }
  std::vector<std::string> lines;
  std::vector<std::string> closed;

 private:
  std::mutex mutex_;
};

// The sink configuration is process-wide, so the destructor's reset stops a later test's records
// from reaching this sink.
struct SinkScope {
  explicit SinkScope(std::shared_ptr<trace::Sink> sink, trace::Filter filter = nullptr) {
    trace::set_sinks({std::move(sink)}, std::move(filter));
  }
  ~SinkScope() { trace::reset_sinks(); }
};

Task<> traced_work() {
  trace::Span outer(trace::Level::kInfo, "render", {{"page", 3}, {"revision", 7}});
  co_await yield_now();
  {
    trace::Span inner(trace::Level::kInfo, "layout");
    // This event runs on a pool thread, yet its line names both render and layout, because the
    // awaiter carries the task's current span over to the job.
    auto job = [] { trace::info("on the pool"); };
    co_await blocking(job);
    trace::warn("balloon overflow", {{"lines", 4}});
  }
  // The filter in the first test admits info and above, so this event never reaches the sink.
  trace::debug("filtered out");
}

TEST(Trace, SpansNestAcrossAwaitsAndPoolJobsAndEventsCarryThem) {
  auto sink = std::make_shared<CaptureSink>();
  SinkScope scope(sink, [](trace::Level l, std::string_view) { return l >= trace::Level::kInfo; });
  Runtime rt(testing::options(2));
  rt.block_on(traced_work());
  // The level is right-aligned in five columns, which gives "INFO" and "WARN" a leading space. The
  // span chain runs from the root span to the innermost one.
  EXPECT_EQ(sink->lines, (std::vector<std::string>{
                             " INFO tovana: render{page=3 revision=7}: layout: on the pool",
                             " WARN tovana: render{page=3 revision=7}: layout: balloon overflow lines=4",
                         }));
  // The inner span closes first, so "layout<render" comes before "render".
  EXPECT_EQ(sink->closed, (std::vector<std::string>{"layout<render", "render"}));
  EXPECT_EQ(trace::current_span(), nullptr);
}

TEST(Trace, ASpanRejectedByTheFilterIsInert) {
  auto sink = std::make_shared<CaptureSink>();
  SinkScope scope(sink, [](trace::Level l, std::string_view) { return l >= trace::Level::kWarn; });
  {
    trace::Span span(trace::Level::kInfo, "quiet");
    EXPECT_FALSE(span.enabled());
    // No span chain is printed because the inert span never became current. "ERROR" fills all five
    // columns, so it has no leading space.
    trace::event_in("ort", trace::Level::kError, "session failed", {{"code", "E1"}});
  }
  EXPECT_EQ(sink->lines, (std::vector<std::string>{"ERROR ort: session failed code=E1"}));
  // An inert span never reports its close.
  EXPECT_TRUE(sink->closed.empty());
}

}  // namespace
}  // namespace tovana::runtime
