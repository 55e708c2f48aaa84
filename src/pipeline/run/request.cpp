/*
 * Parses the `process` command's operation argument from JSON and expands a parsed operation into
 * the ordered stages the run executes. The argument is either an object keyed by "operation" or a
 * positional array. read_variant reads the tag, and from_fields reads the single field that every
 * variant but full carries. Errors come from the json_read helpers, and TRY passes the first one
 * up unchanged.
 */
#include "pipeline/run/request.hpp"

#include "base/overloaded.hpp"
#include "pipeline/run/json_read.hpp"

#include <algorithm>

namespace tovana::pipeline::request {
namespace {

using json_read::Json;

// The accepted names, quoted in the unknown-variant error message.
constexpr std::string_view kOperations = "`full`, `through`, `only`, `stages`";

Read<std::vector<Stage>> read_stage_list(const Json& value) {
  if (!value.is_array()) return make_unexpected(json_read::invalid_type(value, "a sequence"));
  std::vector<Stage> out;
  // Stops at the first item that is not a stage. Duplicates are kept here and dropped later by
  // Operation::stages.
  for (const Json& item : value) {
    const Stage stage = TRY(read_stage(item));
    out.push_back(stage);
  }
  return out;
}

enum class Variant { Full, Through, Only, Stages };

Read<Variant> read_variant(const Json& value) {
  const std::string text = TRY(json_read::identifier(value));
  if (text == "full") return Variant::Full;
  if (text == "through") return Variant::Through;
  if (text == "only") return Variant::Only;
  if (text == "stages") return Variant::Stages;
  return make_unexpected(json_read::unknown_variant(text, kOperations));
}

// For an object, `missing` is the key that was looked up, so its absence names that key. Arrays
// pass an empty name because their length is checked before this is called.
Read<Operation> from_fields(Variant variant, const Json* field, std::string_view missing) {
  if (variant == Variant::Full) return Operation(Operation::Full{});
  if (field == nullptr) return make_unexpected(json_read::missing_field(missing));
  if (variant == Variant::Stages) {
    std::vector<Stage> stages = TRY(read_stage_list(*field));
    return Operation(Operation::Stages{std::move(stages)});
  }
  const Stage stage = TRY(read_stage(*field));
  if (variant == Variant::Through) return Operation(Operation::Through{stage});
  return Operation(Operation::Only{stage});
}

}  // namespace

Read<Operation> read_operation(const Json& value) {
  if (value.is_object()) {
    const auto tag = value.find("operation");
    if (tag == value.end()) return make_unexpected(json_read::missing_field("operation"));
    const Variant variant = TRY(read_variant(*tag));
    // Only the key for the chosen variant is read; any other keys in the object are ignored, and
    // full reads none.
    const std::string_view key = variant == Variant::Stages ? "stages" : "stage";
    const auto field = value.find(key);
    return from_fields(variant, field == value.end() ? nullptr : &*field, key);
  }
  if (value.is_array()) {
    if (value.empty()) {
      return make_unexpected(json_read::invalid_length(0, "internally tagged enum Operation"));
    }
    const Variant variant = TRY(read_variant(value[0]));
    // Full takes no field and every other variant exactly one, so ["full"] must have length 1 and
    // ["only", "ocr"] length 2.
    const std::size_t fields = variant == Variant::Full ? 0 : 1;
    if (value.size() < 1 + fields) {
      return make_unexpected(
          json_read::missing_field(variant == Variant::Stages ? "stages" : "stage"));
    }
    if (value.size() > 1 + fields) {
      return make_unexpected(json_read::invalid_length(value.size(), "fewer elements in array"));
    }
    return from_fields(variant, fields == 0 ? nullptr : &value[1], "");
  }
  return make_unexpected(json_read::invalid_type(value, "internally tagged enum Operation"));
}

tl::expected<std::vector<Stage>, PipelineError> Operation::stages() const {
  return std::visit(
      base::Overloaded{
          [](const Full&) -> tl::expected<std::vector<Stage>, PipelineError> {
            return std::vector<Stage>(kAllStages.begin(), kAllStages.end());
          },
          [](const Through& t) -> tl::expected<std::vector<Stage>, PipelineError> {
            // Cleaning needs the regions detection finds, not the reading or translation.
            if (t.stage == Stage::Inpainting) {
              return std::vector<Stage>{Stage::Detection, Stage::Inpainting};
            }
            std::vector<Stage> out;
            // Keeps every stage up to and including the target, in fixed order; e.g. through
            // translation gives detection, ocr, translation.
            for (Stage s : kAllStages) {
              if (index_of(s) <= index_of(t.stage)) out.push_back(s);
            }
            return out;
          },
          [](const Only& o) -> tl::expected<std::vector<Stage>, PipelineError> {
            return std::vector<Stage>{o.stage};
          },
          [](const Stages& list) -> tl::expected<std::vector<Stage>, PipelineError> {
            std::vector<Stage> out;
            // Walking kAllStages instead of the list imposes the fixed order and drops duplicates:
            // ["translation", "detection", "translation"] becomes detection, translation.
            for (Stage s : kAllStages) {
              if (std::find(list.stages.begin(), list.stages.end(), s) != list.stages.end()) {
                out.push_back(s);
              }
            }
            // An empty list lands here, e.g. {"operation": "stages", "stages": []}.
            if (out.empty()) {
              return make_unexpected(
                  PipelineError::plain("at least one pipeline stage must be selected"));
            }
            return out;
          },
      },
      kind_);
}

}  // namespace tovana::pipeline::request
