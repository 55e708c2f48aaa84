#pragma once
// Channels of the interface for tests: one that keeps every message it is sent, one that takes
// them and keeps nothing.

#include "app/interface/channel.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace tovana::app::testing {

class RecordingChannel final : public Channel {
 public:
  bool send(const std::string& message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
    return true;
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

class NullChannel final : public Channel {
 public:
  bool send(const std::string&) override { return true; }
};

}  // namespace tovana::app::testing
