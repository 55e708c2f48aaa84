#pragma once
// The four stages of the pipeline, in their fixed order. A stage's number is its position in that
// order and indexes every per-stage table (the processors, the scheduler's running counts).

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovana::pipeline {

enum class Stage : std::uint8_t { Detection = 0, Ocr = 1, Translation = 2, Inpainting = 3 };

inline constexpr std::size_t kStageCount = 4;
inline constexpr std::array<Stage, kStageCount> kAllStages = {
    Stage::Detection, Stage::Ocr, Stage::Translation, Stage::Inpainting};

inline constexpr std::size_t index_of(Stage stage) {
  return static_cast<std::size_t>(stage);
}

// "detection", "ocr", "translation" or "inpainting": the display text and the JSON name alike.
std::string_view name(Stage stage);

// A reader's failure, with the text the command returns inside its own frame.
struct ArgumentError {
  std::string message;
  friend bool operator==(const ArgumentError&, const ArgumentError&) = default;
};

template <class T>
using Read = tl::expected<T, ArgumentError>;

// A stage from its JSON string; names are exact and lower case ("OCR" is refused).
Read<Stage> read_stage(const nlohmann::ordered_json& value);
nlohmann::ordered_json to_json(Stage stage);
// Null when absent: the `stage` field of a job record.
nlohmann::ordered_json to_json(const std::optional<Stage>& stage);

}  // namespace tovana::pipeline

template <>
struct fmt::formatter<tovana::pipeline::Stage> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(tovana::pipeline::Stage stage, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(tovana::pipeline::name(stage), ctx);
  }
};
