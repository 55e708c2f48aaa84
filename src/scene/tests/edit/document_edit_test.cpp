// The edit helpers that add a page's lettering entities with their components and relations in
// one call, read back through the document views; and a project lettered this way that is
// committed, closed and opened again.

#include "edit_fixture.hpp"

#include "runtime/runtime.hpp"
#include "scene/session.hpp"
#include "scene/views.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace tovana::scene::document_edit_test {
namespace {

using namespace testing;

// "Text · en" with U+00B7 MIDDLE DOT spelled as its UTF-8 bytes.
const std::string kEnglishGroupName = "Text \xC2\xB7 en";

// Looks up the record under T's key in the edit's current state and returns nullopt only when the
// component is absent. Otherwise it decodes with a reference context that accepts every reference,
// so reference checks cannot mask the value. A failed lookup or decode throws through value() and
// fails the test instead of reading as absent.
template <Component T>
std::optional<T> read(const Edit& edit, const EntityId& id) {
  const ComponentRecord* record = edit.component(owner(id), component_key<T>()).value();
  if (record == nullptr) return std::nullopt;
  return codec::decode<T>(*record, ReferenceContext::accept_all()).value();
}

// The region test compares this list with a sorted key list, so it relies on the entity's
// components being iterated in key order.
std::vector<std::string> keys_of(const State& state, const EntityId& id) {
  std::vector<std::string> out;
  for (const auto& [key, record] : state.entity(id).value()->components)
    out.push_back(key.text());
  return out;
}

// The parent half of parent_and_position is dereferenced without a check, so use this only on
// entities known to have a parent, such as layers inside a group.
EntityId parent_of(const State& state, const EntityId& id) {
  return *state.parent_and_position(id).value().first;
}

class DocumentEditTest : public EditFixture {};

TEST_F(DocumentEditTest, AFirstLayerCreatesTheLanguageGroupLastOnThePage) {
  const Snapshot base = one_page();
  Edit edit = base.edit();
  const EntityId content = edit.add_text_content(page_, Position::Last{}).value();
  const EntityId layer =
      edit.add_text_layer(page_, lang("en"), Position::Last{}, content, TextLayout{}).value();
  // add_text_layer returns only the layer, so the group it made or reused is found as the layer's
  // parent.
  const EntityId group = parent_of(edit.state(), layer);

  // first_ and second_ come from one_page, and content was added last. The group is made during
  // add_text_layer and lands after content, so the page now ends with the group and the layer sits
  // inside it.
  EXPECT_EQ(edit.state().child_ids(page_).value(),
            (std::vector<EntityId>{first_, second_, content, group}));
  // A plain edit names the group with the user origin.
  EXPECT_EQ(read<Group>(edit, group), (Group{Origin::user(), kEnglishGroupName}));
  EXPECT_EQ(read<Visibility>(edit, group), shown(1.0F));
  EXPECT_EQ(read<TextGroup>(edit, group), TextGroup{lang("en")});
  EXPECT_EQ(read<TextContent>(edit, content), TextContent{});

  // A second layer in the same language joins the existing group. Position::First applies inside
  // the group, which is why layers[0] below is second_layer.
  const EntityId second_content = edit.add_text_content(page_, Position::Last{}).value();
  const EntityId second_layer =
      edit.add_text_layer(page_, lang("en"), Position::First{}, second_content, TextLayout{})
          .value();
  EXPECT_EQ(parent_of(edit.state(), second_layer), group);

  const Snapshot done = finished(std::move(edit));
  // text_group yields a result that holds an optional: the first value() unwraps the result and
  // the second unwraps the group.
  const GroupRef en = done.page(page_).value().text_group(lang("en")).value().value();
  EXPECT_EQ(en.id(), group);
  const std::vector<TextLayerRef> layers = en.text_layers().value();
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(layers[0].id(), second_layer);
  EXPECT_EQ(layers[1].id(), layer);
  EXPECT_EQ(layers[1].content().value().id(), content);
  // A language with no group is a successful empty answer, not an error.
  EXPECT_EQ(done.page(page_).value().text_group(lang("ja")).value(), std::nullopt);
}

TEST_F(DocumentEditTest, APipelineLayerStampsItsGenerationOnEverythingItMakes) {
  const Snapshot base = one_page();
  // Under edit_as(kOcr), every component the helpers make is stamped Origin::generated(kOcr). This
  // includes the group's Visibility and EntityOrigin, which the caller never passes in.
  Edit edit = base.edit_as(kOcr);
  const EntityId content = edit.add_text_content(page_, Position::Last{}).value();
  const EntityId layer =
      edit.add_text_layer(page_, lang("en"), Position::Last{}, content, TextLayout{}).value();
  const EntityId group = parent_of(edit.state(), layer);
  const Origin stage = Origin::generated(kOcr);
  EXPECT_EQ(read<TextContent>(edit, content)->origin, stage);
  EXPECT_EQ(read<TextLayout>(edit, layer)->origin, stage);
  EXPECT_EQ(read<Group>(edit, group)->origin, stage);
  EXPECT_EQ(read<Visibility>(edit, group), shown(1.0F, stage));
  EXPECT_EQ(read<EntityOrigin>(edit, group)->origin, stage);
  finished(std::move(edit));
}

TEST_F(DocumentEditTest, AnExistingGroupIsHandedToTheUserOnlyByAUserEdit) {
  const Snapshot base = one_page();
  Edit stage = base.edit_as(kOcr);
  const EntityId content = stage.add_text_content(page_, Position::Last{}).value();
  const EntityId layer =
      stage.add_text_layer(page_, lang("en"), Position::Last{}, content, TextLayout{}).value();
  const EntityId group = parent_of(stage.state(), layer);
  const Snapshot generated = finished(std::move(stage));

  // A second edit by the same producer that adds to the group leaves the group's EntityOrigin
  // generated.
  Edit again = generated.edit_as(kOcr);
  const EntityId more = again.add_text_content(page_, Position::Last{}).value();
  again.add_text_layer(page_, lang("en"), Position::Last{}, more, TextLayout{}).value();
  EXPECT_EQ(read<EntityOrigin>(again, group)->origin, Origin::generated(kOcr));

  // Starting again from the same generated snapshot, a plain user edit that adds a layer to the
  // group turns the group's EntityOrigin to the user.
  Edit user = generated.edit();
  const EntityId mine = user.add_text_content(page_, Position::Last{}).value();
  user.add_text_layer(page_, lang("en"), Position::Last{}, mine, TextLayout{}).value();
  EXPECT_TRUE(read<EntityOrigin>(user, group)->origin.is_user());
  finished(std::move(user));
}

TEST_F(DocumentEditTest, AddTextLayerFailures) {
  const Snapshot base = one_page();
  Edit edit = base.edit();
  const EntityId content = edit.add_text_content(page_, Position::Last{}).value();
  // first_ is an entity under the page, not a page, so the helper reports it as not found.
  EXPECT_EQ(
      error_of(edit.add_text_layer(first_, lang("en"), Position::Last{}, content, TextLayout{})),
      not_found(first_));

  // A target that is not a text content fails at the relation, after group and layer were made.
  const std::size_t children = edit.state().child_ids(page_).value().size();
  EXPECT_EQ(
      error_of(edit.add_text_layer(page_, lang("en"), Position::Last{}, second_, TextLayout{})),
      invalid("relation dev.tovana.relation.presents has incompatible endpoints"));
  // The count was taken after content was added. The failed call still leaves one new child on the
  // page, the group, because the layer lives inside that group and not on the page.
  EXPECT_EQ(edit.state().child_ids(page_).value().size(), children + 1);
}

TEST_F(DocumentEditTest, TwoGroupsForTheLanguageAreRefusedWithoutNamingThePage) {
  Scene scene;
  const EntityId page = eid(1), content = eid(4);
  scene.page(page);
  // Scene builds the state directly, so two groups for "en" (eid 2 and 3) can exist, which the
  // edit helpers would not create.
  for (std::uint32_t n : {2u, 3u}) {
    scene.add(page, eid(n),
              list({{EntityOrigin::kKey, origin()},
                    {Group::kKey, group()},
                    {TextGroup::kKey, text_group("en")}}));
  }
  scene.add(page, content,
            list({{EntityOrigin::kKey, origin()}, {TextContent::kKey, text_content()}}));
  const Snapshot base = snapshot(scene.state);
  Edit edit = base.edit();
  EXPECT_EQ(
      error_of(edit.add_text_layer(page, lang("en"), Position::Last{}, content, TextLayout{})),
      invalid("page contains multiple text groups for en"));
  // Unlike the relation failure above, this refusal comes before any write, so the edit holds no
  // operations.
  EXPECT_TRUE(edit.operations().empty());
  // The snapshot view reports the same conflict but prefixes the page id, while the edit's message
  // leaves it out.
  EXPECT_EQ(error_of(base.page(page).value().text_group(lang("en"))),
            invalid("page " + page.to_string() + " contains multiple text groups for en"));
}

TEST_F(DocumentEditTest, AnAnalysisRegionCarriesItsGeometryAndItsKind) {
  const Snapshot base = one_page();
  Edit edit = base.edit_as(kDetection);
  const Geometry box = Geometry::rectangle(10, 20, 30, 40);
  const EntityId text =
      edit.add_analysis_region(page_, Position::Last{}, box, "speech", RegionForm::Text).value();
  const EntityId mask =
      edit.add_analysis_region(first_, Position::First{}, box, std::nullopt, RegionForm::Mask)
          .value();

  std::vector<std::string> sorted{std::string(Geometry::kKey), std::string(Region::kKey),
                                  std::string(EntityOrigin::kKey)};
  std::sort(sorted.begin(), sorted.end());
  // Each form gets exactly three components, Geometry, Region and EntityOrigin, whether or not a
  // label is given.
  EXPECT_EQ(keys_of(edit.state(), text), sorted);
  EXPECT_EQ(keys_of(edit.state(), mask), sorted);
  const Origin stage = Origin::generated(kDetection);
  // The form picks the built-in kind (Text to kText, Mask to kMask), the label is kept as given,
  // and the detection stage origin is stamped on.
  EXPECT_EQ(read<Region>(edit, text),
            (Region{stage, RegionKind::builtin(RegionKind::kText), "speech"}));
  EXPECT_EQ(read<Region>(edit, mask),
            (Region{stage, RegionKind::builtin(RegionKind::kMask), std::nullopt}));
  EXPECT_EQ(read<Geometry>(edit, mask)->points, box.points);
  EXPECT_EQ(read<Geometry>(edit, mask)->origin, stage);

  const Snapshot done = finished(std::move(edit));
  EXPECT_EQ(done.analysis_region(text).value().geometry().value().points, box.points);
}

// ---- Through the scene session ----

TEST(DocumentEditSessionTest, ALetteredPageCommitsAndOpensAgain) {
  storage::testing::TempDir dir;
  const std::filesystem::path folder = dir.path() / "project";
  runtime::Runtime rt(runtime::RuntimeOptions::small());
  // These ids are declared outside the block so they are still readable after the session closes;
  // the values from create() are overwritten with the ids the edit returns.
  EntityId page = EntityId::create(), layer = EntityId::create(), content = EntityId::create();
  {
    // The session and every snapshot of it live only in this block, so the project is closed
    // before it is opened again below.
    Session session = rt.block_on(Session::create(folder)).value();
    Edit edit = session.snapshot().edit();
    page = edit.add_page(page_value(), Position::Last{}).value();
    content = edit.add_text_content(page, Position::Last{}).value();
    const EntityId region =
        edit.add_analysis_region(page, Position::Last{}, Geometry::rectangle(0, 0, 50, 50),
                                 std::nullopt, RegionForm::Text)
            .value();
    layer = edit.add_text_layer(page, lang("en"), Position::Last{}, content, TextLayout{}).value();
    // The fits-to relation from layer to region is what automatic_target follows after reopening;
    // the 0,0,50,50 rectangle gives the 4 points checked there.
    edit.add_relation(semantics::kFitsTo.kind(), layer, region).value();
    ASSERT_TRUE(edit.set(layer, Translation{{"Hello", Origin::user()}, lang("en")}).has_value());
    ASSERT_TRUE(edit.set_project(Project{lang("ja"), {lang("en")}}).has_value());
    Patch patch = std::move(edit).finish().value();
    auto committed = rt.block_on(session.commit(std::move(patch)));
    ASSERT_TRUE(committed.has_value()) << committed.error().message();

    // The translation stage replaces the user's words on its own pipeline edit.
    Edit stage = session.snapshot().edit_as(kOcr);
    // The pipeline edit records the committed translation as an observation before overwriting it.
    ASSERT_TRUE(stage.observe<Translation>(layer).has_value());
    // The origin passed here is the user's, yet after reopening the stored translation carries
    // Origin::generated(kOcr), so the pipeline edit's stamp wins.
    ASSERT_TRUE(stage.replace(layer, Translation{{"Hi", Origin::user()}, lang("en")}).has_value());
    auto replaced = rt.block_on(session.commit(std::move(stage).finish().value()));
    ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
  }
  auto reopened = rt.block_on(Session::open(folder));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  const Snapshot s = reopened->snapshot();
  // Two commits on a freshly created project leave it at revision 2.
  EXPECT_EQ(s.revision().value(), 2u);
  const TextLayerRef text = s.text_layer(layer).value();
  EXPECT_EQ(text.translation().value(), (Translation{{"Hi", Origin::generated(kOcr)}, lang("en")}));
  EXPECT_EQ(text.content().value().id(), content);
  EXPECT_EQ(text.automatic_target().value()->geometry().value().points.size(), 4u);
  EXPECT_EQ(s.project_component<Project>().value(), (Project{lang("ja"), {lang("en")}}));
  // The single English layer produced exactly one text group on the page.
  EXPECT_EQ(s.page(page).value().text_groups().value().size(), 1u);
}

}  // namespace
}  // namespace tovana::scene::document_edit_test
