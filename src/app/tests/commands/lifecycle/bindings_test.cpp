/*
 * Checks the command descriptions and the TypeScript bindings generated from the command table.
 * The `Description` fixture fills a `TypeCollection` through `export_description`, and its tests
 * compare each command with `command_table()`, check what the collection holds, and run `mismatch`
 * on the JSON that the real writers produce for `subscribe`'s answer and channel messages. Small
 * builders (`entity`, `job_id`, `full_job`, `full_canvas`, `project_view`) make values that fill
 * either every optional field or none of them. The `TypeScript` tests look for fixed snippets in
 * `typescript()` output. One of them also requires `web/src/bindings.ts` under the source tree to
 * match that output byte for byte.
 */
#include "app/interface/bindings.hpp"

#include "app/commands/lifecycle/lifecycle_commands.hpp"
#include "app/interface/job.hpp"
#include "app/interface/view_records.hpp"
#include "app/tests/interface/description_check.hpp"
#include "desktop/canvas_state.hpp"
#include "pipeline/run/stage.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tovana::app::bindings {
namespace {

using Json = nlohmann::ordered_json;

// Builds a distinct id from `n`: `{:012}` zero-pads it to twelve digits, so entity(7) ends in
// 000000000007. It dereferences the parse result directly, so the text must always parse.
scene::EntityId entity(int n) {
  return *scene::EntityId::parse(fmt::format("0190a5b2-0000-7000-8000-{:012}", n));
}

// Same scheme as `entity` for job ids. job_id(1) and job_id(2) differ only in their last group.
JobId job_id(int n) {
  return JobId(*base::Uuid::parse(fmt::format("4f6c1c3e-0000-4000-8000-{:012}", n)));
}

// A job with every optional value present and every list filled.
Job full_job(JobState state, pipeline::Stage stage) {
  // The second constructor argument is the job's `follows` value, as the JobRecord test shows.
  // This job therefore also fills that optional.
  Job job(job_id(1), job_id(2));
  job.state = state;
  job.completed = 3;
  job.total = 8;
  job.page = entity(1);
  job.stage = stage;
  job.model = "standard";
  job.pages = {entity(1), entity(2)};
  job.error = "the service is busy";
  job.blocked = {entity(3)};
  job.over = {entity(4)};
  job.failed = {entity(5)};
  job.changes = 2;
  job.notes = {JobNote{entity(1), entity(6), JobNoteReason::kNoArea, "no box"},
               JobNote{entity(2), std::nullopt, JobNoteReason::kNoText, std::nullopt}};
  job.blocks = BlockProgress{1, 4};
  return job;
}

// A canvas with one element frame and two texts. The first text sets every optional font field and
// the second keeps the defaults, so the text record is checked both ways.
desktop::CanvasState full_canvas() {
  desktop::CanvasState canvas;
  canvas.page = entity(1);
  canvas.revision = storage::Revision(12);
  canvas.generation = 5;
  canvas.size = {1200, 1800};
  canvas.element_frames = {desktop::TransformFrame(entity(7), desktop::Frame(10, 20, 300, 40, 15))};
  desktop::TextState missing(entity(7));
  missing.font_size = 24;
  missing.vertical = true;
  missing.overflow = true;
  missing.fallback_characters = "ß";
  missing.fallback_family = "Base Sans";
  missing.missing_font = "Lost Face";
  missing.missing_drawn = "Base Sans";
  canvas.texts = {missing, desktop::TextState(entity(8))};
  return canvas;
}

scene::LanguageTag tag(std::string_view text) {
  return *scene::LanguageTag::create(text);
}

// A volume with nothing optional set, or a webtoon with everything set.
ProjectInfo project_view(bool webtoon) {
  // The volume leaves every optional unset and `editions` empty. The webtoon below sets all of
  // them, including `webtoon`.
  if (!webtoon) {
    return ProjectInfo{.name = "Volume 1",
                       .revision = storage::Revision(0),
                       .active_page = std::nullopt,
                       .can_undo = false,
                       .can_redo = false,
                       .target_language = tag("en"),
                       .editions = {},
                       .source_language = tag("ja"),
                       .model = std::nullopt,
                       .notes = "",
                       .translate_in_order = false,
                       .webtoon = std::nullopt};
  }
  return ProjectInfo{.name = "Strip",
                     .revision = storage::Revision(12),
                     .active_page = entity(1),
                     .can_undo = true,
                     .can_redo = true,
                     .target_language = tag("en"),
                     .editions = {tag("en"), tag("fr")},
                     .source_language = tag("ko"),
                     .model = "standard",
                     .notes = "keep the puns",
                     .translate_in_order = true,
                     .webtoon = WebtoonInfo{true, 9}};
}

// `types_` must stay declared before `commands_`. Members are built in declaration order, so
// `types_` already exists when `export_description` fills it. Swapping the two would hand the call
// an unbuilt collection.
class Description : public ::testing::Test {
 protected:
  Description() : commands_(export_description(types_)) {}
  TypeCollection types_;
  std::vector<CommandDescription> commands_;
};

TEST_F(Description, ListsTheCommandsOfTheTableInOrderWithTheirArguments) {
  const auto& table = command_table();
  // Pins the number of commands. The loop then compares each description with the table entry at
  // the same index, so order matters as much as count.
  ASSERT_EQ(commands_.size(), 96u);
  const std::set<std::string> context_names{
      "account", "project", "desktop", "canvas_channel", "job_channel", "processing",
      "pending", "library", "current", "handle",         "window"};
  for (std::size_t i = 0; i < commands_.size(); ++i) {
    const auto& d = commands_[i];
    EXPECT_EQ(d.name, table[i].name);
    ASSERT_EQ(d.args.size(), table[i].args.size()) << d.name;
    for (std::size_t a = 0; a < d.args.size(); ++a) {
      EXPECT_EQ(d.args[a].first, table[i].args[a].name);
      // No argument of a description may carry a context name from this set.
      EXPECT_FALSE(context_names.count(d.args[a].first)) << d.name;
    }
    EXPECT_FALSE(d.deprecated);
    bool timing = d.name == "report_timing";
    // `report_timing` is the only command that is neither async nor has a result. Every other
    // result must be a `tl::expected` whose error type is `tovana::app::Error`.
    EXPECT_EQ(d.is_async, !timing) << d.name;
    EXPECT_EQ(d.result.has_value(), !timing) << d.name;
    if (d.result) {
      ASSERT_EQ(d.result->path, "tl::expected");
      EXPECT_EQ(d.result->args[1], TypeDesc(DescKind::kNamed, "tovana::app::Error"));
    }
  }
  // These three commands must exist and have no doc text. The test fails both when one is missing
  // and when one gains a doc.
  for (const char* undocumented : {"get_account", "subscribe", "undo"}) {
    auto it = std::find_if(commands_.begin(), commands_.end(),
                           [&](const auto& d) { return d.name == undocumented; });
    ASSERT_NE(it, commands_.end());
    EXPECT_EQ(it->doc, "");
  }
}

TEST_F(Description, EachNamedTypeIsEnteredOnceWithItsModulePath) {
  std::set<std::string> paths;
  for (const auto& [path, t] : types_.entries()) {
    // `insert(...).second` is false for a repeated path, so a type entered twice fails here. Each
    // key must also equal `module_path + "::" + name`.
    EXPECT_TRUE(paths.insert(path).second) << path;
    EXPECT_EQ(path, t.module_path + "::" + t.name);
  }
  // EntityId is reached by dozens of commands, once in the collection.
  const auto* id = types_.find("tovana::scene::EntityId");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->shape, Shape::kWrapper);
  EXPECT_TRUE(types_.find("tovana::storage::Revision"));
  EXPECT_TRUE(types_.find("tovana::app::processing::JobId"));
  // Doc text is kept with the space after the comment marker and with its line breaks, so the
  // expected strings start with a space.
  EXPECT_EQ(types_.find("tovana::app::lifecycle::PageImportSource")->doc,
            " Where a volume comes from: a file dialog, a folder dialog, or files and\n"
            " folders dropped on the window.");
  // Generic types are entered once under their bare path, with their parameter names, e.g.
  // `std::vector` with `T`, or `tl::expected` with `T` and `E`.
  const auto* list = types_.find("std::vector");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->generics, std::vector<std::string>{"T"});
  EXPECT_EQ(types_.find("tl::expected")->generics, (std::vector<std::string>{"T", "E"}));
  EXPECT_EQ(types_.find("tovana::app::Channel")->generics, std::vector<std::string>{"TSend"});
}

