// The document views over a snapshot: making a view checks its marker, and the accessors follow
// the built-in relations and the page's text groups.

#include "../snapshot/fixture.hpp"

#include "scene/views.hpp"

#include <string>
#include <vector>

namespace tovana::scene {
namespace {

using namespace testing;

// Builds the full expected text for an entity without the required marker: the "invalid project: "
// prefix, then "entity <id> is not <kind>". Tests compare whole strings, so kind must match the
// accessor's wording exactly, e.g. "text layout" for text_layer or "group" for group.
std::string not_a(const EntityId& id, const std::string& kind) {
  return invalid("entity " + id.to_string() + " is not " + kind);
}

// Keeps the input order, so comparing against a vector literal checks both which views an accessor
// returned and the order they came in.
template <class View>
std::vector<EntityId> ids_of(const std::vector<View>& views) {
  std::vector<EntityId> out;
  for (const View& v : views)
    out.push_back(v.id());
  return out;
}

// Builds one page holding a text group, a text layer under that group, a text content, two regions
// and a plain entity. No relations are set up here: each test adds its own relations or entities
// to scene_ and then takes a snapshot of the edited state.
class ViewsTest : public SnapshotFixture {
 protected:
  ViewsTest() {
    scene_.page(page_);
    // en_ has both Group and a TextGroup tagged "en", so it reads as a group and as one of the
    // page's text groups; layer_ is its child.
    scene_.add(page_, en_,
               list({{EntityOrigin::kKey, origin()},
                     {Group::kKey, group()},
                     {TextGroup::kKey, text_group("en")}}));
    // layer_ has TextLayout, the text layer marker, and a Translation but no typography component,
    // which is why typography() later reads as nullopt.
    scene_.add(en_, layer_,
               list({{EntityOrigin::kKey, origin()},
                     {TextLayout::kKey, text_layout()},
                     {Translation::kKey, translation()}}));
    // content_ sits directly under the page, not under the layer; the layer reaches it only
    // through a presents relation that a test adds.
    scene_.add(page_, content_,
               list({{EntityOrigin::kKey, origin()},
                     {TextContent::kKey, text_content()},
                     {SourceText::kKey, source_text()},
                     {TextRole::kKey, text_role()}}));
    // Both regions use the same components and differ only in RegionKind, the difference that
    // automatic_target relies on.
    scene_.add(page_, text_region_, region_components(RegionKind::kText));
    scene_.add(page_, bubble_, region_components(RegionKind::kBubble));
    // plain_ carries none of the markers and serves as the wrong-kind entity throughout.
    scene_.add(page_, plain_, plain());
  }

  static ComponentList region_components(std::string_view kind) {
    return list({{EntityOrigin::kKey, origin()},
                 {Region::kKey, region(kind)},
                 {Geometry::kKey, geometry()}});
  }

