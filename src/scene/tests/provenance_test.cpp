/*
 * Tests Origin, which marks a value as made by the user or generated by a named producer, and
 * Authored, which pairs a value with an Origin. The tests pin the exact bytes of each form and the
 * deserialize errors for bad revisions, discriminants and option bytes. They also pin the limits
 * validate puts on a generation's optional text and confidence. Reading stored bytes does not
 * apply the producer name rule; validate refuses such a producer before it looks at the other
 * generation fields.
 */
#include "scene/components/provenance.hpp"

#include "helpers.hpp"

#include <cmath>
#include <limits>

namespace tovana::scene {
namespace {

using namespace testing;

TEST(Provenance, EncodedForms) {
  // The user origin is revision 1 and discriminant 0, with nothing after.
  EXPECT_EQ(encoded(Origin::user()), (Bytes{0x01, 0x00}));
  EXPECT_TRUE(read_bytes<Origin>({0x01, 0x00})->is_user());

  Bytes ocr = encoded(ocr_origin());
  ASSERT_EQ(ocr.size(), 30u);
  // The bytes are Origin revision 1, discriminant 1 (generated), Generation revision 1, ProducerId
  // revision 1, then the text length 0x17, which is 23.
  EXPECT_EQ(Bytes(ocr.begin(), ocr.begin() + 5), (Bytes{0x01, 0x01, 0x01, 0x01, 0x17}));
  EXPECT_EQ(std::string(ocr.begin() + 5, ocr.begin() + 28), "dev.tovana.pipeline.ocr");
  // The two trailing zeros mark the two optional generation fields as absent.
  EXPECT_EQ(Bytes(ocr.end() - 2, ocr.end()), (Bytes{0x00, 0x00}));

  Origin full = Origin::generated(generation("dev.tovana.pipeline.ocr", "detector", 0.5f));
  Bytes bytes = encoded(full);
  // Confidence follows its presence byte as a little-endian float; 0.5 is 0x3F000000.
  EXPECT_EQ(Bytes(bytes.end() - 5, bytes.end()), (Bytes{0x01, 0x00, 0x00, 0x00, 0x3F}));
  EXPECT_EQ(read_bytes<Origin>(bytes).value(), full);

  Authored<std::string> authored{"hi", Origin::user()};
  // The value is written first, as length 2 and its bytes, then the two origin bytes.
  EXPECT_EQ(encoded(authored), (Bytes{2, 'h', 'i', 0x01, 0x00}));
  EXPECT_EQ(read_bytes<Authored<std::string>>(encoded(authored)).value(), authored);
}

TEST(Provenance, ReadFailures) {
  EXPECT_EQ(read_error<Origin>({0x01, 0x02}),
            deserialize("Invalid discriminant `2` for enum `Origin` revision `1`"));
  EXPECT_EQ(read_error<Origin>({0x02, 0x00}),
            deserialize("Invalid revision `2` for type `Origin`"));
  EXPECT_EQ(read_error<Origin>({0x01, 0x01, 0x02}),
            deserialize("Invalid revision `2` for type `Generation`"));
  // After the producer "a.b", the next byte should be an option flag, and 5 is refused.
  EXPECT_EQ(read_error<Origin>({0x01, 0x01, 0x01, 0x01, 0x03, 'a', '.', 'b', 0x05}),
            deserialize("Invalid option value 5"));
  // The origin stops after its revision byte, and running out is reported with the codec's IO
  // wording.
  EXPECT_EQ(read_error<Authored<std::string>>({2, 'h', 'i', 0x01}),
            "An IO error occured: failed to fill whole buffer");
}

TEST(Provenance, Validation) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::string meta = invalid("generation metadata is invalid");
  struct Case {
    Origin origin;
    std::string result;
  };
  // Confidence must lie in 0 to 1 inclusive; negative zero passes, while NaN and infinity fail.
  // The text may be empty or up to 4096 bytes, and may not contain NUL.
  const std::vector<Case> cases{
      {Origin::user(), kOk},
      {ocr_origin(), kOk},
      {Origin::generated(generation("dev.tovana.pipeline.ocr", std::nullopt, 0.0f)), kOk},
      {Origin::generated(generation("dev.tovana.pipeline.ocr", std::nullopt, 1.0f)), kOk},
      {Origin::generated(generation("dev.tovana.pipeline.ocr", std::nullopt, -0.0f)), kOk},
      {Origin::generated(generation("dev.tovana.pipeline.ocr", std::nullopt, 1.0000001f)), meta},
      {Origin::generated(generation("dev.tovana.pipeline.ocr", std::nullopt, -0.1f)), meta},
      {Origin::generated(generation("dev.tovana.pipeline.ocr", std::nullopt, inf)), meta},
      {Origin::generated(generation("dev.tovana.pipeline.ocr", std::nullopt, std::nanf(""))), meta},
      {Origin::generated(generation("dev.tovana.pipeline.ocr", std::string(4096, 'd'))), kOk},
      {Origin::generated(generation("dev.tovana.pipeline.ocr", std::string(4097, 'd'))), meta},
      {Origin::generated(generation("dev.tovana.pipeline.ocr", std::string())), kOk},
      {Origin::generated(generation("dev.tovana.pipeline.ocr", std::string("a\0b", 3))), meta},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message_of(c.origin.validate()), c.result);

  // A stored producer that is no namespaced name reads, and is refused by validation before the
  // metadata is looked at.
  Bytes stored{0x01, 0x01, 0x01, 0x01, 0x03, 'o', 'c', 'r', 0x01, 0x01, 0, 0x01};
  stored.insert(stored.end(), {0x00, 0x00, 0x00, 0x40});  // confidence 2
  auto origin = read_bytes<Origin>(stored);
  ASSERT_TRUE(origin);
  EXPECT_EQ(message_of(origin->validate()), invalid("invalid producer: ocr"));
}

TEST(Provenance, Equality) {
  Origin a = Origin::generated(generation("dev.tovana.pipeline.ocr", "m", 0.5f));
  Origin b = Origin::generated(generation("dev.tovana.pipeline.ocr", "m", 0.25f));
  // Equality compares every field, so a different confidence makes the origins differ even with
  // the same producer.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.generation()->producer, b.generation()->producer);
  EXPECT_NE(a, Origin::user());
  // A default-constructed Origin equals the user origin.
  EXPECT_EQ(Origin(), Origin::user());
}

}  // namespace
}  // namespace tovana::scene
