/*
 * Checks the interface description against the code that writes and reads the values it describes.
 * Helpers build ids, a blob and language tags, and every_layer builds each layer kind both with
 * and without its optional values. The fixture exports the command descriptions into types_ once
 * per test. Each test takes an argument or result type from those descriptions and checks that
 * every named type it reaches is described. It then checks written or parsed JSON with mismatch,
 * and looks for expected declarations in the generated TypeScript text.
 */
#include "app/interface/bindings.hpp"
#include "app/interface/view_records.hpp"
#include "app/tests/interface/description_check.hpp"
#include "app/tests/typography_fixture.hpp"
#include "pipeline/run/request.hpp"
#include "pipeline/run/scope.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace tovana::app::bindings {
namespace {

using Json = nlohmann::ordered_json;

// The number fills the last group, padded to 12 digits: entity(9) ends in 000000000009. The same
// number always gives an equal id, which is how layers refer to their parents.
scene::EntityId entity(int n) {
  return *scene::EntityId::parse(fmt::format("0190a5b2-0000-7000-8000-{:012}", n));
}

// 64 'c' characters, parsed as a BlobId.
storage::BlobId blob() {
  return *storage::BlobId::parse(std::string(64, 'c'));
}

scene::LanguageTag tag(const char* text) {
  return *scene::LanguageTag::create(text);
}

// The 10.5 coordinate keeps a fractional number in the written geometry.
const project::Geometry kSquare{{{0, 0}, {10.5, 0}, {10.5, 10}, {0, 10}}};

// Every layer kind twice: once with every optional value set, once with none.
std::vector<project::Layer> every_layer() {
  // A visibility other than the default, used wherever a layer takes one.
  const project::LayerVisibility hidden{false, 0.25f};
  std::vector<project::Layer> layers;
  layers.emplace_back(project::ArtworkLayer{entity(1), std::nullopt, std::nullopt, {}, blob()});
  layers.emplace_back(project::ArtworkLayer{entity(1), entity(9), kSquare, hidden, blob()});
  layers.emplace_back(
      project::GroupLayer{entity(2), entity(1), hidden, "en", project::GroupRole::Text});
  layers.emplace_back(project::GroupLayer{entity(2), std::nullopt, {}, "", std::nullopt});
  // A text layer with every optional value empty, including those inside its content.
  project::TextLayer bare{
      entity(3),
      std::nullopt,
      std::nullopt,
      std::nullopt,
      {},
      project::TextContent{entity(4), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      std::nullopt,
      scene::TextLayoutKind::Point,
      std::nullopt,
      false,
      false};
  layers.emplace_back(bare);
  // The same text layer with every optional value set, including full typography from the shared
  // fixture.
  project::TextLayer full{
      entity(3),
      entity(2),
      kSquare,
      12.5f,
      hidden,
      project::TextContent{entity(4), project::SourceText{"こんにちは", tag("ja"), true},
                           project::Translation{"Hello", tag("en"), "standard"}, "sfx", entity(5)},
      testing::full_typography(),
      scene::TextLayoutKind::Paragraph,
      entity(5),
      true,
      true};
  layers.emplace_back(full);
  // A translation written by hand has neither language nor model.
  full.content.translation = project::Translation{"Hi", std::nullopt, std::nullopt};
  full.content.source = project::SourceText{"やあ", std::nullopt, false};
  layers.emplace_back(full);
  layers.emplace_back(project::RasterLayer{entity(6), entity(1), hidden, blob(), "Cleanup",
                                           scene::RasterLayerKind::Cleanup});
  layers.emplace_back(project::RasterLayer{
      entity(6), std::nullopt, {}, std::nullopt, "Paint", scene::RasterLayerKind::Paint});
  layers.emplace_back(project::ImageLayer{entity(7), entity(1), kSquare, hidden, blob()});
  layers.emplace_back(project::ImageLayer{entity(7), std::nullopt, std::nullopt, {}, blob()});
  return layers;
}

class PageDescription : public ::testing::Test {
 protected:
  // types_ is declared before commands_, so it already exists when export_description fills it
  // while building commands_.
  PageDescription() : commands_(export_description(types_)) {}

  // Looks up a command by name and reports the name as a failure if it is absent.
  const CommandDescription& command(std::string_view name) const {
    auto it = std::find_if(commands_.begin(), commands_.end(),
                           [&](const auto& d) { return d.name == name; });
    EXPECT_NE(it, commands_.end()) << name;
    return *it;
  }

  TypeCollection types_;
  std::vector<CommandDescription> commands_;
};

// The page view, as its writer writes it, against what get_page and move_layer answer.
TEST_F(PageDescription, ThePageViewDescribesWhatItsWriterWrites) {
  const TypeDesc& maybe_page = command("get_page").result->args[0];
  const TypeDesc& page_type = command("move_layer").result->args[0];
  // get_page answers the optional form of the exact type that move_layer answers, so a page
  // described once serves both commands.
  ASSERT_EQ(maybe_page, TypeDesc(DescKind::kOptional, {}, {page_type}));
  // An empty set means every named type reachable from the page has a description.
  EXPECT_EQ(undescribed(reached({page_type}, types_), types_), std::set<std::string>{});

  // The page size has a fractional height, and the page holds every layer from every_layer.
  project::Page page{entity(1), "12", {1200, 1800.5}, every_layer(), {}};
  page.regions.push_back(
      project::AnalysisRegion{entity(8), entity(1), kSquare, "dev.tovana.region.bubble", "b1"});
  page.regions.push_back(
      project::AnalysisRegion{entity(8), std::nullopt, {}, "org.other.region.panel", std::nullopt});
  // The page is written through its JSON conversion, just as it is sent to the interface.
  const Json written(page);
  EXPECT_EQ(mismatch(maybe_page, written, types_, "page"), "");
  // Null matches the optional page, which is the answer when there is none.
  EXPECT_EQ(mismatch(maybe_page, Json(nullptr), types_, "page"), "");
  // A minimal page with no layers and no regions also matches the page type.
  EXPECT_EQ(mismatch(page_type, Json(project::Page{entity(1), "", {1, 1}, {}, {}}), types_, "page"),
            "");
  // Each layer kind was written.
  std::set<std::string> kinds;
  // Collects the type tags actually written, showing that all five layer kinds appear.
  for (const auto& layer : written["layers"])
    kinds.insert(layer["type"].get<std::string>());
  EXPECT_EQ(kinds, (std::set<std::string>{"artwork", "group", "text", "raster", "image"}));

  // Each fragment must appear word for word in the generated declarations, so any change in
  // formatting or field order fails here.
  const std::string ts = typescript();
  for (const char* declaration : {
           "export type Page = {\n"
           "  id: EntityId;\n"
           "  label: string;\n"
           "  size: PageSize;\n",
           "  layers: Layer[];\n"
           "  regions: AnalysisRegion[];\n"
           "};\n",
           "export type Layer =\n"
           "  | { type: \"group\"; id: EntityId; parent: EntityId | null; visibility: "
           "LayerVisibility; name: string; role: GroupRole | null }\n",
           "  | { type: \"artwork\"; id: EntityId; parent: EntityId | null; geometry: Geometry | "
           "null; visibility: LayerVisibility; image: string };\n",
           "  color: [number, number, number, number] | null;\n",
           "export type WritingMode = \"Horizontal\" | \"Vertical\";\n",
           "export type GroupRole = \"text\";\n",
       }) {
    EXPECT_NE(ts.find(declaration), std::string::npos) << declaration;
  }
  // Typography is declared before Layer, and Layer before Page, in the generated text.
  EXPECT_LT(ts.find("export type Typography = "), ts.find("export type Layer ="));
  EXPECT_LT(ts.find("export type Layer ="), ts.find("export type Page = "));
}

// The scope and the operation travel only to the native side: every form the description admits
// must be one its reader reads, as the variant of the same position.
TEST_F(PageDescription, TheProcessArgumentsDescribeWhatTheReadersRead) {
  const auto& process = command("process");
  // process takes exactly two arguments: the scope first, then the operation.
  ASSERT_EQ(process.args.size(), 2u);
  const TypeDesc& scope = process.args[0].second;
  const TypeDesc& operation = process.args[1].second;
  EXPECT_EQ(undescribed(reached({scope, operation}, types_), types_), std::set<std::string>{});

  const std::string page = entity(1).to_string(), line = entity(2).to_string();
  struct Case {
    const char* json;
    std::size_t variant;
  };
  // For every case, this fills the page and line ids into the template and parses it. It checks
  // that the description admits the result, and that the reader accepts it as the expected
  // variant. The description's variant name at that index must equal the tag in the JSON. Finally,
  // the tags covered by the cases must be exactly the description's variants, so each variant is
  // tried at least once.
  auto each = [&](const TypeDesc& type, const std::vector<Case>& cases, auto read) {
    const NamedType* named = types_.find(type.path);
    ASSERT_TRUE(named);
    std::set<std::string> covered;
    for (const auto& c : cases) {
      // The templates are formatted at run time, so doubled braces stand for literal JSON braces
      // and {0} and {1} stand for the ids.
      const std::string text = fmt::format(fmt::runtime(c.json), page, line);
      const Json json = Json::parse(text);
      EXPECT_EQ(mismatch(type, json, types_, "value"), "") << text;
      auto value = read(json);
      ASSERT_TRUE(value.has_value()) << text << ": " << value.error().message;
      EXPECT_EQ(value->index(), c.variant) << text;
      // Ties the reader's variant order to the description's order of variants.
      EXPECT_EQ(named->variants[c.variant], json[named->tag]) << text;
      covered.insert(json[named->tag].get<std::string>());
    }
    EXPECT_EQ(covered, std::set<std::string>(named->variants.begin(), named->variants.end()));
  };
  each(
      scope,
      {{R"({{"scope": "project"}})", 0},
       {R"({{"scope": "pages", "value": ["{0}"]}})", 1},
       {R"({{"scope": "pages", "value": []}})", 1},
       {R"({{"scope": "region", "value": {{"page": "{0}", "bounds": {{"x": 1, "y": 2.5, "width": 30, "height": 40}}}}}})",
        2},
       {R"({{"scope": "entities", "value": ["{0}", "{1}"]}})", 3}},
      [](const Json& j) { return pipeline::scope::read_scope(j); });
  each(operation,
       {{R"({{"operation": "full"}})", 0},
        {R"({{"operation": "through", "stage": "translation"}})", 1},
        {R"({{"operation": "only", "stage": "inpainting"}})", 2},
        {R"({{"operation": "stages", "stages": ["ocr", "translation"]}})", 3}},
       [](const Json& j) {
         // The operation's kind() is compared by index, just as the scope is.
         return pipeline::request::read_operation(j).map([](const auto& op) { return op.kind(); });
       });

  // Forms the readers refuse are not described either.
  for (const char* refused :
       {R"({"scope": "project", "value": ["0190a5b2-0000-7000-8000-000000000001"]})",
        R"({"scope": "pages", "value": {"page": "0190a5b2-0000-7000-8000-000000000001"}})",
        R"({"scope": "region", "value": {"page": "0190a5b2-0000-7000-8000-000000000001"}})",
        R"({"scope": "entities"})"}) {
    // Refused forms are parsed directly without formatting, so their braces are single. Each must
    // be rejected both by the reader and by the description.
    const Json json = Json::parse(refused);
    EXPECT_FALSE(pipeline::scope::read_scope(json).has_value()) << refused;
    EXPECT_NE(mismatch(scope, json, types_, "scope"), "") << refused;
  }
  for (const char* refused : {R"({"operation": "only"})", R"({"operation": "stages"})"}) {
    const Json json = Json::parse(refused);
    // An operation of kind only or stages that has no stage list is refused by both.
    EXPECT_FALSE(pipeline::request::read_operation(json).has_value()) << refused;
    EXPECT_NE(mismatch(operation, json, types_, "operation"), "") << refused;
  }

  const std::string ts = typescript();
  // The generated unions list the variants in the same order the readers number them.
  EXPECT_NE(ts.find("export type Scope =\n"
                    "  | { scope: \"project\" }\n"
                    "  | { scope: \"pages\"; value: EntityId[] }\n"
                    "  | { scope: \"region\"; value: { page: EntityId; bounds: Bounds } }\n"
                    "  | { scope: \"entities\"; value: EntityId[] };\n"),
            std::string::npos);
  EXPECT_NE(ts.find("export type Operation =\n"
                    "  | { operation: \"full\" }\n"
                    "  | { operation: \"through\"; stage: Stage }\n"
                    "  | { operation: \"only\"; stage: Stage }\n"
                    "  | { operation: \"stages\"; stages: Stage[] };\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tovana::app::bindings
