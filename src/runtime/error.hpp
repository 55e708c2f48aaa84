#pragma once
// The error of the runtime's own operations: a task that was cancelled or failed, a channel whose
// other side is gone, a deadline that passed. Errors are values here; a failure inside a task or a
// pool job travels as the exception it raised (see Error::failed and Error::rethrow).

#include <exception>
#include <string>

namespace tovana::runtime {

class Error {
 public:
  enum class Kind {
    kCancelled,  // "task was cancelled"
    kFailed,     // "task failed: {}" with the exception's text
    kClosed,     // "channel closed"
    kTimedOut,   // "operation timed out"
  };

  static Error cancelled();
  static Error failed(std::exception_ptr cause);
  static Error closed();
  static Error timed_out();

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The exception of a kFailed error, null otherwise.
  const std::exception_ptr& cause() const { return cause_; }

  // Raises the failure again: the original exception for kFailed, Cancelled or a
  // std::runtime_error carrying the message otherwise.
  [[noreturn]] void rethrow() const;

  friend bool operator==(const Error& a, const Error& b) { return a.kind_ == b.kind_; }

 private:
  Error(Kind kind, std::string message, std::exception_ptr cause = nullptr)
      : kind_(kind), message_(std::move(message)), cause_(std::move(cause)) {}

  Kind kind_;
  std::string message_;
  std::exception_ptr cause_;
};

// Raised by `co_await handle` on a JoinHandle whose task was cancelled.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "task was cancelled"; }
};

// The text of an exception for messages: what() of a std::exception, a fixed text otherwise.
std::string describe(const std::exception_ptr& e);

}  // namespace tovana::runtime
