#pragma once
// What a redraw ends in, and the answers of one poll of its task. A redraw rebuilds one crop of a
// page without its lettering, as a task of the service that takes seconds to minutes; the client
// polls it until it delivers the image, reports a failure, or cannot be confirmed in time
// (Client::retouch).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovana::cloud::retouch_poll {

// The redrawn crop, encoded as `content_type` says.
struct Done {
  std::vector<std::uint8_t> image;
  std::string content_type;
};

// The task failed, or its result could not be confirmed.
struct Failed {
  std::string message;
  bool refunded = true;
};

struct NotReady {};

using Outcome = std::variant<Done, Failed>;
using Poll = std::variant<NotReady, Done, Failed>;

// Polling stops this long after it started, whatever the pause at that moment.
inline constexpr std::chrono::seconds kDeadline{660};
// The first pause, and the pause after "not ready".
inline constexpr std::chrono::seconds kPause{3};
// Transient failures double the pause up to this.
inline constexpr std::chrono::seconds kMaxPause{15};
// This many transient failures in a row give up.
inline constexpr unsigned kMaxFailures = 5;
inline constexpr std::string_view kDefaultFailure = "failed";

// "Result not confirmed (task {}). Check this task before starting again.", refunded false: the
// task may still finish on the service's side.
Failed unconfirmed(std::string_view task_id);

}  // namespace tovana::cloud::retouch_poll