  Scene scene_;
  // Tests add entities with higher numbers (8, 10 to 13, 20 to 23, 30) so they never collide with
  // these.
  const EntityId page_ = eid(1), en_ = eid(2), layer_ = eid(3), content_ = eid(4),
                 text_region_ = eid(5), bubble_ = eid(6), plain_ = eid(7);
};

// Each accessor gives a view only when the entity carries that view's marker component. An entity
// of the wrong kind yields Invalid, naming both the entity and the missing kind. An id absent from
// the scene, like eid(99), yields not_found instead of the "is not" text.
TEST_F(ViewsTest, MakingAViewChecksItsMarker) {
  const Snapshot s = snapshot(scene_.state);
  EXPECT_EQ(s.text_layer(layer_).value().id(), layer_);
  EXPECT_EQ(s.text_content(content_).value().id(), content_);
  EXPECT_EQ(s.analysis_region(bubble_).value().id(), bubble_);
  EXPECT_EQ(s.group(en_).value().id(), en_);

  EXPECT_EQ(text_of(s.text_layer(plain_)), not_a(plain_, "text layout"));
  EXPECT_EQ(text_of(s.text_content(layer_)), not_a(layer_, "text content"));
  EXPECT_EQ(text_of(s.analysis_region(content_)), not_a(content_, "analysis region"));
  EXPECT_EQ(text_of(s.group(layer_)), not_a(layer_, "group"));
  EXPECT_EQ(text_of(s.text_layer(eid(99))), not_found(eid(99)));
}

// Puts a TextLayout record on plain_ whose bytes do not decode as a TextLayout. The view must
// still fail, but with a decode error rather than the "is not text layout" text, so a present but
// unreadable marker is told apart from a missing one.
TEST_F(ViewsTest, AMarkerThatDoesNotDecodeFailsTheView) {
  ASSERT_TRUE(scene_.state
                  .set_entity_component(plain_, key(TextLayout::kKey),
                                        ComponentRecord::create(1, {9}).value())
                  .has_value());
  const Snapshot s = snapshot(scene_.state);
  const std::string error = text_of(s.text_layer(plain_));
  EXPECT_NE(error, kOk);
  EXPECT_EQ(error.find("is not text layout"), std::string::npos) << error;
}

// With no relations, the optional lookups (typography, fit_target, automatic_target) give nullopt,
// but content() is required and fails with "has no content".
TEST_F(ViewsTest, LayerReadsItsComponentsAndContent) {
  const Snapshot s = snapshot(scene_.state);
  const TextLayerRef layer = s.text_layer(layer_).value();
  EXPECT_EQ(layer.translation().value()->text.value, "hola");
  EXPECT_EQ(layer.typography().value(), std::nullopt);
  EXPECT_EQ(text_of(layer.content()),
            invalid("text layer " + layer_.to_string() + " has no content"));
  EXPECT_EQ(layer.fit_target().value(), std::nullopt);
  EXPECT_EQ(layer.automatic_target().value(), std::nullopt);

  // A presents relation from layer_ to content_ makes content() resolve. The content then reads
  // its own source text and role; source_region stays nullopt because there is no recognized-from
  // relation yet.
  scene_.relate(rid(1), relation(semantics::kPresents.name, layer_, content_));
  const Snapshot with_content = snapshot(scene_.state);
  const TextContentRef content = with_content.text_layer(layer_).value().content().value();
  EXPECT_EQ(content.id(), content_);
  EXPECT_EQ(content.source().value()->text.value, "hello");
  EXPECT_EQ(content.role().value()->role, "dev.tovana.text.speech");
  EXPECT_EQ(content.source_region().value(), std::nullopt);
}

// A relation target must carry the marker of the view it resolves to. The error names the target
// (plain_), not the entity that holds the relation.
TEST_F(ViewsTest, ARelationTargetWithoutTheExpectedMarkerFails) {
  scene_.relate(rid(1), relation(semantics::kPresents.name, layer_, plain_));
  scene_.relate(rid(2), relation(semantics::kRecognizedFrom.name, content_, plain_));
  const Snapshot s = snapshot(scene_.state);
  EXPECT_EQ(text_of(s.text_layer(layer_).value().content()), not_a(plain_, "text content"));
  EXPECT_EQ(text_of(s.text_content(content_).value().source_region()),
            not_a(plain_, "analysis region"));
}

// With only fits-to, automatic_target falls back to the fit target. A flows-in to bubble_ takes
// precedence while fit_target is unchanged. A second flows-in makes automatic_target fail, naming
// the relation kind's full name.
TEST_F(ViewsTest, AutomaticTargetPrefersTheBubbleAndFallsBackToTheFit) {
  scene_.relate(rid(1), relation(semantics::kFitsTo.name, layer_, text_region_));
  const Snapshot fit_only = snapshot(scene_.state);
  const TextLayerRef only = fit_only.text_layer(layer_).value();
  EXPECT_EQ(only.fit_target().value()->id(), text_region_);
  EXPECT_EQ(only.automatic_target().value()->id(), text_region_);

  scene_.relate(rid(2), relation(semantics::kFlowsIn.name, layer_, bubble_));
  const Snapshot both = snapshot(scene_.state);
  const TextLayerRef layer = both.text_layer(layer_).value();
  EXPECT_EQ(layer.fit_target().value()->id(), text_region_);
  EXPECT_EQ(layer.automatic_target().value()->id(), bubble_);

  scene_.relate(rid(3), relation(semantics::kFlowsIn.name, layer_, text_region_));
  const Snapshot two = snapshot(scene_.state);
  EXPECT_EQ(text_of(two.text_layer(layer_).value().automatic_target()),
            invalid("entity " + layer_.to_string() +
                    " has multiple dev.tovana.relation.flows-in relations"));
}

// The geometry read back must equal rectangle(1, 2, 30, 40), so the fixture's geometry() has to
// produce that shape. A mask region without Geometry is still an analysis region, but geometry()
// then fails with not_a(bare, "geometry").
TEST_F(ViewsTest, ContentSourceRegionAndRegionGeometry) {
  scene_.relate(rid(1), relation(semantics::kRecognizedFrom.name, content_, text_region_));
  const EntityId bare = eid(8);
  scene_.add(page_, bare,
             list({{EntityOrigin::kKey, origin()}, {Region::kKey, region(RegionKind::kMask)}}));
  const Snapshot s = snapshot(scene_.state);
  const AnalysisRegionRef region = s.text_content(content_).value().source_region().value().value();
  EXPECT_EQ(region.id(), text_region_);
  EXPECT_EQ(region.geometry().value().points, Geometry::rectangle(1, 2, 30, 40).points);
  EXPECT_EQ(text_of(s.analysis_region(bare).value().geometry()), not_a(bare, "geometry"));
}

// text_layers lists a text group's children in the order they were added (layer_, then second),
// and a text group with no children gives an empty list. A group without TextGroup has no
// language, and its text_layers fails because it is not a page text group.
TEST_F(ViewsTest, GroupLanguageAndTextLayers) {
  const EntityId second = eid(10), plain_group = eid(11), empty_group = eid(12);
  scene_.add(en_, second,
             list({{EntityOrigin::kKey, origin()}, {TextLayout::kKey, text_layout()}}));
  scene_.add(page_, plain_group, list({{EntityOrigin::kKey, origin()}, {Group::kKey, group()}}));
  scene_.add(page_, empty_group,
             list({{EntityOrigin::kKey, origin()},
                   {Group::kKey, group()},
                   {TextGroup::kKey, text_group("ja")}}));
  Snapshot s = snapshot(scene_.state);

  const GroupRef en = s.group(en_).value();
  EXPECT_EQ(en.language().value()->text(), "en");
  EXPECT_EQ(ids_of(en.text_layers().value()), (std::vector<EntityId>{layer_, second}));
  EXPECT_TRUE(s.group(empty_group).value().text_layers().value().empty());

  const GroupRef plain_ref = s.group(plain_group).value();
  EXPECT_EQ(plain_ref.language().value(), std::nullopt);
  EXPECT_EQ(text_of(plain_ref.text_layers()),
            invalid("group " + plain_group.to_string() + " is not a page text group"));

  // A child without TextLayout fails the whole listing rather than being skipped; s is reassigned
  // because the earlier snapshot predates stray.
  const EntityId stray = eid(13);
  scene_.add(en_, stray, plain());
  s = snapshot(scene_.state);
  EXPECT_EQ(text_of(s.group(en_).value().text_layers()), not_a(stray, "text layout"));
}

// text_groups takes only direct children of the page that carry TextGroup, in insertion order, so
// nested is left out. Lookup compares tags exactly: "en" and "EN" are different groups, and "fr"
// gives nullopt. A second direct "en" group makes the "en" lookup fail.
TEST_F(ViewsTest, PageTextGroupsAreDirectChildrenMatchedByExactTag) {
  const EntityId upper = eid(20), nested = eid(21), ja = eid(22);
  scene_.add(page_, upper,
             list({{EntityOrigin::kKey, origin()},
                   {Group::kKey, group()},
                   {TextGroup::kKey, text_group("EN")}}));
  // Deeper in the tree a TextGroup is not a page text group.
  scene_.add(upper, nested,
             list({{EntityOrigin::kKey, origin()},
                   {Group::kKey, group()},
                   {TextGroup::kKey, text_group("en")}}));
  scene_.add(page_, ja,
             list({{EntityOrigin::kKey, origin()},
                   {Group::kKey, group()},
                   {TextGroup::kKey, text_group("ja")}}));
  Snapshot s = snapshot(scene_.state);
  const PageRef page = s.page(page_).value();
  EXPECT_EQ(ids_of(page.text_groups().value()), (std::vector<EntityId>{en_, upper, ja}));
  EXPECT_EQ(page.text_group(lang("en")).value()->id(), en_);
  EXPECT_EQ(page.text_group(lang("EN")).value()->id(), upper);
  EXPECT_EQ(page.text_group(lang("fr")).value(), std::nullopt);

  const EntityId second_en = eid(23);
  scene_.add(page_, second_en,
             list({{EntityOrigin::kKey, origin()},
                   {Group::kKey, group()},
                   {TextGroup::kKey, text_group("en")}}));
  s = snapshot(scene_.state);
  EXPECT_EQ(text_of(s.page(page_).value().text_group(lang("en"))),
            invalid("page " + page_.to_string() + " contains multiple text groups for en"));
}

// A TextGroup without Group fails both the listing and the lookup, even a lookup for its own tag
// "de".
TEST_F(ViewsTest, ATextGroupWithoutGroupComponentFailsTheListing) {
  const EntityId bare = eid(30);
  scene_.add(page_, bare,
             list({{EntityOrigin::kKey, origin()}, {TextGroup::kKey, text_group("de")}}));
  const Snapshot s = snapshot(scene_.state);
  EXPECT_EQ(text_of(s.page(page_).value().text_groups()), not_a(bare, "group"));
  EXPECT_EQ(text_of(s.page(page_).value().text_group(lang("de"))), not_a(bare, "group"));
}

}  // namespace
}  // namespace tovana::scene
