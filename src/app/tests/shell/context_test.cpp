#include "app/shell/context.hpp"

#include <gtest/gtest.h>

namespace tovana::app {
namespace {

TEST(Context, DescribesTheProgramAndGrantsOnlyTheInterfacesPluginCalls) {
  Context context = generate_context();
  EXPECT_EQ(context.package.product_name, "Tovana");
  EXPECT_EQ(context.package.version, (SemanticVersion{1, 0, 21, "", ""}));
  EXPECT_EQ(context.package.description, "Manga translation tools");
  EXPECT_EQ(context.package.package_name, "tovana");
  ASSERT_EQ(context.bundle.resources.size(), 4u);
  EXPECT_EQ(context.bundle.resources[1],
            std::make_pair(std::string("models/detector-comic.onnx"),
                           std::string("models/detector-comic.onnx")));
  EXPECT_EQ(context.permissions.commands(),
            (std::vector<std::string>{"app.version", "opener.open_url",
                                      "opener.reveal_item_in_dir", "process.restart",
                                      "updater.check", "updater.download_and_install"}));
  for (const auto& command : context.permissions.commands()) {
    EXPECT_TRUE(context.permissions.allows(command, "main"));
    EXPECT_FALSE(context.permissions.allows(command, "other"));
  }
  EXPECT_TRUE(context.assets.lookup("/index.html"));
}

TEST(SemanticVersion, Parses) {
  struct Case {
    const char* text;
    std::optional<SemanticVersion> version;
  };
  const Case cases[] = {
      {"1.0.21", SemanticVersion{1, 0, 21, "", ""}},
      {"2.10.0-beta.1+build.5", SemanticVersion{2, 10, 0, "beta.1", "build.5"}},
      {"1.0.0-0a.x-y", SemanticVersion{1, 0, 0, "0a.x-y", ""}},
      {"1.0", std::nullopt},
      {"1.0.21.1", std::nullopt},
      {"01.0.0", std::nullopt},
      {"1.0.0-01", std::nullopt},
      {"1.0.0-", std::nullopt},
      {"1.0.0+a..b", std::nullopt},
      {"v1.0.0", std::nullopt},
      {"1.-1.0", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_semantic_version(c.text), c.version) << c.text;
}

}  // namespace
}  // namespace tovana::app
