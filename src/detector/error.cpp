/*
 * Builds each detector error kind with its complete text. For example, input_size(640, 800, 600)
 * reads "the model takes 640x640, not 800x600".
 */
#include "detector/error.hpp"

#include <fmt/format.h>

namespace tovana::detector {

Error Error::load(const std::filesystem::path& model, const std::string& cause) {
  return Error(Kind::kLoad, fmt::format("failed to load detector {}: {}", model.string(), cause));
}

Error Error::input_size(std::uint32_t size, std::uint32_t width, std::uint32_t height) {
  return Error(Kind::kInputSize,
               fmt::format("the model takes {}x{}, not {}x{}", size, size, width, height));
}

Error Error::poisoned() {
  return Error(Kind::kPoisoned, "detector lock is poisoned");
}

Error Error::inference(std::string message) {
  return Error(Kind::kInference, std::move(message));
}

}  // namespace tovana::detector
