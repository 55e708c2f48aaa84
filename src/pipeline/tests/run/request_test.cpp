// The `process` command's arguments as the interface sends them, and the run's stop flag.

#include "pipeline/run/request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <type_traits>
#include <variant>

namespace tovana::pipeline {
namespace {

using Json = nlohmann::ordered_json;
using scene::EntityId;
using scope::Bounds;

// Kept in canonical hyphenated form; other cases spell the same id braced, as a URN, or as 32
// upper-case digits without hyphens.
constexpr const char* kId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

// Dereferences without checking, so kId must stay parseable.
EntityId id() {
  return *EntityId::parse(kId);
}

// Collapses a Read to "<read>" on success or to its error message, so accepted and refused inputs
// can share one table of expected strings.
template <class T>
std::string refusal(const Read<T>& read) {
  return read ? std::string("<read>") : read.error().message;
}

// Scope reads either as an object tagged by `scope` with its content under `value`, keys in any
// order and unknown keys ignored, or as a two-element array of tag and value. Project also takes a
// null value, and Region's bounds come as four numbers or as an x/y/width/height object in any key
// order.
TEST(ScopeJson, ReadsEveryVariantInEitherFormAndKeyOrder) {
  const Bounds b{10, 20, 300, 400};
  const std::pair<const char*, scope::Scope> cases[] = {
      {R"({"scope":"project"})", scope::Project{}},
      {R"({"scope":"project","value":null})", scope::Project{}},
      {R"({"value":["0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"],"scope":"pages"})",
       scope::Pages{{id()}}},
      {R"({"scope":"pages","value":[],"note":1})", scope::Pages{}},
      {R"(["pages",["0190A1B2C3D47E5F8A9B0C1D2E3F4A5B"]])", scope::Pages{{id()}}},
      {R"({"scope":"entities","value":["{0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b}"]})",
       scope::Entities{{id()}}},
      {R"({"scope":"region","value":{"page":"urn:uuid:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",
           "bounds":[10,20,300,400]}})",
       scope::Region{id(), b}},
      {R"({"scope":"region","value":{"bounds":{"height":400,"width":300,"y":20,"x":10,"note":1},
           "page":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","other":true}})",
       scope::Region{id(), b}},
  };
  for (const auto& [text, expected] : cases) {
    const Read<scope::Scope> read = scope::read_scope(Json::parse(text));
    ASSERT_TRUE(read) << text << ": " << read.error().message;
    EXPECT_EQ(*read, expected) << text;
  }
}

// The messages follow the reader's wording. A Project with any value but null is refused, and the
// array form must hold exactly two elements: one or none reports the enum itself, three reports
// too many elements.
TEST(ScopeJson, RefusesWithTheReadersMessages) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"value":[]})", "missing field `scope`"},
      {R"({"scope":"pages"})", "missing field `value`"},
      {R"({"scope":"region"})", "missing field `value`"},
      {R"({"scope":"page","value":[]})",
       "unknown variant `page`, expected one of `project`, `pages`, `region`, `entities`"},
      {R"("project")", "invalid type: string \"project\", expected adjacently tagged enum Scope"},
      {R"({"scope":"project","value":5})",
       "invalid type: integer `5`, expected unit variant Scope::Project"},
      {R"({"scope":"pages","value":{}})", "invalid type: map, expected a sequence"},
      {R"({"scope":"entities","value":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"scope":"region","value":[]})",
       "invalid type: sequence, expected struct variant Scope::Region"},
      {R"({"scope":"region","value":{"bounds":[1,2,3,4]}})", "missing field `page`"},
      {R"({"scope":"region","value":{"page":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"}})",
       "missing field `bounds`"},
      {R"({"scope":"pages","value":[7]})",
       "invalid type: integer `7`, expected a formatted UUID string"},
      {R"(["pages"])", "invalid length 1, expected adjacently tagged enum Scope"},
      {R"([])", "invalid length 0, expected adjacently tagged enum Scope"},
      {R"(["pages",[],1])", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(refusal(scope::read_scope(Json::parse(text))), message) << text;
  }
  // Malformed UUIDs are checked only by their message's prefix.
  const std::string bad_id = refusal(scope::read_scope(Json::parse(R"(["pages",["not-a-uuid"]])")));
  EXPECT_EQ(bad_id.rfind("UUID parsing failed: ", 0), 0u) << bad_id;
  const std::string bad_digit = refusal(
      scope::read_scope(Json::parse(R"(["pages",["0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5g"]])")));
  EXPECT_EQ(bad_digit.rfind("UUID parsing failed: ", 0), 0u) << bad_digit;
}

