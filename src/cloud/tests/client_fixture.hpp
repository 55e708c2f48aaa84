/*
 * Gives each client test a driven clock and runtime, a StandIn service, an in-memory token store
 * and a signed-in Client aimed at the service. It also records trace events so tests can check
 * what was logged. SetUp installs the Capture sink and TearDown removes it. drive() runs a task
 * while pushing the clock forward, so retry pauses take no real time.
 */
#pragma once
// A client pointed at the stand-in service, on a runtime whose clock the test drives.

#include "cloud/client.hpp"
#include "cloud/testing/stand_in.hpp"
#include "cloud/tests/test_runtime.hpp"
#include "runtime/trace.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace tovana::cloud::test {

// Keeps the events of the tracing facade.
class Capture : public runtime::trace::Sink {
 public:
  struct Event {
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    // An absent field gives an empty string, which cannot be told apart from an empty value.
    std::string field(std::string_view name) const {
      for (const auto& [k, v] : fields) {
        if (k == name) return v;
      }
      return {};
    }
  };
  void on_event(const runtime::trace::EventRecord& e) override {
    // Target, message and fields are copied before locking; the mutex covers events written from
    // runtime threads while a test reads them.
    Event copy{std::string(e.target), std::string(e.message), {}};
    for (const auto& f : e.fields)
      copy.fields.emplace_back(std::string(f.name), f.value);
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(copy));
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> with_message(std::string_view message) const {
    std::vector<Event> out;
    // Scans a copy taken under the lock, so the lock is not held during the scan.
    for (auto& e : events()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override { runtime::trace::set_sinks({capture_}, nullptr); }
  void TearDown() override { runtime::trace::reset_sinks(); }

  Client make_client(bool signed_in = true) {
    Client::Options o;
    o.version = "1.0.21";
    o.base = service_.url();
    o.tokens = store_;
    // Names a folder under the temp directory that this fixture never creates.
    o.legacy = token::LegacyPath(std::filesystem::temp_directory_path() /
                                 "tovana-cloud-test-no-such-folder" / "device-token");
    auto c = Client::create(std::move(o));
    EXPECT_TRUE(c);
    if (signed_in) {
      // Signing in saves "user-token" through the client into store_.
      EXPECT_TRUE(c->save_token("user-token"));
    }
    return std::move(*c);
  }

  // Runs a task to its end, moving the virtual clock a second at a time whenever the task
  // sleeps. Returns the result and the virtual time it took.
  template <class T>
  std::pair<T, runtime::Duration> drive(runtime::Task<T> task) {
    const auto start = clock_->now();
    auto handle = rt_.spawn(std::move(task));
    while (!handle.is_finished()) {
      // The clock moves one second only while a sleeper waits and the task is unfinished. A task
      // that never sleeps finishes with the clock unmoved, so its time is zero.
      if (clock_->wait_for_sleepers(1, std::chrono::milliseconds(20)) && !handle.is_finished()) {
        clock_->advance(std::chrono::seconds(1));
      }
    }
    auto result = handle.wait();
    EXPECT_TRUE(result);
    return {std::move(*result), clock_->now() - start};
  }

  // Members are built in declaration order: clock_ before rt_, and service_ and store_ before
  // client_, because make_client reads them.
  std::shared_ptr<runtime::DrivenClock> clock_ = std::make_shared<runtime::DrivenClock>();
  runtime::Runtime rt_{options(clock_)};
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
  testing::StandIn service_;
  std::shared_ptr<token::MemoryStore> store_ = std::make_shared<token::MemoryStore>();
  Client client_ = make_client();
};

inline std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

}  // namespace tovana::cloud::test
