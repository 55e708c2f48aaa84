#pragma once
// The request limiter: how many calls of the online service the whole application has in flight.
//
// There is one Limiter per Client, shared by every copy of it. A call holds one Permit from before
// its first request until its last retry or its last poll is over. The limit is the smaller of
// the user's setting (1 to 5, 5 at first) and the limit the service states for the account, once
// known. Lowering the limit takes no slot back: admitted calls run to their end, and new calls
// wait until fewer than the new limit are in use. Raising it admits waiting calls at once.
//
//   auto permit = co_await limiter->acquire();   // the slot returns when `permit` goes
//
// A waiting acquire whose task is cancelled takes nothing and leaves nothing behind; a permit
// returns its slot on every path, also when its call is cancelled. Waiters are admitted in the
// order they came.

#include "runtime/detail/task_root.hpp"

#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>

namespace tovana::cloud {

class Limiter;

class [[nodiscard]] Permit {
 public:
  Permit() = default;
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  bool holds() const { return static_cast<bool>(limiter_); }
  void release();

 private:
  friend class Limiter;
  explicit Permit(std::shared_ptr<Limiter> limiter) : limiter_(std::move(limiter)) {}
  std::shared_ptr<Limiter> limiter_;
};

class Limiter : public std::enable_shared_from_this<Limiter> {
 public:
  static constexpr unsigned kMaxSetting = 5;

  struct State {
    std::optional<unsigned> server;  // never 0
    unsigned in_use = 0;
    unsigned setting = kMaxSetting;  // always 1..5

    // The service's limit where it is below the setting, never less than 1.
    unsigned limit() const;
  };

  static std::shared_ptr<Limiter> create();
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;
  ~Limiter();

  class [[nodiscard]] AcquireAwaiter {
   public:
    explicit AcquireAwaiter(std::shared_ptr<Limiter> limiter) : limiter_(std::move(limiter)) {}
    AcquireAwaiter(const AcquireAwaiter&) = delete;
    AcquireAwaiter& operator=(const AcquireAwaiter&) = delete;
    ~AcquireAwaiter() { limiter_->abandon(&waiter_); }

    bool await_ready() noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
      waiter_.bind(h);
      return limiter_->enqueue(&waiter_);
    }
    Permit await_resume() noexcept {
      waiter_.state = runtime::detail::Waiter::State::kDone;
      return Permit(limiter_);
    }

   private:
    std::shared_ptr<Limiter> limiter_;
    runtime::detail::Waiter waiter_;
  };

  // Waits until a slot is free, then takes it.
  AcquireAwaiter acquire() { return AcquireAwaiter(shared_from_this()); }
  // Takes a slot when one is free now.
  std::optional<Permit> try_acquire();
  // Under the lock: takes a slot and answers true when one is free.
  bool with_state();

  unsigned limit() const;
  State state() const;
  // The user's setting, clamped to 1..5.
  void set_setting(unsigned n);
  // The service's limit; 0 or none removes it.
  void set_server(std::optional<unsigned> n);

 private:
  friend class Permit;
  Limiter() = default;

  bool enqueue(runtime::detail::Waiter* w);
  void abandon(runtime::detail::Waiter* w);
  void release();
  void admit_locked(runtime::detail::Wakeups& out);

  mutable std::mutex mutex_;
  State state_;
  runtime::detail::WaitList waiters_;
};

}  // namespace tovana::cloud