// Each of the four fields is read as f64, so a string is a type error, and a null field is refused
// as a type error rather than taken as missing. The array form needs exactly four entries.
TEST(BoundsJson, ObjectOrFourNumbers) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([10,20,300,400])", "<read>"},
      {R"([10.5,-20,3e2,400])", "<read>"},
      {R"({"x":1,"y":2,"width":3,"height":4})", "<read>"},
      {R"([10,20,300])", "invalid length 3, expected struct Bounds with 4 elements"},
      {R"([10,20,300,400,5])", "invalid length 5, expected fewer elements in array"},
      {R"({"y":2,"width":3,"height":4})", "missing field `x`"},
      {R"({"x":1,"y":2,"height":4})", "missing field `width`"},
      {R"({"x":1,"y":2,"width":3})", "missing field `height`"},
      {R"([10,"20",300,400])", "invalid type: string \"20\", expected f64"},
      {R"({"x":1,"y":null,"width":3,"height":4})", "invalid type: null, expected f64"},
      {R"(12)", "invalid type: integer `12`, expected struct Bounds"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(refusal(scope::read_bounds(Json::parse(text))), message) << text;
  }
  // Any JSON number form is accepted: 10.5 and -20 keep their values and 3e2 reads as 300.
  EXPECT_EQ(*scope::read_bounds(Json::parse("[10.5,-20,3e2,400]")), (Bounds{10.5, -20, 300, 400}));
}

TEST(OperationJson, ReadsAndRefuses) {
  using Op = request::Operation;
  // An `operation` key picks the variant and extra keys are ignored, as with `stage` beside
  // `full`. A stage list is read as given, duplicates and order included, and an empty list reads
  // fine; its refusal comes only from stages().
  const std::pair<const char*, Op> cases[] = {
      {R"({"operation":"full","stage":"ocr"})", Op::Full{}},
      {R"({"stage":"inpainting","operation":"only"})", Op::Only{Stage::Inpainting}},
      {R"({"operation":"through","stage":"translation"})", Op::Through{Stage::Translation}},
      {R"({"operation":"stages","stages":["translation","detection","translation"]})",
       Op::Stages{{Stage::Translation, Stage::Detection, Stage::Translation}}},
      {R"({"operation":"stages","stages":[]})", Op::Stages{}},
      {R"(["only","ocr"])", Op::Only{Stage::Ocr}},
      {R"(["full"])", Op::Full{}},
  };
  for (const auto& [text, expected] : cases) {
    const Read<Op> read = request::read_operation(Json::parse(text));
    ASSERT_TRUE(read) << text << ": " << read.error().message;
    EXPECT_EQ(*read, expected) << text;
  }

  // Stage names are lower case only, so "OCR" is an unknown variant.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"stage":"ocr"})", "missing field `operation`"},
      {R"({"operation":"some"})",
       "unknown variant `some`, expected one of `full`, `through`, `only`, `stages`"},
      {R"("full")", "invalid type: string \"full\", expected internally tagged enum Operation"},
      {R"({"operation":"only"})", "missing field `stage`"},
      {R"({"operation":"through"})", "missing field `stage`"},
      {R"({"operation":"stages"})", "missing field `stages`"},
      {R"({"operation":"only","stage":"OCR"})",
       "unknown variant `OCR`, expected one of `detection`, `ocr`, `translation`, `inpainting`"},
      {R"({"operation":"stages","stages":"ocr"})",
       "invalid type: string \"ocr\", expected a sequence"},
      {R"(["only","ocr","x"])", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& [text, message] : refused) {
    EXPECT_EQ(refusal(request::read_operation(Json::parse(text))), message) << text;
  }
}

