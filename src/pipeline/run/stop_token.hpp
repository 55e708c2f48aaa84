#pragma once
// The stop flag of a run. Copies share one flag: the table of processing jobs keeps one, the run
// and each of its jobs read theirs. The flag is set once and never cleared.

#include <atomic>
#include <memory>

namespace tovana::pipeline {

class StopToken {
 public:
  StopToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  void stop() const { flag_->store(true, std::memory_order_release); }
  bool stopped() const { return flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace tovana::pipeline
