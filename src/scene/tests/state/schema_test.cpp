// The schema rules, each message from a minimal scene, and the endpoint rules of the built-in
// relation kinds.

#include "fixtures.hpp"

#include "scene/schema.hpp"

#include <algorithm>
#include <functional>

namespace tovana::scene::schema_test {
namespace {

using namespace testing;

// Two pages, so a case can place the same language on both; E, TG, TG2 and GR are placed by each
// case.
const EntityId P = eid(1), P2 = eid(2);
const EntityId E = eid(10), TG = eid(11), TG2 = eid(12), GR = eid(13);

// Starts from plain(), so every entity made here also carries the entity origin component.
ComponentList with(std::initializer_list<std::pair<std::string_view, ComponentRecord>> pairs) {
  ComponentList out = plain();
  for (const auto& [k, r] : pairs)
    out.put(key(k), r);
  return out;
}

ComponentList text_group_components(std::string_view tag) {
  // A text group needs the group component as well, as the "text group without group" case shows.
  return with({{Group::kKey, group()}, {TextGroup::kKey, text_group(tag)}});
}

TEST(Schema, ComponentMask) {
  EXPECT_EQ(schema::component_mask("dev.tovana.project"), 0x1u);
  EXPECT_EQ(schema::component_mask("dev.tovana.layer.text"), 0x200u);
  EXPECT_EQ(schema::component_mask("dev.tovana.analysis.region"), 0x4000u);
  EXPECT_EQ(schema::component_mask("dev.tovana.entity.origin"), 0x20000u);
  EXPECT_EQ(schema::component_mask("dev.tovana.pipeline.mask"), 0u);
  EXPECT_EQ(schema::component_mask("dev.tovana.page.extra"), 0u);
}

TEST(Schema, ComponentsDecodeOnlyUnderSceneKeys) {
  ComponentList project;
  // A pipeline component is not looked at, whatever its payload.
  project.put(key("dev.tovana.pipeline.state"), ComponentRecord::create(7, {0xFF, 0xFF}).value());
  EXPECT_TRUE(schema::validate_components(project, ReferenceContext::accept_all()).has_value());
  // A scene key is decoded as its type.
  project.put(key(Page::kKey), ComponentRecord::create(1, {0xFF}).value());
  // ComponentRecord::create takes the schema number first: schema 1 under the page key is decoded,
  // and the single 0xFF byte fails as an integer.
  EXPECT_EQ(text_of(schema::validate_components(project, ReferenceContext::accept_all())),
            "Encountered invalid integer encoding.");
  // Schema 2 is refused by its number, before the empty payload is looked at.
  project.put(key(Page::kKey), ComponentRecord::create(2, {}).value());
  EXPECT_EQ(text_of(schema::validate_components(project, ReferenceContext::accept_all())),
            "component dev.tovana.page has unsupported schema 2");
}

// Each case puts a few entities on page P (and maybe P2) and checks one of them.
TEST(Schema, EntityRules) {
  // One entity rule per case; subject is the entity whose validation is checked.
  struct Case {
    const char* name;
    std::function<void(Scene&)> build;
    EntityId subject;
    std::string message;  // the detail of Invalid, or "<ok>"
  };
  auto id = [](const EntityId& e) { return e.to_string(); };
  const std::vector<Case> cases = {
      {"geometry, visibility and origin pass anywhere",
       [](Scene& s) {
         s.add(P, GR, with({{Group::kKey, group()}}));
         s.add(GR, E, with({{Geometry::kKey, geometry()}, {Visibility::kKey, visibility()}}));
       },
       E, kOk},
      {"source text outside text content",
       [](Scene& s) {
         s.add(P, E, with({{SourceText::kKey, source_text()}}));
       },
       E, "entity " + id(E) + " carries text content data but is not text content"},
      {"text role outside text content",
       [](Scene& s) {
         s.add(P, E, with({{TextRole::kKey, text_role()}}));
       },
       E, "entity " + id(E) + " carries text content data but is not text content"},
      {"translation outside a text layer, before later faults",
       [](Scene& s) {
         // Typography outside a text layer is a fault too; the expected text shows the translation
         // rule is checked first.
         s.add(P, E, with({{Translation::kKey, translation()}, {Typography::kKey, typography()}}));
       },
       E, "entity " + id(E) + " has a translation but is not a text layer"},
      {"text group without group",
       [](Scene& s) {
         s.add(P, TG, with({{TextGroup::kKey, text_group("en")}}));
       },
       TG, "text group " + id(TG) + " does not carry the group component"},
      {"text group with geometry",
       [](Scene& s) {
         auto c = text_group_components("en");
         c.put(key(Geometry::kKey), geometry());
         // Geometry on a text group counts as content, so the group rule reports it.
         s.add(P, TG, c);
       },
       TG, "group " + id(TG) + " also carries content, analysis, or layer components"},
      {"text group under a group",
       [](Scene& s) {
         s.add(P, GR, with({{Group::kKey, group()}}));
         s.add(GR, TG, text_group_components("en"));
       },
       TG, "text group " + id(TG) + " is not a direct child of its page"},
      {"two text groups for one language",
       [](Scene& s) {
         s.add(P, TG, text_group_components("en"));
         // Same tag twice on page P: the second group, TG2, is the one reported.
         s.add(P, TG2, text_group_components("en"));
       },
       TG2, "page " + id(P) + " contains two text groups for en"},
      {"one language on two pages",
       [](Scene& s) {
         s.add(P, TG, text_group_components("en"));
         // Text group languages are unique per page, not across the project.
         s.add(P2, TG2, text_group_components("en"));
       },
       TG2, kOk},
      {"two languages on one page",
       [](Scene& s) {
         s.add(P, TG, text_group_components("en"));
         // The tags are compared as written: "en" and "EN" count as two languages.
         s.add(P, TG2, text_group_components("EN"));
       },
       TG2, kOk},
      {"group with a raster layer",
       [](Scene& s) {
         s.add(P, GR, with({{Group::kKey, group()}, {RasterLayer::kKey, raster()}}));
       },
       GR, "group " + id(GR) + " also carries content, analysis, or layer components"},
      {"group with an analysis region",
       [](Scene& s) {
         s.add(P, GR,
               with({{Group::kKey, group()}, {Region::kKey, region("dev.tovana.region.text")}}));
       },
       GR, "group " + id(GR) + " also carries content, analysis, or layer components"},
      {"group under a text group",
       [](Scene& s) {
         s.add(P, TG, text_group_components("en"));
         // A text group's children may only be text layers, so even a plain group is refused.
         s.add(TG, GR, with({{Group::kKey, group()}}));
       },
       GR, "text group child " + id(GR) + " is not a text layer"},
      {"plain entity under a text group",
       [](Scene& s) {
         s.add(P, TG, text_group_components("en"));
         s.add(TG, E);
       },
       E, "text group child " + id(E) + " is not a text layer"},
      {"text layer under a text group",
       [](Scene& s) {
         s.add(P, TG, text_group_components("en"));
         s.add(TG, E,
               with({{TextLayout::kKey, text_layout()},
                     {Translation::kKey, translation()},
                     {Typography::kKey, typography()}}));
       },
       E, kOk},
      {"text layer under the page root",
       [](Scene& s) {
         // A text layer needs a text group between it and the page root.
         s.add(P, E, with({{TextLayout::kKey, text_layout()}}));
       },
       E, "text layer " + id(E) + " is not contained by a page text group"},
      {"text content with geometry",
       [](Scene& s) {
         s.add(P, E,
               with({{TextContent::kKey, text_content()},
                     {SourceText::kKey, source_text()},
                     {Geometry::kKey, geometry()}}));
       },
       E, "text content entity " + id(E) + " also carries analysis or presentation components"},
      {"text content with source text and role",
       [](Scene& s) {
         s.add(P, E,
               with({{TextContent::kKey, text_content()},
                     {SourceText::kKey, source_text()},
                     {TextRole::kKey, text_role()}}));
       },
       E, kOk},
      {"analysis region with typography",
       [](Scene& s) {
         s.add(P, E,
               with({{Region::kKey, region("dev.tovana.region.text")},
                     {Geometry::kKey, geometry()},
                     {Typography::kKey, typography()}}));
       },
       E, "analysis region " + id(E) + " also carries text presentation or content components"},
      {"analysis region without geometry",
       [](Scene& s) {
         // A region without geometry fails even with no other components.
         s.add(P, E, with({{Region::kKey, region("dev.tovana.region.text")}}));
       },
       E, "analysis region " + id(E) + " has no geometry"},
      {"analysis region with geometry and detection",
       [](Scene& s) {
         // Detection and OCR results are allowed on a region that has geometry.
         s.add(P, E,
               with({{Region::kKey, region("dev.tovana.region.text")},
                     {Geometry::kKey, geometry()},
                     {DetectionAnalysis::kKey, detection()},
                     {OcrAnalysis::kKey, ocr()}}));
       },
       E, kOk},
      {"text layer with a reading result",
       [](Scene& s) {
         s.add(P, TG, text_group_components("en"));
         // OCR results are analysis, so a text layer may not hold them.
         s.add(TG, E, with({{TextLayout::kKey, text_layout()}, {OcrAnalysis::kKey, ocr()}}));
       },
       E, "text layer " + id(E) + " also carries content or analysis components"},
      {"typography outside a text layer",
       [](Scene& s) {
         s.add(P, E, with({{Typography::kKey, typography()}}));
       },
       E, "entity " + id(E) + " has typography but is not a text layer"},
      {"detection outside a region",
       [](Scene& s) {
         s.add(P, E, with({{DetectionAnalysis::kKey, detection()}}));
       },
       E, "entity " + id(E) + " has analysis results but is not a region"},
      {"page root with the page marker", [](Scene&) {}, P, kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    // Both pages exist in every case, so cases only add entities.
    s.page(P);
    s.page(P2);
    c.build(s);
    // Failure details are written bare in the table and wrapped here.
    const std::string expected = c.message == kOk ? std::string(kOk) : invalid(c.message);
    // validate_entity looks at the subject alone, so a fault on another entity would pass it yet
    // fail validate() below; the cases keep every fault on the subject.
    EXPECT_EQ(text_of(schema::validate_entity(s.state, c.subject)), expected);
    // The whole-state check meets the same fault.
    EXPECT_EQ(text_of(s.state.validate()), expected);
  }
  Scene empty;
  // An id on no page is reported as not found, not as an invalid project.
  EXPECT_EQ(text_of(schema::validate_entity(empty.state, E)), not_found(E));
}

const EntityId L1 = eid(20), L2 = eid(21), C = eid(22), RT = eid(23), RB = eid(24), PLAIN = eid(25);

// A page with a text group holding two text layers, a text content, a text region, a bubble
// region and a plain entity.
Scene endpoints() {
  Scene s;
  s.page(P);
  s.add(P, TG, text_group_components("en"));
  s.add(TG, L1, with({{TextLayout::kKey, text_layout()}}));
  s.add(TG, L2, with({{TextLayout::kKey, text_layout()}}));
  s.add(P, C, with({{TextContent::kKey, text_content()}}));
  // Region kinds come from semantics, so the endpoint rules see one text region and one bubble
  // region.
  s.add(P, RT,
        with({{Region::kKey, region(semantics::kTextRegion)}, {Geometry::kKey, geometry()}}));
  s.add(P, RB,
        with({{Region::kKey, region(semantics::kBubbleRegion)}, {Geometry::kKey, geometry()}}));
  s.add(P, PLAIN);
  return s;
}

// Each row is a built-in kind with a source and target: inside takes a region to a region, fits-to
// a text layer to a text region, flows-in a text layer to a bubble region, presents a text layer
// to text content, and recognized-from text content to a region.
TEST(Schema, RelationEndpoints) {
  struct Case {
    std::string_view kind;
    EntityId source, target;
    bool ok;
  };
  // The last row's kind, dev.example.link, is outside the built-in set and accepts any existing
  // endpoints.
  const std::vector<Case> cases = {
      {semantics::kInside.name, RT, RB, true},
      {semantics::kInside.name, PLAIN, RB, false},
      {semantics::kInside.name, RT, C, false},
      {semantics::kFitsTo.name, L1, RT, true},
      {semantics::kFitsTo.name, L1, RB, false},
      {semantics::kFitsTo.name, C, RT, false},
      {semantics::kFlowsIn.name, L1, RB, true},
      {semantics::kFlowsIn.name, L1, RT, false},
      {semantics::kPresents.name, L1, C, true},
      {semantics::kPresents.name, C, L1, false},
      {semantics::kRecognizedFrom.name, C, RT, true},
      {semantics::kRecognizedFrom.name, L1, RT, false},
      {"dev.example.link", PLAIN, L1, true},
  };
  const State state = endpoints().state;
  // An endpoint exists only if the State holds it; every blob is taken as present.
  const ReferenceContext context([&](const EntityId& e) { return state.contains_entity(e); },
                                 [](const storage::BlobId&) { return true; });
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.source.to_string() + " -> " + c.target.to_string());
    const std::string expected =
        c.ok ? std::string(kOk)
             : invalid("relation " + std::string(c.kind) + " has incompatible endpoints");
    EXPECT_EQ(text_of(schema::validate_new_relation(state, relation(c.kind, c.source, c.target),
                                                    context)),
              expected);
  }
  // eid(99) is on no page, so the reference context refuses it.
  EXPECT_EQ(text_of(schema::validate_new_relation(
                state, relation("dev.example.link", PLAIN, eid(99)), context)),
            invalid("relation endpoint is missing"));
  // A kind that is no namespaced name, as only storage can hold one.
  base::Writer w;
  // RelationKind::create refuses such a kind, so a valid one is written and each '.' byte of its
  // encoding is turned into '-'; read() takes the result as stored, giving ab-cd.
  RelationKind::create("ab.cd").value().write(w);
  auto bytes = w.take();
  std::replace(bytes.begin(), bytes.end(), std::uint8_t{'.'}, std::uint8_t{'-'});
  base::Reader r(bytes);
  Relation odd{Origin::user(), RelationKind::read(r).value(), PLAIN, L1};
  EXPECT_EQ(text_of(schema::validate_new_relation(state, odd, context)),
            invalid("invalid relation kind: ab-cd"));
}

// context() builds a fresh ReferenceContext on each call; it holds s by reference and so sees
// every relation added since.
TEST(Schema, RelationCounts) {
  Scene s = endpoints();
  auto context = [&] {
    return ReferenceContext([&](const EntityId& e) { return s.state.contains_entity(e); },
                            [](const storage::BlobId&) { return true; });
  };
  const std::string l1 = L1.to_string();

  // Two inside relations from one region pass.
  s.relate(rid(1), relation(semantics::kInside.name, RT, RB));
  // A duplicate inside relation passes both the check before insertion and the whole-state check
  // after it.
  EXPECT_TRUE(
      schema::validate_new_relation(s.state, relation(semantics::kInside.name, RT, RB), context())
          .has_value());
  s.relate(rid(2), relation(semantics::kInside.name, RT, RB));
  EXPECT_TRUE(s.state.validate().has_value());

  // A second presents relation of one text layer.
  s.relate(rid(3), relation(semantics::kPresents.name, L1, C));
  // presents allows one per source: validate_new_relation refuses the second before insertion.
  const Relation second = relation(semantics::kPresents.name, L1, C);
  EXPECT_EQ(text_of(schema::validate_new_relation(s.state, second, context())),
            invalid("entity " + l1 + " already has a dev.tovana.relation.presents relation"));
  // insert_relation itself accepts the duplicate, after which validate_relation and
  // State::validate both report the pair with another text.
  s.relate(rid(4), second);
  EXPECT_EQ(text_of(schema::validate_relation(s.state, second, context())),
            invalid("entity " + l1 + " has multiple dev.tovana.relation.presents relations"));
  EXPECT_EQ(text_of(s.state.validate()),
            invalid("entity " + l1 + " has multiple dev.tovana.relation.presents relations"));
  // Removing the duplicate restores a valid State for the next section.
  ASSERT_TRUE(s.state.remove_relation(rid(4)).has_value());

  // fits-to and flows-in exclude each other.
  s.relate(rid(5), relation(semantics::kFitsTo.name, L1, RT));
  EXPECT_TRUE(s.state.validate().has_value());
  // With fits-to on L1, a flows-in from L1 is refused by validate_new_relation and by
  // validate_automatic_placement called on its own.
  EXPECT_EQ(text_of(schema::validate_new_relation(
                s.state, relation(semantics::kFlowsIn.name, L1, RB), context())),
            invalid("text layer " + l1 + " has conflicting automatic placement relations"));
  EXPECT_EQ(text_of(schema::validate_automatic_placement(
                s.state, relation(semantics::kFlowsIn.name, L1, RB))),
            invalid("text layer " + l1 + " has conflicting automatic placement relations"));
  // The rule is per source layer: L2 has no placement relation yet, so its flows-in passes.
  EXPECT_TRUE(
      schema::validate_new_relation(s.state, relation(semantics::kFlowsIn.name, L2, RB), context())
          .has_value());
}

TEST(Schema, BuiltInKindsAreValid) {
  // Each built-in constant's name must round-trip through its RelationKind.
  for (const auto* kind : {&semantics::kInside, &semantics::kFitsTo, &semantics::kFlowsIn,
                           &semantics::kPresents, &semantics::kRecognizedFrom}) {
    EXPECT_EQ(kind->kind().text(), kind->name);
  }
  EXPECT_EQ(semantics::region_kind(semantics::kBubbleRegion).text(), "dev.tovana.region.bubble");
}

}  // namespace
}  // namespace tovana::scene::schema_test
