/*
 * Checks the exported command description and the checked-in TypeScript bindings against the
 * command table. The fixture exports the description into a fresh TypeCollection for each test.
 * The tests compare command names, arguments and result types, the entered types with their docs,
 * and finally the generated TypeScript text byte for byte.
 */
#include "app/bindings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <set>
#include <sstream>

namespace tovana::app::bindings {
namespace {

class Description : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so types_ exists before export_description fills it
  // while building commands_.
  Description() : commands_(export_description(types_)) {}
  TypeCollection types_;
  std::vector<CommandDescription> commands_;
};

TEST_F(Description, ListsTheCommandsOfTheTableInOrderWithTheirArguments) {
  const auto& table = command_table();
  ASSERT_EQ(commands_.size(), 96u);
  // No described argument may carry any of these names.
  const std::set<std::string> context_names{
      "account", "project", "desktop", "canvas_channel", "job_channel", "processing",
      "pending", "library", "current", "handle",         "window"};
  for (std::size_t i = 0; i < commands_.size(); ++i) {
    const auto& d = commands_[i];
    EXPECT_EQ(d.name, table[i].name);
    ASSERT_EQ(d.args.size(), table[i].args.size()) << d.name;
    for (std::size_t a = 0; a < d.args.size(); ++a) {
      EXPECT_EQ(d.args[a].first, table[i].args[a].name);
      EXPECT_FALSE(context_names.count(d.args[a].first)) << d.name;
    }
    EXPECT_FALSE(d.deprecated);
    // report_timing is the only command that is neither async nor has a result. Every other result
    // is a tl::expected whose second argument is the application's Error.
    bool timing = d.name == "report_timing";
    EXPECT_EQ(d.is_async, !timing) << d.name;
    EXPECT_EQ(d.result.has_value(), !timing) << d.name;
    if (d.result) {
      ASSERT_EQ(d.result->path, "tl::expected");
      EXPECT_EQ(d.result->args[1], TypeDesc(DescKind::kNamed, "tovana::app::Error"));
    }
  }
  // These three commands must be present, and each must have an empty doc.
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
    // insert reports false for a repeated path, so a type entered twice fails with its path.
    EXPECT_TRUE(paths.insert(path).second) << path;
    EXPECT_EQ(path, t.module_path + "::" + t.name);
  }
  // EntityId is reached by dozens of commands, once in the collection.
  const auto* id = types_.find("tovana::scene::EntityId");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->shape, Shape::kWrapper);
  EXPECT_TRUE(types_.find("tovana::storage::Revision"));
  EXPECT_TRUE(types_.find("tovana::app::processing::JobId"));
  EXPECT_EQ(types_.find("tovana::app::lifecycle::PageImportSource")->doc,
            " Where a volume comes from: a file dialog, a folder dialog, or files and\n"
            " folders dropped on the window.");
  // A generic type is entered once under its bare path with its parameter names, not once per
  // instantiation.
  const auto* list = types_.find("std::vector");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->generics, std::vector<std::string>{"T"});
  EXPECT_EQ(types_.find("tl::expected")->generics, (std::vector<std::string>{"T", "E"}));
  EXPECT_EQ(types_.find("tovana::app::Channel")->generics, std::vector<std::string>{"TSend"});
}

TEST_F(Description, TheErrorIsTextAndTaskProgressCarriesItsDocs) {
  const auto* error = types_.find("tovana::app::Error");
  ASSERT_TRUE(error);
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
  // Only fields 1 and 2 are checked for type overrides, and only the docs of fields 0, 2 and 3.
  EXPECT_TRUE(progress->fields[1].type_override);
  EXPECT_TRUE(progress->fields[2].type_override);
  EXPECT_EQ(progress->fields[2].doc, " Pages known so far; 0 while unknown.");
  EXPECT_EQ(progress->fields[3].doc, " Every page is done; the file is being written.");
}

TEST(TypeScript, TheCheckedInBindingsMatchTheTable) {
  // Binary mode keeps line endings as they are, so the comparison with typescript() is byte for
  // byte.
  std::ifstream in(std::string(TOVANA_SOURCE_DIR) + "/web/src/bindings.ts", std::ios::binary);
  ASSERT_TRUE(in) << "web/src/bindings.ts is missing";
  std::stringstream file;
  file << in.rdbuf();
  // A stale file: run the tovana_bindings tool (the command is at the top of the file).
  EXPECT_EQ(file.str(), typescript());

  std::size_t calls = 0;
  // Each search starts one past the last match, so every occurrence of invoke(" is counted. The
  // count must equal the 96 commands, with no extra or missing call.
  for (auto at = file.str().find("invoke(\""); at != std::string::npos;
       at = file.str().find("invoke(\"", at + 1)) {
    ++calls;
  }
  EXPECT_EQ(calls, 96u);
  for (const auto& command : command_table()) {
    EXPECT_NE(file.str().find(fmt::format("invoke(\"{}\"", command.name)), std::string::npos)
        << command.name;
  }
  // This pins one exact rendering: the argument and function names are camelCase, while the invoke
  // string keeps the snake_case command name.
  EXPECT_NE(file.str().find("    setSourceLanguage: (sourceLanguage: string) =>\n"
                            "      invoke(\"set_source_language\", { sourceLanguage }) as "
                            "Promise<null>,\n"),
            std::string::npos);
  EXPECT_NE(file.str().find("export type TaskProgress = {\n"), std::string::npos);
}

}  // namespace
}  // namespace tovana::app::bindings
