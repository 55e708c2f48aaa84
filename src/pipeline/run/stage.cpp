/*
 * Maps stages to names, and names back to stages, and to JSON. read_stage compares the text
 * against name() for each stage in kAllStages, so reading stays in step with the names.
 */
#include "pipeline/run/stage.hpp"

#include "base/try.hpp"
#include "pipeline/run/json_read.hpp"

namespace tovana::pipeline {

std::string_view name(Stage stage) {
  switch (stage) {
    case Stage::Detection:
      return "detection";
    case Stage::Ocr:
      return "ocr";
    case Stage::Translation:
      return "translation";
    case Stage::Inpainting:
      return "inpainting";
  }
  // Reached only for a value outside the four enumerators; it falls back to the first stage's
  // name.
  return "detection";
}

Read<Stage> read_stage(const nlohmann::ordered_json& value) {
  const std::string text = TRY(json_read::identifier(value));
  for (Stage stage : kAllStages) {
    if (text == name(stage)) return stage;
  }
  return make_unexpected(
      json_read::unknown_variant(text, "`detection`, `ocr`, `translation`, `inpainting`"));
}

nlohmann::ordered_json to_json(Stage stage) {
  return std::string(name(stage));
}

nlohmann::ordered_json to_json(const std::optional<Stage>& stage) {
  if (!stage) return nullptr;
  return to_json(*stage);
}

}  // namespace tovana::pipeline