TEST_F(Description, TheErrorIsTextAndTaskProgressCarriesItsDocs) {
  const auto* error = types_.find("tovana::app::Error");
  ASSERT_TRUE(error);
  // `Error` is described by override, as a single string field with no doc.
  EXPECT_TRUE(error->type_override);
  EXPECT_EQ(error->doc, "");
  ASSERT_EQ(error->fields.size(), 1u);
  EXPECT_EQ(error->fields[0].type, TypeDesc(DescKind::kNamed, "std::string"));

  const auto* progress = types_.find("tovana::app::TaskProgress");
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->doc, " How far a long task (import, export) has got, for its progress bar.");
  ASSERT_EQ(progress->fields.size(), 4u);
  EXPECT_EQ(progress->fields[0].name, "label");
  EXPECT_EQ(progress->fields[0].doc, " The file being read or written.");
  // The two count fields of `TaskProgress` carry a type override, and `fields[2]` keeps its doc.
  EXPECT_TRUE(progress->fields[1].type_override);
  EXPECT_TRUE(progress->fields[2].type_override);
  EXPECT_EQ(progress->fields[2].doc, " Pages known so far; 0 while unknown.");
  EXPECT_EQ(progress->fields[3].doc, " Every page is done; the file is being written.");
}

// What subscribe answers and sends on its channels, as the JSON writers write it, against the
// description of its result and of its channels' messages.
TEST_F(Description, SubscribeDescribesWhatTheWritersWrite) {
  auto it = std::find_if(commands_.begin(), commands_.end(),
                         [](const auto& d) { return d.name == "subscribe"; });
  ASSERT_NE(it, commands_.end());
  ASSERT_EQ(it->args.size(), 3u);
  // The answer's type is the `T` of `tl::expected`. Each channel argument's message type is the
  // first generic argument of that channel type.
  const TypeDesc& startup = it->result->args[0];
  const TypeDesc& canvas = it->args[0].second.args[0];
  const TypeDesc& job = it->args[1].second.args[0];
  const TypeDesc& project = it->args[2].second.args[0];
  // The project channel sends an optional, which is why a bare JSON null is checked against it
  // below.
  ASSERT_EQ(project.kind, DescKind::kOptional);

  // `mismatch` returns an empty string when the JSON fits the description. Otherwise its text is
  // labelled with `what`, which names the case in the failure.
  auto check = [&](const TypeDesc& type, const Json& json, const std::string& what) {
    EXPECT_EQ(mismatch(type, json, types_, what), "");
  };
  check(job, Json(Job(job_id(3))), "a new job");
  // Casts indices 0 to 3 to `JobState`, relying on the four states having those values as spelled
  // in `JobRecord`. Each state is paired with the stage at the same index of `kAllStages`.
  for (std::size_t i = 0; i < 4; ++i) {
    auto state = static_cast<JobState>(i);
    check(job, Json(full_job(state, pipeline::kAllStages[i])),
          fmt::format("a {} job", job_state_name(state)));
  }
  check(canvas, Json(desktop::CanvasState()), "an empty canvas");
  check(canvas, Json(full_canvas()), "a canvas");
  check(project, Json(nullptr), "no project");
  check(project, Json(project_view(false)), "a volume");
  check(project, Json(project_view(true)), "a webtoon");
  // The start-up state is checked with no jobs and an empty canvas, and then with a bare job next
  // to a full running job and a full canvas.
  check(startup, Json(StartupState{{}, desktop::CanvasState()}), "the start-up state");
  check(startup,
        Json(StartupState{{Job(job_id(3)), full_job(JobState::kRunning, pipeline::Stage::Ocr)},
                          full_canvas()}),
        "the start-up state");
}

