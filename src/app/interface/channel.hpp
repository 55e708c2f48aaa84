#pragma once
// Channels of the interface and the slots that keep them.
//
// The interface hands channels to commands as arguments; the native side sends messages on them
// as JSON. A channel slot is a short mutex around an optional channel. Publishing through a slot
// drops the message when the slot is empty, and takes the channel out of the slot when the message
// cannot be serialised or delivered: the slot stays empty, and later messages are dropped without
// an attempt, until `subscribe` fills it again. Nothing is reported to the publisher.
//
// The lock is held while the message is handed to the channel, so messages published on one slot
// from several tasks leave in the order in which they took the lock.

#include "app/interface/view_records.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tovana::desktop {
struct CanvasState;
}

namespace tovana::app {

struct Job;

// One channel that the interface created.
class Channel {
 public:
  virtual ~Channel() = default;
  // Delivers one message (its JSON text). False when it could not be delivered.
  virtual bool send(const std::string& message) = 0;
};

namespace detail {
template <class T>
nlohmann::ordered_json message_json(const T& message) {
  return nlohmann::ordered_json(message);
}
// An empty optional travels as null.
template <class T>
nlohmann::ordered_json message_json(const std::optional<T>& message) {
  return message ? nlohmann::ordered_json(*message) : nlohmann::ordered_json(nullptr);
}
}  // namespace detail

template <class T>
class ChannelSlot {
 public:
  ChannelSlot() = default;
  ChannelSlot(const ChannelSlot&) = delete;
  ChannelSlot& operator=(const ChannelSlot&) = delete;

  // Keeps `channel` in place of the one before.
  void fill(std::shared_ptr<Channel> channel) {
    std::lock_guard lock(mutex_);
    channel_ = std::move(channel);
  }

  bool has_channel() const {
    std::lock_guard lock(mutex_);
    return channel_ != nullptr;
  }

  void publish(const T& message) {
    std::lock_guard lock(mutex_);
    if (!channel_) return;
    std::string text;
    try {
      text = detail::message_json(message).dump();
    } catch (const nlohmann::json::exception&) {
      channel_.reset();
      return;
    }
    if (!channel_->send(text)) channel_.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Channel> channel_;
};

// The slots of the three channels that `subscribe` hands over.
using CanvasChannel = ChannelSlot<desktop::CanvasState>;
using JobChannel = ChannelSlot<Job>;
using ProjectChannel = ChannelSlot<std::optional<ProjectInfo>>;

}  // namespace tovana::app
