#pragma once
// What a run asks of the process-wide stage context, when one is installed: the service
// client's concurrency, which becomes the run's width, and the price the detection stage
// recorded for a page it found over the allowance.

#include "scene/id.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace tovana::pipeline {

class RunContext {
 public:
  virtual ~RunContext() = default;
  // The service client's concurrency, read under the client's read lock.
  virtual std::size_t concurrency() const = 0;
  // Takes the page's recorded over-allowance price away; none when the page was not marked.
  virtual std::optional<double> take_over(const scene::EntityId& page) = 0;
};

// The installed context, or null when none is.
using InstalledContext = std::function<std::shared_ptr<RunContext>()>;

}  // namespace tovana::pipeline