TEST(TypeScript, DeclaresTheFontRecords) {
  const std::string ts = typescript();
  for (const char* declaration : {"export type FontPreviewBytes = Uint8Array;\n",
                                  "  defaults: Record<string, string>;\n",
                                  "  weight_range: FontRange | null;\n",
                                  "export type FontSource = \"bundled\" | \"downloaded\" | "
                                  "\"available\" | \"computer\";\n",
                                  "export type FontDownload = {\n"}) {
    // Each snippet is searched for as a substring, so only its presence is checked, not where it
    // sits in the output.
    EXPECT_NE(ts.find(declaration), std::string::npos) << declaration;
  }
}

TEST_F(Description, EverythingSubscribeReachesIsDescribed) {
  auto it = std::find_if(commands_.begin(), commands_.end(),
                         [](const auto& d) { return d.name == "subscribe"; });
  ASSERT_NE(it, commands_.end());
  // The roots are the answer type and every argument type of `subscribe`. The types reached from
  // them must all be in the collection, so `undescribed` must come back empty.
  std::vector<TypeDesc> roots{*it->result};
  for (const auto& [name, type] : it->args)
    roots.push_back(type);
  const std::set<std::string> seen = reached(roots, types_);
  EXPECT_EQ(undescribed(seen, types_), std::set<std::string>{});
  for (const char* path :
       {"tovana::app::lifecycle::StartupState", "tovana::app::processing::Job",
        "tovana::app::processing::JobId", "tovana::app::processing::JobState",
        "tovana::app::processing::JobNote", "tovana::app::processing::BlockProgress",
        "tovana::pipeline::stage::Stage", "tovana::desktop::CanvasState",
        "tovana::desktop::TextState", "tovana::desktop::Frame", "tovana::desktop::TransformFrame",
        "tovana::app::project::ProjectInfo", "tovana::app::project::WebtoonInfo"}) {
    // Names the records that must be among those reached, so a record dropped from the answer or
    // the channels is caught here.
    EXPECT_TRUE(seen.count(path)) << path;
  }
  // The counts are declared as plain numbers.
  const auto* job = types_.find("tovana::app::processing::Job");
  for (const auto& f : job->fields) {
    // Every `kU64` field of `Job` must carry a type override.
    if (f.type.kind == DescKind::kU64) {
      EXPECT_TRUE(f.type_override) << f.name;
    }
  }
}

