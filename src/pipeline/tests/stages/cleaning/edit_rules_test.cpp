// The edit layer's ownership rules over the pipeline's own marks: the two that carry an origin
// are stamped by whichever edit writes them; the others are unmanaged, a user edit's alone.

#include "pipeline/run/blocked.hpp"
#include "pipeline/run/over.hpp"
#include "pipeline/run/script.hpp"
#include "pipeline/stages/cleaning/to_retouch.hpp"
#include "pipeline/stages/detection/segmented.hpp"
#include "pipeline/stages/detection/webtoon.hpp"
#include "pipeline/tests/scenes.hpp"
#include "scene/edit.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovana::pipeline {
namespace {

using scene::EntityId;
using scene::testing::eid;

// The generation that pipeline edits run as in these tests. Its origin is what a stamped mark
// should carry afterwards.
scene::Generation detection() {
  return scene::Generation{scene::ProducerId::create("dev.tovana.pipeline.detection").value(),
                           "tovana", std::nullopt};
}

std::string authorship(const std::string& detail) {
  return "component authorship conflict: " + detail;
}

// Success becomes "<ok>" and a failure becomes its message, so a single EXPECT_EQ checks both the
// outcome and the exact text.
template <class T>
std::string text_of(const T& result) {
  return result ? std::string("<ok>") : result.error().message();
}

class EditRules : public testing::SceneFixture {
 protected:
  // The page every test writes to is added before any snapshot is taken.
  EditRules() { scene_.page(page_); }
  // The snapshot with the edit's patch applied.
  scene::Snapshot finished(const scene::Snapshot& base, scene::Edit edit) {
    const scene::Patch patch = std::move(edit).finish().value();
    return base.preview(&patch).value();
  }
  const EntityId page_ = eid(1);
};

TEST_F(EditRules, MarksWithAnOriginTakeTheWritersStamp) {
  const scene::Snapshot base = snap();
  scene::Edit stage = base.edit_as(detection());
  // Whatever origin the value held is replaced by the edit's.
  ASSERT_TRUE(stage.set(page_, segmented::Segmented{scene::Origin::user(), "", "ab"}).has_value());
  const scene::Snapshot segmented = finished(base, std::move(stage));
  const auto mark = segmented.component<segmented::Segmented>(page_).value();
  ASSERT_TRUE(mark);
  // The detection edit replaced the user origin it was handed, and the other fields were kept.
  EXPECT_EQ(mark->origin, scene::Origin::generated(detection()));
  EXPECT_EQ(mark->image_hash, "ab");

  scene::Edit user = segmented.edit();
  ASSERT_TRUE(
      user.set(page_, to_retouch::ToRetouch{scene::Origin::generated(detection()), 1, 2, 3, 4})
          .has_value());
  const scene::Snapshot retouched = finished(segmented, std::move(user));
  // The user edit in turn replaced the generated origin it was handed with the user's.
  EXPECT_TRUE(retouched.component<to_retouch::ToRetouch>(page_).value()->origin.is_user());
}

TEST_F(EditRules, UnmanagedMarksAreTheUsersAlone) {
  const std::string write =
      authorship("pipeline cannot write unmanaged component dev.tovana.page.not-placed");
  const std::string remove =
      authorship("pipeline cannot remove unmanaged component dev.tovana.page.not-placed");
  const scene::Snapshot bare = snap();
  scene::Edit pipeline = bare.edit_as(detection());
  EXPECT_EQ(text_of(pipeline.set(page_, script::NotPlaced{{{"left over", false}}})), write);
  EXPECT_EQ(text_of(pipeline.set(page_, script::CheckOrder{3, 2})),
            authorship("pipeline cannot write unmanaged component dev.tovana.page.check-order"));
  EXPECT_EQ(text_of(pipeline.set(page_, blocked::ContentBlocked{"x", true})),
            authorship("pipeline cannot write unmanaged component dev.tovana.page.blocked"));
  EXPECT_EQ(text_of(pipeline.set_project(webtoon::Webtoon{})),
            authorship("pipeline cannot write unmanaged component dev.tovana.project.webtoon"));
  // Removing what is not there records nothing.
  ASSERT_TRUE(pipeline.remove<script::NotPlaced>(page_).has_value());
  // The pipeline edit may remove an unmanaged mark that is absent. Doing so records no operation.
  EXPECT_TRUE(pipeline.operations().empty());

  scene::Edit user = bare.edit();
  ASSERT_TRUE(user.set(page_, script::NotPlaced{{{"left over", false}}}).has_value());
  ASSERT_TRUE(user.set(page_, over::OverAllowance{0.2, "page"}).has_value());
  ASSERT_TRUE(user.set_project(webtoon::Webtoon{800, {}, {1200, 900}}).has_value());
  const scene::Snapshot marked = finished(bare, std::move(user));
  EXPECT_EQ(marked.component<script::NotPlaced>(page_).value()->lines.size(), 1u);
  EXPECT_EQ(webtoon::webtoon(marked)->heights, (std::vector<std::uint32_t>{1200, 900}));

  scene::Edit later = marked.edit_as(detection());
  // Once a user has written the mark, the pipeline's attempt to overwrite it is reported as a
  // removal, the same as an outright remove.
  EXPECT_EQ(text_of(later.set(page_, script::NotPlaced{})), remove);
  EXPECT_EQ(text_of(later.remove<script::NotPlaced>(page_)), remove);
  // Refused operations leave the edit with nothing recorded.
  EXPECT_TRUE(later.operations().empty());
  scene::Edit user_again = marked.edit();
  // Only the user's edit may remove the mark the user wrote.
  EXPECT_TRUE(user_again.remove<script::NotPlaced>(page_).has_value());
}

}  // namespace
}  // namespace tovana::pipeline
