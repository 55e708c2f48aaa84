/*
 * Checks the scene Error's display text, debug form and cause. A table pairs each variant with its
 * exact message and expects no cause, except for wrapped codec and storage errors. Those keep the
 * wrapped error's own message and report its cause through source(). TRY is also checked to turn a
 * codec failure into a scene error.
 */
#include "scene/error.hpp"

#include "helpers.hpp"

namespace tovana::scene {
namespace {

using namespace testing;

TEST(SceneError, DisplayTexts) {
  EntityId e = entity(1);
  // With only byte 0 set to 0xab the id prints as ab000000-..., while entity(1) sets the last byte
  // and prints ...0001.
  base::Uuid u;
  u.bytes[0] = 0xab;
  RelationId r = RelationId::from_uuid(u);
  struct Case {
    Error error;
    std::string text;
  };
  // An empty detail still yields the prefix with its trailing space.
  const std::vector<Case> cases{
      {Error::invalid(""), "invalid project: "},
      {Error::invalid("editions contain duplicates"),
       "invalid project: editions contain duplicates"},
      {Error::EntityNotFound{e},
       "entity 00000000-0000-0000-0000-000000000001 is not part of the project hierarchy"},
      {Error::RelationNotFound{r}, "relation ab000000-0000-0000-0000-000000000000 was not found"},
      {Error::MultipleParents{e},
       "entity 00000000-0000-0000-0000-000000000001 already has a parent"},
      {Error::HierarchyCycle{}, "hierarchy operation would create a cycle"},
      {Error::NonEmptyEntity{e}, "entity 00000000-0000-0000-0000-000000000001 has children"},
      {Error::IncidentRelations{e},
       "entity 00000000-0000-0000-0000-000000000001 has incident relations"},
      {Error::Authorship{"pipeline cannot write unmanaged component dev.tovana.assets"},
       "component authorship conflict: pipeline cannot write unmanaged component "
       "dev.tovana.assets"},
      {Error::PatchConflict{"x"}, "patch conflict: x"},
      {Error::UnsupportedComponent{"dev.tovana.page", 2},
       "component dev.tovana.page has unsupported schema 2"},
      {Error::ReferenceMismatch{"dev.tovana.visibility"},
       "component reference envelope does not match its decoded value: dev.tovana.visibility"},
      {base::CodecError::invalid_integer_encoding(), "Encountered invalid integer encoding."},
      {storage::Error(storage::Error::Locked{}), "project is already open for writing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    // The table's codec and storage entries are excluded here because wrapped errors may carry a
    // cause; the next test checks theirs.
    if (!c.error.is<Error::Codec>() && !c.error.is<Error::Storage>()) {
      EXPECT_EQ(c.error.source(), std::nullopt) << c.text;
    }
  }
}

TEST(SceneError, WrappedErrorsKeepTheirTextAndCause) {
  // The Io error holds an error code, a message and a cause; converting it to Error keeps "write
  // failed" as the message and "disk full" as the source.
  storage::Error io{
      storage::Error::Io{std::make_error_code(std::errc::io_error), "write failed", "disk full"}};
  Error wrapped = io;
  ASSERT_TRUE(wrapped.is<Error::Storage>());
  EXPECT_EQ(wrapped.message(), "write failed");
  EXPECT_EQ(wrapped.source(), "disk full");

  // The end-of-input message embeds its cause text, while invalid_bool has no cause, so its source
  // is nullopt.
  Error codec = base::CodecError::end_of_input();
  ASSERT_TRUE(codec.is<Error::Codec>());
  EXPECT_EQ(codec.message(), "An IO error occured: failed to fill whole buffer");
  EXPECT_EQ(codec.source(), "failed to fill whole buffer");
  EXPECT_EQ(Error(base::CodecError::invalid_bool()).source(), std::nullopt);

  // TRY passes a codec error on as the scene error.
  auto reads = []() -> Status {
    // Reading a byte from an empty buffer fails, and TRY returns that failure early as the Status
    // error.
    Bytes empty;
    base::Reader r(empty);
    TRY(r.u8());
    return {};
  };
  EXPECT_TRUE(reads().error().is<Error::Codec>());
}

TEST(SceneError, DebugForms) {
  // Quotes in the detail are escaped, variants without fields print only their name, and
  // struct-like variants list their named fields.
  EXPECT_EQ(Error::invalid("a \"b\"").debug_string(), "Invalid(\"a \\\"b\\\"\")");
  EXPECT_EQ(Error(Error::HierarchyCycle{}).debug_string(), "HierarchyCycle");
  EXPECT_EQ(Error(Error::EntityNotFound{entity(1)}).debug_string(),
            "EntityNotFound(EntityId(00000000-0000-0000-0000-000000000001))");
  EXPECT_EQ(Error(Error::UnsupportedComponent{"dev.tovana.page", 2}).debug_string(),
            "UnsupportedComponent { kind: \"dev.tovana.page\", schema: 2 }");
}

}  // namespace
}  // namespace tovana::scene
