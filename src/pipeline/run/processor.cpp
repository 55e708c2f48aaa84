/*
 * Holds the stage processors; construction asserts that none is null.
 */
#include "pipeline/run/processor.hpp"

#include "base/panic.hpp"

namespace tovana::pipeline::stages {

Stages::Stages(Processors processors) : processors_(std::move(processors)) {
  for (const auto& p : processors_)
    TOVANA_ASSERT(p != nullptr);
}

}  // namespace tovana::pipeline::stages
