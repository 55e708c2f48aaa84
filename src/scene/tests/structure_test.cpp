/*
 * Checks the structure components by round-tripping values through encoded and read_bytes,
 * comparing validate() messages with the helpers' invalid strings, and feeding short byte runs to
 * read_error to see deserialization refused. Values that create() would reject are built with
 * read_bytes, so validate() is shown catching them on its own.
 */
#include "scene/components/structure.hpp"
#include "scene/components/groups.hpp"

#include "helpers.hpp"

#include <cmath>
#include <limits>

namespace tovana::scene::structure_test {
namespace {

using namespace testing;

// The result is unwrapped with value(), so this is given only text that create accepts; the
// invalid tags here come from read_bytes instead.
LanguageTag tag(std::string_view text) {
  return LanguageTag::create(text).value();
}

TEST(StructureComponents, ProjectEditions) {
  // A default Project takes three bytes. The reads at the end of the test refuse a leading 0x02 as
  // a revision and a second byte of 0x02 as an option value.
  EXPECT_EQ(encoded(Project{}), (Bytes{0x01, 0x00, 0x00}));
  Project project{tag("ja"), {tag("en"), tag("pt-BR")}};
  EXPECT_EQ(read_bytes<Project>(encoded(project)).value(), project);

  struct Case {
    Project project;
    std::string result;
  };
  // Tags compare by exact text, so en and EN are not duplicates. In the last case the list holds
  // both an empty tag and a repeated en, and the tag error is the one reported.
  const std::vector<Case> cases{
      {Project{}, kOk},
      {Project{std::nullopt, {tag("en"), tag("EN")}}, kOk},
      {Project{std::nullopt, {tag("en"), tag("pt-BR"), tag("en")}},
       invalid("editions contain duplicates")},
      {Project{read_bytes<LanguageTag>({1, 1, 'j'}).value(), {}},
       invalid("invalid language tag: j")},
      {Project{std::nullopt, {tag("en"), read_bytes<LanguageTag>({1, 0}).value(), tag("en")}},
       invalid("invalid language tag: ")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message_of(c.project.validate()), c.result);
  EXPECT_EQ(read_error<Project>({0x01, 0x02}), deserialize("Invalid option value 2"));
  EXPECT_EQ(read_error<Project>({0x02}), deserialize("Invalid revision `2` for type `Project`"));
}

TEST(StructureComponents, Page) {
  // The 19 bytes are one revision byte, one length byte and the label 1, then eight bytes for each
  // of the two dimensions: 3 + 8 + 8.
  Bytes bytes = encoded(Page{"1", 800, 1200});
  ASSERT_EQ(bytes.size(), 19u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 3), (Bytes{0x01, 0x01, 0x31}));
  EXPECT_EQ(read_bytes<Page>(bytes).value(), (Page{"1", 800, 1200}));

  const double inf = std::numeric_limits<double>::infinity();
  const std::string bad = invalid("page label or dimensions are invalid");
  auto check = [](const Page& page, const std::string& result) {
    EXPECT_EQ(message_of(page.validate()), result) << page.label.size();
  };
  check({"", 1, 1}, kOk);
  // A label of 4096 bytes passes and one of 4097 fails, so the limit is inclusive.
  check({std::string(4096, 'l'), 1, 1}, kOk);
  // Any positive finite dimension passes, down to the smallest denormal; zero, negative zero,
  // negatives, infinity and NaN are refused below.
  check({"", std::numeric_limits<double>::denorm_min(), 1}, kOk);
  check({std::string(4097, 'l'), 1, 1}, bad);
  check({std::string("a\0", 2), 1, 1}, bad);
  check({"", 0, 1}, bad);
  check({"", -0.0, 1}, bad);
  check({"", 1, -5}, bad);
  check({"", inf, 1}, bad);
  check({"", 1, std::nan("")}, bad);
}

TEST(StructureComponents, GroupsAndEntityOrigin) {
  EXPECT_EQ(encoded(EntityOrigin{Origin::user()}), (Bytes{0x01, 0x01, 0x00}));
  EXPECT_EQ(read_error<EntityOrigin>({0x03}),
            deserialize("Invalid revision `3` for type `EntityOrigin`"));

  Origin overconfident = Origin::generated(generation("dev.tovana.pipeline.ocr", std::nullopt, 2));
  EXPECT_EQ(message_of(Group{Origin::user(), ""}.validate()), kOk);
  EXPECT_EQ(message_of(Group{Origin::user(), std::string("a\0", 2)}.validate()),
            invalid("group name is invalid"));
  // This group has both a confidence of 2 and a NUL in its name, and the generation error is the
  // one reported, so the origin is checked first.
  EXPECT_EQ(message_of(Group{overconfident, std::string("a\0", 2)}.validate()),
            invalid("generation metadata is invalid"));
  // The origin is written before the name.
  EXPECT_EQ(encoded(Group{Origin::user(), "g"}), (Bytes{0x01, 0x01, 0x00, 0x01, 'g'}));

  Group group{ocr_origin(), "Text · en"};
  // Group carries an origin and can be restamped; Page has none, so set_component_origin reports
  // false.
  EXPECT_TRUE(set_component_origin(group, Origin::user()));
  EXPECT_TRUE(group.origin.is_user());
  Page page{"p", 1, 1};
  EXPECT_FALSE(set_component_origin(page, Origin::user()));

  TextGroup text{tag("en")};
  // TextGroup has no origin: its revision byte is followed directly by the tag's own revision,
  // length and text.
  EXPECT_EQ(encoded(text), (Bytes{0x01, 0x01, 0x02, 'e', 'n'}));
  EXPECT_EQ(read_bytes<TextGroup>(encoded(text)).value(), text);
  EXPECT_EQ(message_of(read_bytes<TextGroup>({1, 1, 1, 'e'})->validate()),
            invalid("invalid language tag: e"));
}

TEST(StructureComponents, Relations) {
  EXPECT_EQ(RelationKind::create("dev.tovana.relation.flows-in")->text(),
            "dev.tovana.relation.flows-in");
  EXPECT_EQ(RelationKind::create("flows-in").error().message(),
            invalid("invalid relation kind: flows-in"));

  EntityId source = entity(1), target = entity(2);
  // An entity passes only when it equals the source, while every blob passes, so a relation whose
  // target is entity 2 has a missing endpoint.
  ReferenceContext only_source([&](const EntityId& id) { return id == source; },
                               [](const storage::BlobId&) { return true; });
  Relation relation{ocr_origin(), RelationKind::builtin(RelationKind::kPresents), source, target};
  EXPECT_EQ(message_of(relation.validate(any_reference())), kOk);
  EXPECT_EQ(message_of(relation.validate(only_source)), invalid("relation endpoint is missing"));

  // A stored kind without a dot reads, and its error comes before the endpoint's.
  Bytes bytes = encoded(relation);
  EXPECT_EQ(read_bytes<Relation>(bytes).value(), relation);
  Bytes kind_bytes = encoded(relation.kind);
  Bytes bare = encoded(ocr_origin());
  // The payload is assembled by hand: the relation's revision byte, the origin, a kind record of
  // revision 1, length 3 and the text fit, then the two endpoints.
  bare.insert(bare.begin(), 0x01);
  bare.insert(bare.end(), {0x01, 0x03, 'f', 'i', 't'});
  auto append = [&](const Bytes& b) { bare.insert(bare.end(), b.begin(), b.end()); };
  append(encoded(source));
  append(encoded(target));
  auto stored = read_bytes<Relation>(bare);
  ASSERT_TRUE(stored);
  EXPECT_EQ(message_of(stored->validate(only_source)), invalid("invalid relation kind: fit"));
  EXPECT_EQ(read_error<RelationKind>({0x02}),
            deserialize("Invalid revision `2` for type `RelationKind`"));
  EXPECT_EQ(read_error<Relation>({0x02}), deserialize("Invalid revision `2` for type `Relation`"));

  Relation other = relation;
  other.origin = Origin::generated(generation("dev.tovana.pipeline.ocr", "model-b"));
  // Relations that differ only in their origin's generation compare unequal.
  EXPECT_NE(other, relation);
}

}  // namespace
}  // namespace tovana::scene::structure_test
