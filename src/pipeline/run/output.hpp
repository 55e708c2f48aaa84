#pragma once
// The two steps every stage body ends with: the provenance stamp of its output and the patch its
// edit becomes.
#include "pipeline/run/error.hpp"
#include "scene/components/provenance.hpp"
#include "scene/edit.hpp"
#include "scene/patch.hpp"

#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace tovana::pipeline::stages {

// The stage producers. Translation and script placement stamp with the reading stage's.
inline constexpr std::string_view kDetectionProducer = "dev.tovana.pipeline.detection";
inline constexpr std::string_view kOcrProducer = "dev.tovana.pipeline.ocr";
inline constexpr std::string_view kInpaintingProducer = "dev.tovana.pipeline.inpainting";

// The producer's stamp with the detail text and no confidence; "invalid producer: {}" for a
// producer that is not a namespaced name.
tl::expected<scene::Generation, ErrorChain> generation(std::string_view producer,
                                                       std::string detail);

// The edit's patch, or its error as the stage's.
tl::expected<scene::Patch, ErrorChain> finish(scene::Edit edit);

}  // namespace tovana::pipeline::stages
