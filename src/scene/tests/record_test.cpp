/*
 * Tests ComponentKey, the dotted name of a component, and ComponentRecord, which holds a schema
 * number, a payload and the entity and blob ids it refers to. A record is built either with create
 * or from a StoredComponent read from bytes. Both paths enforce the payload limit and sort and
 * deduplicate the id lists. The fingerprint is a BLAKE3 hash of the schema, payload and sorted
 * ids, so records that differ only in list order or duplicates agree.
 */
#include "scene/component.hpp"

#include "helpers.hpp"

#include "base/blake3.hpp"

namespace tovana::scene {
namespace {

using namespace testing;

TEST(ComponentKeys, KeyRule) {
  // Padding "a." with 'k' to 255 bytes gives the longest accepted key; one more byte is refused.
  std::string longest = "a.";
  longest.resize(255, 'k');
  const std::string accepted[] = {"dev.tovana.page", "a.b", "Dev_1.page-2.X", longest};
  for (const auto& text : accepted) {
    auto key = ComponentKey::create(text);
    ASSERT_TRUE(key) << text;
    EXPECT_EQ(key->text(), text);
  }
  const std::string refused[] = {
      "",
      "nodot",
      ".dev.page",
      "dev.page.",
      "dev..page",
      "dev.pa ge",
      std::string("dev.p\0ge", 8),
      "dev.p\xc3\xa4ge",
      longest + "k",
  };
  for (const auto& text : refused) {
    // Every refusal gives the same message, without the refused text.
    EXPECT_EQ(ComponentKey::create(text).error().message(), invalid("component key is invalid"))
        << text;
  }
  // The second argument decides whether a dot is required.
  EXPECT_TRUE(valid_name("nodot", false));
  EXPECT_FALSE(valid_name("nodot", true));

  // Order by bytes, a prefix first; a stored key is read without the rule.
  EXPECT_LT(ComponentKey::create("dev.tovana.page").value(),
            ComponentKey::create("dev.tovana.page.over").value());
  Bytes stored{1, 5, 'n', 'o', ' ', 'o', 'k'};
  // The bytes are revision 1, length 5, then the text. The space would fail create, but reading
  // accepts it.
  EXPECT_EQ(read_bytes<ComponentKey>(stored)->text(), "no ok");
  EXPECT_EQ(read_error<ComponentKey>({3, 0}),
            deserialize("Invalid revision `3` for type `ComponentKey`"));
}

TEST(ComponentRecords, PayloadLimit) {
  // kPayloadLimit is 67,108,864 bytes (64 MiB), and a payload of exactly that size is accepted.
  Bytes largest(ComponentRecord::kPayloadLimit, 0x5a);
  auto record = ComponentRecord::create(1, std::move(largest));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->payload().size(), 67'108'864u);

  auto over = ComponentRecord::create(1, Bytes(ComponentRecord::kPayloadLimit + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), invalid("component payload exceeds the hard limit"));

  // Loading a stored component applies the same limit as create.
  StoredComponent stored{1, Bytes(ComponentRecord::kPayloadLimit + 1), {}, {}};
  EXPECT_EQ(ComponentRecord::from_stored(std::move(stored)).error().message(),
            invalid("component payload exceeds the hard limit"));
}

TEST(ComponentRecords, ReferencesAreNormalisedAndFingerprinted) {
  auto a = blob(1), b = blob(2);
  // Duplicates and order in both lists are removed, so messy and clean end with equal lists and
  // fingerprints.
  auto messy = ComponentRecord::create(1, Bytes{9}, {entity(2), entity(1), entity(2)}, {b, a, b});
  auto clean = ComponentRecord::create(1, Bytes{9}, {entity(1), entity(2)}, {a, b});
  ASSERT_TRUE(messy && clean);
  EXPECT_EQ(std::vector(messy->blobs().begin(), messy->blobs().end()),
            (std::vector<storage::BlobId>{a, b}));
  EXPECT_EQ(std::vector(messy->entities().begin(), messy->entities().end()),
            (std::vector<EntityId>{entity(1), entity(2)}));
  EXPECT_EQ(messy->fingerprint(), clean->fingerprint());

  // The parts are hashed back to back with no separators.
  base::Blake3 h;
  // The schema 1 as four little-endian bytes, then the one-byte payload 9.
  const std::uint8_t schema[] = {1, 0, 0, 0, 9};
  h.update(schema);
  h.update(entity(1).bytes()).update(entity(2).bytes()).update(a.bytes()).update(b.bytes());
  EXPECT_EQ(clean->fingerprint(), h.finalize());
}

TEST(ComponentRecords, FingerprintOfSchemaAlone) {
  const std::uint8_t schema_bytes[] = {0x02, 0x01, 0x00, 0x00};
  // Schema 258 is 0x0102, stored as 02 01 00 00. An empty payload and no ids leave only these four
  // bytes in the hash.
  EXPECT_EQ(record_of(258, {}).fingerprint(), base::blake3(schema_bytes));
  EXPECT_NE(record_of(1, {7}).fingerprint(), record_of(2, {7}).fingerprint());
}

TEST(ComponentRecords, StoredForm) {
  auto a = blob(1), b = blob(2);
  StoredComponent stored{3, {1, 2, 3}, {entity(2), entity(1), entity(2)}, {b, a}};
  Bytes bytes = encoded(stored);
  // revision, schema, payload, then the two sequences of encoded ids.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 6), (Bytes{1, 3, 3, 1, 2, 3}));
  // Six header bytes, then a count of 3 followed by three 17-byte entity ids, then a count of 2
  // followed by two 33-byte blob ids.
  EXPECT_EQ(bytes.size(), 6 + 1 + 3 * 17 + 1 + 2 * 33u);
  EXPECT_EQ(read_bytes<StoredComponent>(bytes).value(), stored);

  // Loading normalises the lists, so writing back changes the bytes.
  auto record = ComponentRecord::from_stored(stored).value();
  StoredComponent normalised = record.to_stored();
  EXPECT_EQ(normalised.entities, (std::vector<EntityId>{entity(1), entity(2)}));
  EXPECT_EQ(normalised.blobs, (std::vector<storage::BlobId>{a, b}));
  // Dropping the duplicate entity shortens the encoding, so its bytes differ from the stored ones.
  EXPECT_NE(encoded(normalised), bytes);

  // Order counts in equality.
  StoredComponent swapped = normalised;
  std::swap(swapped.blobs[0], swapped.blobs[1]);
  EXPECT_NE(swapped, normalised);

  Bytes wrong_revision = bytes;
  wrong_revision[0] = 2;
  EXPECT_EQ(read_error<StoredComponent>(wrong_revision),
            deserialize("Invalid revision `2` for type `StoredComponent`"));
  // A schema number beyond 32 bits.
  Bytes wide{1, 253, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(read_bytes<StoredComponent>(wide).error().kind(),
            base::CodecError::Kind::IntegerOverflow);
}

TEST(ComponentRecords, CopiesShareEverything) {
  auto record = record_of(1, {1, 2});
  ComponentRecord copy = record;
  EXPECT_TRUE(copy.shares_with(record));
  // The copy shares the payload buffer, shown by the equal data pointers, and this record holds no
  // cached value.
  EXPECT_EQ(copy.payload().data(), record.payload().data());
  EXPECT_FALSE(record.has_cached_value());
}

}  // namespace
}  // namespace tovana::scene
