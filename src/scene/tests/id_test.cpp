/*
 * Tests the scene's dotted-name rule and its id types. It checks which names validate_namespaced
 * and is_namespaced_name accept, and that ComponentKey::create and valid_name agree with that
 * rule. It checks that ProducerId applies the rule when created but not when read from bytes. It
 * also checks how EntityId, RelationId and ProjectId print, parse and encode. The id tests share
 * counting_uuid, a fixed uuid, so expected text and byte counts can be written out literally.
 */
#include "scene/id.hpp"

#include "scene/component.hpp"

#include "helpers.hpp"

namespace tovana::scene {
namespace {

using namespace testing;

// Fills byte i with the value i, which gives the text 00010203-0405-0607-0809-0a0b0c0d0e0f
// expected below.
base::Uuid counting_uuid() {
  base::Uuid u;
  for (int i = 0; i < 16; ++i)
    u.bytes[i] = static_cast<std::uint8_t>(i);
  return u;
}

// A valid name of `n` bytes: segments of letters joined by dots.
std::string name_of_length(std::size_t n) {
  // Pads "a." with 'b' to exactly n bytes, giving a two-segment name; n = 5 yields "a.bbb". The
  // tests use 255, the largest accepted length, and 256 and 300, which are refused.
  std::string s = "a.";
  s.resize(n, 'b');
  return s;
}

// Accepted names mix digits, underscores, hyphens and case inside segments. The refused ones cover
// empty text, a missing, leading, trailing or doubled dot, whitespace, non-ASCII bytes, a slash,
// and lengths past 255.
TEST(SceneNames, NamespacedRule) {
  const std::string accepted[] = {
      "dev.tovana.relation.fits-to",
      "a.b",
      "Dev_01.Mixed-Case_9.x",
      name_of_length(255),
  };
  for (const auto& name : accepted) {
    EXPECT_TRUE(validate_namespaced(name, "producer")) << name;
  }
  const std::string refused[] = {
      "",
      "nodot",
      ".lead",
      "trail.",
      "double..dot",
      "with space.x",
      "caf\xc3\xa9.x",
      "x.y/z",
      "x.\ty",
      name_of_length(256),
      name_of_length(300),
  };
  for (const auto& name : refused) {
    EXPECT_FALSE(is_namespaced_name(name)) << name;
    // The message is "invalid ", the given noun, a colon and the name as written, so an empty name
    // leaves nothing after the colon.
    EXPECT_EQ(message_of(validate_namespaced(name, "region kind")),
              invalid("invalid region kind: " + name));
  }
  // Every byte here is a permitted character; the name fails only because it has no dot.
  EXPECT_EQ(message_of(validate_namespaced("ab", "text role")), invalid("invalid text role: ab"));
}

// Namespaced names and component keys are one rule: valid_name with a dot, at most 255 bytes.
TEST(SceneNames, NamespacedNamesAndComponentKeysAgree) {
  // The NUL entry is built with an explicit length of 7, so the string keeps the bytes after the
  // NUL.
  const std::string names[] = {
      "a.b",
      "dev.tovana.page",
      "A-b_9.c",
      "",
      ".",
      "nodot",
      ".lead",
      "trail.",
      "double..dot",
      "sp ace.x",
      "caf\xc3\xa9.x",
      std::string("nul.\0x", 7),
      "x.y/z",
      name_of_length(255),
      name_of_length(256),
  };
  for (const auto& name : names) {
    EXPECT_EQ(is_namespaced_name(name), ComponentKey::create(name).has_value()) << name;
    // valid_name with true is the dot-requiring form, and the 255-byte cap is checked beside it;
    // together they must match is_namespaced_name for every entry.
    EXPECT_EQ(is_namespaced_name(name), name.size() <= 255 && valid_name(name, true)) << name;
  }
}

TEST(SceneNames, ProducerId) {
  auto ocr = ProducerId::create("dev.tovana.pipeline.ocr");
  ASSERT_TRUE(ocr);
  EXPECT_EQ(ocr->to_string(), "dev.tovana.pipeline.ocr");
  auto bare = ProducerId::create("ocr");
  ASSERT_FALSE(bare);
  // A name without a dot fails creation, and the producer message is nested under a project
  // prefix.
  EXPECT_EQ(bare.error().message(), "invalid project: invalid producer: ocr");

  // Stored producer ids are taken as they are; Origin::validate judges them later.
  Bytes stored{1, 3, 'o', 'c', 'r'};
  // The bytes are revision 1, length 3, then the text. Reading skips the name rule, and writing
  // gives back the same bytes.
  EXPECT_EQ(read_bytes<ProducerId>(stored)->text(), "ocr");
  EXPECT_EQ(encoded(*read_bytes<ProducerId>(stored)), stored);
  // Only revision 1 is known, so revision 2 fails before the length byte is read.
  EXPECT_EQ(read_error<ProducerId>({2, 0}),
            deserialize("Invalid revision `2` for type `ProducerId`"));
}

TEST(SceneIds, EntityIdTextDebugAndEncoding) {
  EntityId id = EntityId::from_uuid(counting_uuid());
  // The text is 32 lowercase hex digits grouped 8-4-4-4-12. debug_string wraps it in the type
  // name, and fmt prints the plain text.
  EXPECT_EQ(id.to_string(), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(id.debug_string(), "EntityId(00010203-0405-0607-0809-0a0b0c0d0e0f)");
  EXPECT_EQ(fmt::format("{}", id), id.to_string());

  Bytes bytes = encoded(id);
  // A revision byte of 1 followed by the 16 uuid bytes makes 17 bytes.
  ASSERT_EQ(bytes.size(), 17u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(read_bytes<EntityId>(bytes).value(), id);

  // Parsing accepts either hex case but returns nullopt for a non-hex digit or for free text.
  EXPECT_EQ(EntityId::parse("00010203-0405-0607-0809-0A0B0C0D0E0F"), id);
  EXPECT_EQ(EntityId::parse("00010203-0405-0607-0809-0a0b0c0d0e0f"), id);
  EXPECT_EQ(EntityId::parse("00010203-0405-0607-0809-0a0b0c0d0e0g"), std::nullopt);
  EXPECT_EQ(EntityId::parse("not an id"), std::nullopt);
}

TEST(SceneIds, ReadFailures) {
  Bytes bytes = encoded(EntityId::from_uuid(counting_uuid()));
  // Changing only the revision byte makes EntityId and RelationId each refuse it, naming their own
  // type.
  bytes[0] = 2;
  EXPECT_EQ(read_error<EntityId>(bytes), deserialize("Invalid revision `2` for type `EntityId`"));
  EXPECT_EQ(read_error<RelationId>(bytes),
            deserialize("Invalid revision `2` for type `RelationId`"));

  Bytes cut = encoded(EntityId::from_uuid(counting_uuid()));
  cut.resize(11);  // the revision and 10 of the 16 bytes
  auto result = read_bytes<EntityId>(cut);
  ASSERT_FALSE(result);
  // Running out of bytes is reported as an Io kind, not as a revision or value error.
  EXPECT_EQ(result.error().kind(), base::CodecError::Kind::Io);
}

TEST(SceneIds, OrderAndKinds) {
  EntityId first = EntityId::create();
  EntityId second = EntityId::create();
  // Ids created one after another compare in creation order, as version 7 uuids lead with a
  // timestamp.
  EXPECT_LT(first, second);
  EXPECT_EQ(first.uuid().version(), 7);

  RelationId relation = RelationId::from_uuid(counting_uuid());
  EXPECT_EQ(relation.debug_string(), "RelationId(00010203-0405-0607-0809-0a0b0c0d0e0f)");
  // A RelationId encodes to the same bytes as an EntityId with the same uuid; only the type name
  // in its text differs.
  EXPECT_EQ(encoded(relation), encoded(EntityId::from_uuid(counting_uuid())));

  auto document = storage::DocumentId::from_uuid(counting_uuid());
  // A ProjectId wraps a storage DocumentId and matches it in both text and encoding.
  ProjectId project(document);
  EXPECT_EQ(project.to_string(), document.to_string());
  EXPECT_EQ(encoded(project), encoded(document));
  EXPECT_EQ(read_bytes<ProjectId>(encoded(project)).value(), project);
}

}  // namespace
}  // namespace tovana::scene