TEST(TypeScript, TheCheckedInBindingsMatchTheTable) {
  // Binary mode keeps line endings as they are, so the comparison with `typescript()` below is
  // byte for byte.
  std::ifstream in(std::string(TOVANA_SOURCE_DIR) + "/web/src/bindings.ts", std::ios::binary);
  ASSERT_TRUE(in) << "web/src/bindings.ts is missing";
  std::stringstream file;
  file << in.rdbuf();
  // A stale file: run the tovana_bindings tool (the command is at the top of the file).
  EXPECT_EQ(file.str(), typescript());

  std::size_t calls = 0;
  // Each search starts one past the last match, so every occurrence of `invoke("` is counted once.
  for (auto at = file.str().find("invoke(\""); at != std::string::npos;
       at = file.str().find("invoke(\"", at + 1)) {
    ++calls;
  }
  // The total count, together with the per-name search that follows (which includes the closing
  // quote, so one name is never matched as the prefix of another), ties the file's calls to the
  // table.
  EXPECT_EQ(calls, 96u);
  for (const auto& command : command_table()) {
    EXPECT_NE(file.str().find(fmt::format("invoke(\"{}\"", command.name)), std::string::npos)
        << command.name;
  }
  // The TypeScript method and its argument are camelCase, while the invoked command name stays
  // snake_case.
  EXPECT_NE(file.str().find("    setSourceLanguage: (sourceLanguage: string) =>\n"
                            "      invoke(\"set_source_language\", { sourceLanguage }) as "
                            "Promise<null>,\n"),
            std::string::npos);
  EXPECT_NE(file.str().find("export type TaskProgress = {\n"), std::string::npos);
}

TEST(TypeScript, DeclaresTheSubscribeRecordsFieldByField) {
  const std::string ts = typescript();
  for (const char* declaration : {
           "export type StartupState = {\n"
           "  jobs: Job[];\n"
           "  canvas: CanvasState;\n"
           "};\n",
           "export type Job = {\n"
           "  id: JobId;\n"
           "  state: JobState;\n"
           "  completed: number;\n"
           "  total: number;\n"
           "  page: EntityId | null;\n"
           "  stage: Stage | null;\n"
           "  model: string | null;\n"
           "  pages: EntityId[];\n"
           "  error: string | null;\n"
           "  blocked: EntityId[];\n"
           "  over: EntityId[];\n"
           "  failed: EntityId[];\n"
           "  changes: number;\n"
           "  notes: JobNote[];\n"
           "  blocks: BlockProgress | null;\n"
           "  follows: JobId | null;\n"
           "};\n",
           "export type JobId = string;\n",
           "export type JobState = \"running\" | \"finished\" | \"failed\" | \"stopped\";\n",
           "export type Stage = \"detection\" | \"ocr\" | \"translation\" | \"inpainting\";\n",
           "  revision: Revision | null;\n"
           "  generation: number;\n"
           "  size: [number, number];\n",
           "  /**\n"
           "   * The size the text was set at.\n"
           "   */\n"
           "  font_size: number;\n",
       }) {
    EXPECT_NE(ts.find(declaration), std::string::npos) << declaration;
  }
  // A type is declared after the types its fields name.
  EXPECT_LT(ts.find("export type Job = "), ts.find("export type StartupState = "));
  EXPECT_LT(ts.find("export type JobNote = "), ts.find("export type Job = "));
}

}  // namespace
}  // namespace tovana::app::bindings
