/*
 * Builds the four kinds of Error with their fixed messages. A failure keeps its exception and
 * quotes its text.
 */
#include "runtime/error.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace tovana::runtime {

Error Error::cancelled() { return Error(Kind::kCancelled, "task was cancelled"); }

Error Error::failed(std::exception_ptr cause) {
  std::string message = fmt::format("task failed: {}", describe(cause));
  return Error(Kind::kFailed, std::move(message), std::move(cause));
}

Error Error::closed() { return Error(Kind::kClosed, "channel closed"); }

Error Error::timed_out() { return Error(Kind::kTimedOut, "operation timed out"); }

// The cause is checked first, so a kFailed error raises its original exception.
void Error::rethrow() const {
  if (cause_) std::rethrow_exception(cause_);
  if (kind_ == Kind::kCancelled) throw Cancelled();
  throw std::runtime_error(message_);
}

std::string describe(const std::exception_ptr& e) {
  if (!e) return "no exception";
  try {
    // The exception is raised again only to find its type.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace tovana::runtime
