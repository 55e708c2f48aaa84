// What a stage reads off its input alone.

#include "pipeline/run/stage_input.hpp"
#include "pipeline/tests/scenes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace tovana::pipeline::stages {
namespace {

using scene::EntityId;
using testing::eid;

class StageInputTest : public testing::SceneFixture {
 protected:
  // Registers page_ as a page of the scene before any test body, so every snapshot taken with
  // snap() holds it.
  StageInputTest() { scene_.page(page_); }

  EntityId page_ = eid(1);
};

TEST_F(StageInputTest, APageIsAScriptPageWhenTheScriptsMapHasItAsAKey) {
  using Entries = script::ScriptRun::PageEntries;
  const EntityId other = eid(2);
  struct Case {
    const char* name;
    std::optional<script::ScriptRun> run;
    bool expected;
  };
  // Only a run whose page map has page_ as a key counts. No run, a null map, or a map keyed only
  // by another page all give false.
  const Case cases[] = {
      {"no script", std::nullopt, false},
      {"no page map", script::ScriptRun("s.txt", "d", nullptr), false},
      {"another page only",
       script::ScriptRun("s.txt", "d", std::make_shared<const Entries>(Entries{{other, {}}})),
       false},
      // A key without lines still makes translation run and place nothing.
      {"the page without lines",
       script::ScriptRun("s.txt", "d", std::make_shared<const Entries>(Entries{{page_, {}}})),
       true},
  };
  for (const Case& c : cases) {
    StageInput input(snap(), page_, std::make_shared<images::ImageCache>(), "en");
    // with_script is called on an rvalue, so its result is assigned back to input before
    // script_page reads it.
    input = std::move(input).with_script(c.run);
    EXPECT_EQ(script_page(input), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tovana::pipeline::stages
