#pragma once
// The error of the detector. Its text is complete as it stands; callers that wrap it (the stage
// context's "failed to load the detector at {}") put their own message in front of it.

#include <cstdint>
#include <filesystem>
#include <string>

namespace tovana::detector {

class Error {
 public:
  enum class Kind {
    kLoad,       // "failed to load detector {path}: {the inference library's text}"
    kInputSize,  // "the model takes {S}x{S}, not {w}x{h}"
    kPoisoned,   // "detector lock is poisoned"
    kInference,  // the inference library's own text (tensors, the run, reading an output)
  };

  static Error load(const std::filesystem::path& model, const std::string& cause);
  static Error input_size(std::uint32_t size, std::uint32_t width, std::uint32_t height);
  static Error poisoned();
  static Error inference(std::string message);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string to_string() const { return text_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

}  // namespace tovana::detector
