#pragma once
// The translation stage's processor: sends a page's read lines to the service for the edition
// being made (translate.hpp) and writes the answers onto the edition's text layers, in one
// pipeline edit stamped with the reading stage's producer and the model that translated.
//
// Lines the user chose one by one are translated one call each; otherwise the page goes in one
// call. The amount the user agreed for the page is sent with every call and taken once all of
// them have answered. Nothing is written on failure.
#include "pipeline/run/processor.hpp"

namespace tovana::pipeline::stages::translation {

class Processor : public StageProcessor {
 public:
  std::string_view model() const override { return kModel; }
  tl::expected<bool, ErrorChain> skip(const StageInput& input) const override;
  runtime::Task<PatchResult> process(StageInput input) const override;
};

}  // namespace tovana::pipeline::stages::translation