// Each stage's JSON form reads back to the same stage, its formatted text equals name(), and an
// empty optional writes JSON null.
TEST(StageJson, NamesRoundTripAndAbsentIsNull) {
  for (Stage stage : kAllStages) {
    EXPECT_EQ(*read_stage(to_json(stage)), stage);
    EXPECT_EQ(fmt::format("{}", stage), name(stage));
  }
  EXPECT_EQ(to_json(std::optional<Stage>()), Json(nullptr));
  EXPECT_EQ(to_json(std::optional<Stage>(Stage::Ocr)), Json("ocr"));
}

// stages() puts the chosen stages in the fixed order and drops repeats, so {Translation,
// Detection, Translation} becomes {Detection, Translation}. Through Inpainting gives only
// Detection and Inpainting, skipping Ocr and Translation, while Through Translation takes every
// stage before it.
TEST(OperationStages, InTheFixedOrder) {
  using Op = request::Operation;
  using V = std::vector<Stage>;
  const std::pair<Op, V> cases[] = {
      {Op::Full{}, V{Stage::Detection, Stage::Ocr, Stage::Translation, Stage::Inpainting}},
      {Op::Through{Stage::Detection}, V{Stage::Detection}},
      {Op::Through{Stage::Ocr}, V{Stage::Detection, Stage::Ocr}},
      {Op::Through{Stage::Translation}, V{Stage::Detection, Stage::Ocr, Stage::Translation}},
      {Op::Through{Stage::Inpainting}, V{Stage::Detection, Stage::Inpainting}},
      {Op::Only{Stage::Translation}, V{Stage::Translation}},
      {Op::Stages{{Stage::Translation, Stage::Detection, Stage::Translation}},
       V{Stage::Detection, Stage::Translation}},
  };
  // Vectors compare in order, so the right stages in a wrong order fail.
  for (const auto& [op, expected] : cases)
    EXPECT_EQ(*op.stages(), expected);
  // An empty Stages list fails here, with the same "pipeline failed: " prefix as a plain pipeline
  // error.
  auto none = Op(Op::Stages{}).stages();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "pipeline failed: at least one pipeline stage must be selected");
}

// A request is handed into the run's coroutine; none of its parts may be an aggregate there.
static_assert(!std::is_aggregate_v<request::Request> && !std::is_aggregate_v<request::Retouch> &&
              !std::is_aggregate_v<script::ScriptRun> && !std::is_aggregate_v<request::Operation>);
static_assert(!std::is_aggregate_v<scope::Project> && !std::is_aggregate_v<scope::Pages> &&
              !std::is_aggregate_v<scope::Region> && !std::is_aggregate_v<scope::Entities> &&
              !std::is_aggregate_v<scope::Bounds>);
static_assert(!std::is_aggregate_v<request::Operation::Full> &&
              !std::is_aggregate_v<request::Operation::Through> &&
              !std::is_aggregate_v<request::Operation::Only> &&
              !std::is_aggregate_v<request::Operation::Stages>);

// The lambda captures its own copy, so stopping it from another thread must set the flag seen by
// the original and by copies taken before and after. join orders the stop before the checks, and a
// new token starts unset.
TEST(StopToken, CopiesShareOneFlagThatStaysSet) {
  StopToken token;
  const StopToken before = token;
  EXPECT_FALSE(before.stopped());
  std::thread([copy = token] { copy.stop(); }).join();
  const StopToken after = token;
  EXPECT_TRUE(token.stopped());
  EXPECT_TRUE(before.stopped());
  EXPECT_TRUE(after.stopped());
  EXPECT_FALSE(StopToken().stopped());
}

}  // namespace
}  // namespace tovana::pipeline
