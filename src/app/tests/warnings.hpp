#pragma once
// Keeps the events of the tracing facade while a test runs, with the fields the shelf's warnings
// carry.

#include "runtime/trace.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tovana::app::testing {

class Warnings : public runtime::trace::Sink {
 public:
  struct Event {
    std::string message, dir, name, error;
  };
  void on_event(const runtime::trace::EventRecord& e) override {
    Event copy{std::string(e.message), {}, {}, {}};
    for (const auto& f : e.fields) {
      if (f.name == "dir") copy.dir = f.value;
      if (f.name == "name") copy.name = f.value;
      if (f.name == "error") copy.error = f.value;
    }
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(copy));
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Sends the process's events to a Warnings for the guard's lifetime.
class CaptureWarnings {
 public:
  CaptureWarnings() { runtime::trace::set_sinks({warnings_}, nullptr); }
  ~CaptureWarnings() { runtime::trace::reset_sinks(); }
  CaptureWarnings(const CaptureWarnings&) = delete;
  CaptureWarnings& operator=(const CaptureWarnings&) = delete;

  std::vector<Warnings::Event> events() const { return warnings_->events(); }

 private:
  std::shared_ptr<Warnings> warnings_ = std::make_shared<Warnings>();
};

}  // namespace tovana::app::testing
