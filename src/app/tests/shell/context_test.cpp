/*
 * Checks the shell context that generate_context builds: the package's name, version and
 * description, the bundled resources, the exact list of granted commands, that each command is
 * granted to the window labelled "main" and to no other label, and that the entry page is among
 * the embedded assets.
 */
#include "app/shell/context.hpp"

#include <gtest/gtest.h>

namespace tovana::app {
namespace {

TEST(Context, DescribesTheProgramAndGrantsOnlyTheInterfacesPluginCalls) {
  Context context = generate_context();
  EXPECT_EQ(context.package.product_name, "Tovana");
  EXPECT_EQ(context.package.version, Semver::parse("1.0.21").value());
  EXPECT_EQ(context.package.description, "Manga translation tools");
  EXPECT_EQ(context.package.package_name, "tovana");
  ASSERT_EQ(context.bundle.resources.size(), 4u);
  EXPECT_EQ(context.bundle.resources[1],
            std::make_pair(std::string("models/detector-comic.onnx"),
                           std::string("models/detector-comic.onnx")));
  EXPECT_EQ(context.permissions.commands(),
            (std::vector<std::string>{"app.version", "opener.open_url",
                                      "opener.reveal_item_in_dir", "process.restart",
                                      "resources.close", "updater.check",
                                      "updater.download_and_install"}));
  // "other" stands for any window label but "main"; no command is granted to it.
  for (const auto& command : context.permissions.commands()) {
    EXPECT_TRUE(context.permissions.allows(command, "main"));
    EXPECT_FALSE(context.permissions.allows(command, "other"));
  }
  EXPECT_TRUE(context.assets.lookup("/index.html"));
}

}  // namespace
}  // namespace tovana::app
