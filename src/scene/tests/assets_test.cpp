/*
 * Tests of the Assets component, a map from AssetRole to Asset on one entity. They cover the role
 * syntax, the cap of 1024 entries, metadata rules run from a table of cases, and how encoding
 * collects blob ids and checks them against a ReferenceContext. They also cover the byte layout
 * with its decode errors, and AssetInput sharing its byte buffer between copies.
 */
#include "scene/components/assets.hpp"

#include "helpers.hpp"

namespace tovana::scene {
namespace {

using namespace testing;

// Unwraps with value(), so only valid roles may be passed.
AssetRole role(std::string_view text) {
  return AssetRole::create(text).value();
}

// Every sample is an 800 by 1200 PNG made by the user; only the blob id, built from one byte,
// varies.
Asset png(std::uint8_t blob_byte) {
  return Asset{Origin::user(), blob(blob_byte), "image/png", AssetMetadata{800, 1200, {}}};
}

TEST(AssetsComponent, Roles) {
  // 127 characters is the longest role accepted and 128 is refused. Empty roles, slashes, spaces
  // and non-ASCII bytes are refused too, while letters, digits, '-', '_' and '.' pass.
  std::string longest(127, 'r');
  for (const std::string& text :
       std::vector<std::string>{"source", "text-free", "Mask_2.v-1", longest}) {
    EXPECT_TRUE(AssetRole::create(text)) << text;
  }
  for (const std::string& text :
       std::vector<std::string>{"", longest + "r", "text/mask", "text mask", "m\xc3\xa4"}) {
    EXPECT_EQ(AssetRole::create(text).error().message(), invalid("asset role is invalid")) << text;
  }
  EXPECT_EQ(read_error<AssetRole>({2}), deserialize("Invalid revision `2` for type `AssetRole`"));
}

TEST(AssetsComponent, EmptyAndTooMany) {
  Assets none;
  EXPECT_EQ(message_of(none.validate(any_reference())), kOk);
  EXPECT_EQ(encoded(none), (Bytes{1, 0}));
  // An empty map encodes to a record that lists no blobs.
  auto record = codec::encode(none, any_reference()).value();
  EXPECT_TRUE(record.blobs().empty());

  Assets full;
  // Roles r0 to r1023 make exactly 1024 entries, which pass; the next one is refused.
  for (int i = 0; i < 1024; ++i)
    full.assets.emplace(role(fmt::format("r{}", i)), png(1));
  EXPECT_EQ(message_of(full.validate(any_reference())), kOk);
  full.assets.emplace(role("one-more"), png(1));
  EXPECT_EQ(message_of(full.validate(any_reference())), invalid("entity has too many assets"));
}

TEST(AssetsComponent, MetadataRules) {
  const std::string bad = invalid("asset metadata is invalid");
  using Change = void (*)(Asset&);
  // Each case starts from png(1) under role "source", applies change, and expects the given
  // message, with kOk meaning success.
  struct Case {
    const char* what;
    Change change;
    std::string result;
  };
  // Width and height must be both present or both absent, and nonzero. The media type needs a
  // slash, 1 to 255 bytes ("image/" plus 249 is 255) and no NUL. Attributes allow up to 4096
  // entries, keys of 1 to 255 bytes, and values of up to 65536 bytes without NUL.
  const std::vector<Case> cases{
      {"png", [](Asset&) {}, kOk},
      {"no size",
       [](Asset& a) {
         a.metadata.width.reset();
         a.metadata.height.reset();
       },
       kOk},
      {"width only", [](Asset& a) { a.metadata.height.reset(); }, bad},
      {"height only", [](Asset& a) { a.metadata.width.reset(); }, bad},
      {"width 0", [](Asset& a) { a.metadata.width = 0; }, bad},
      {"height 0", [](Asset& a) { a.metadata.height = 0; }, bad},
      {"media without slash", [](Asset& a) { a.media_type = "png"; }, bad},
      {"empty media", [](Asset& a) { a.media_type = ""; }, bad},
      {"media 255", [](Asset& a) { a.media_type = "image/" + std::string(249, 'x'); }, kOk},
      {"media 256", [](Asset& a) { a.media_type = "image/" + std::string(250, 'x'); }, bad},
      {"media NUL", [](Asset& a) { a.media_type = std::string("image/\0", 7); }, bad},
      {"4096 attributes",
       [](Asset& a) {
         for (int i = 0; i < 4096; ++i)
           a.metadata.attributes.emplace(fmt::format("k{}", i), "");
       },
       kOk},
      {"4097 attributes",
       [](Asset& a) {
         for (int i = 0; i < 4097; ++i)
           a.metadata.attributes.emplace(fmt::format("k{}", i), "");
       },
       bad},
      {"empty key", [](Asset& a) { a.metadata.attributes.emplace("", "v"); }, bad},
      {"key 255", [](Asset& a) { a.metadata.attributes.emplace(std::string(255, 'k'), ""); }, kOk},
      {"key 256", [](Asset& a) { a.metadata.attributes.emplace(std::string(256, 'k'), ""); }, bad},
      {"value 65536",
       [](Asset& a) { a.metadata.attributes.emplace("areas", std::string(65536, 'v')); }, kOk},
      {"value 65537",
       [](Asset& a) { a.metadata.attributes.emplace("areas", std::string(65537, 'v')); }, bad},
      {"value NUL", [](Asset& a) { a.metadata.attributes.emplace("a", std::string("\0", 1)); },
       bad},
      {"bad origin and metadata",
       [](Asset& a) {
         // Both the origin and the media type are bad, but the message names the producer, so the
         // origin is checked first.
         a.origin = bad_producer_origin();
         a.media_type = "";
       },
       invalid("invalid producer: x-y")},
  };
  for (const auto& c : cases) {
    // A fresh Assets each time, so no case leaks into the next.
    Assets assets;
    Asset asset = png(1);
    c.change(asset);
    assets.assets.emplace(role("source"), asset);
    EXPECT_EQ(message_of(assets.validate(any_reference())), c.result) << c.what;
  }
}

TEST(AssetsComponent, BlobsAndReferences) {
  Assets assets;
  assets.assets.emplace(role("source"), png(5));
  assets.assets.emplace(role("text-free"), png(5));
  assets.assets.emplace(role("bubble-mask"), png(2));
  // Three roles use two distinct blobs; blob 5 appears once in the record, and no entities are
  // listed.
  auto record = codec::encode(assets, any_reference()).value();
  EXPECT_EQ(std::vector(record.blobs().begin(), record.blobs().end()),
            (std::vector<storage::BlobId>{blob(2), blob(5)}));
  EXPECT_TRUE(record.entities().empty());

  ReferenceContext without_two([](const EntityId&) { return true; },
                               [](const storage::BlobId& id) { return id != blob(2); });
  // encode refuses the unavailable blob too, with the same message as validate.
  EXPECT_EQ(message_of(assets.validate(without_two)), invalid("asset blob is missing"));
  EXPECT_EQ(codec::encode(assets, without_two).error().message(), invalid("asset blob is missing"));
}

TEST(AssetsComponent, Encoding) {
  Assets assets;
  Asset cleaned{ocr_origin(), blob(9), "image/jpeg",
                AssetMetadata{std::nullopt, std::nullopt, {{"areas", "[]"}}}};
  assets.assets.emplace(role("text-free"), cleaned);
  assets.assets.emplace(role("source"), png(1));
  Bytes bytes = encoded(assets);
  // Entries in role order: "source" first.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 5), (Bytes{1, 2, 1, 6, 's'}));
  EXPECT_EQ(read_bytes<Assets>(bytes).value(), assets);

  // A role that repeats: the later entry wins.
  Bytes twice{1, 2};
  // Two entries under the same role, with blobs 3 and 4, written one after the other.
  for (std::uint8_t b : {3, 4}) {
    Bytes entry = encoded(role("source"));
    Bytes asset = encoded(png(b));
    twice.insert(twice.end(), entry.begin(), entry.end());
    twice.insert(twice.end(), asset.begin(), asset.end());
  }
  auto read = read_bytes<Assets>(twice).value();
  ASSERT_EQ(read.assets.size(), 1u);
  // Only the entry with blob 4, read last, survives.
  EXPECT_EQ(read.assets.begin()->second.blob, blob(4));

  EXPECT_EQ(read_error<Assets>({2}), deserialize("Invalid revision `2` for type `Assets`"));
  Bytes asset = encoded(png(1));
  // The first byte is overwritten to give Asset an unknown revision.
  asset[0] = 2;
  EXPECT_EQ(read_error<Asset>(asset), deserialize("Invalid revision `2` for type `Asset`"));
  EXPECT_EQ(read_error<AssetMetadata>({2}),
            deserialize("Invalid revision `2` for type `AssetMetadata`"));
  // An option byte of 7 is refused, with its value quoted.
  EXPECT_EQ(read_error<AssetMetadata>({1, 7}), deserialize("Invalid option value 7"));
  Bytes wide{1, 1, 253, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
  // Only the error kind is compared for this overflowing input.
  EXPECT_EQ(read_bytes<AssetMetadata>(wide).error().kind(),
            base::CodecError::Kind::IntegerOverflow);
  // Cut inside the 32 bytes of the blob id.
  asset[0] = 1;
  asset.resize(3 + 1 + 10);
  EXPECT_EQ(read_error<Asset>(asset), "An IO error occured: failed to fill whole buffer");
  // A truncated Assets fails the same way as the truncated Asset, with an IO error rather than a
  // deserialize message.
  EXPECT_EQ(read_error<Assets>({1, 200}), "An IO error occured: failed to fill whole buffer");
}

// AssetInput holds its bytes through a shared pointer. A copy points at the same buffer, and
// create keeps the very pointer it is given rather than copying.
TEST(AssetsComponent, InputSharesItsBytes) {
  auto input = AssetInput::create(Bytes{1, 2, 3}, "image/png", {});
  EXPECT_EQ(*input.bytes, (Bytes{1, 2, 3}));
  AssetInput copy = input;
  EXPECT_EQ(copy.bytes.get(), input.bytes.get());
  auto shared = std::make_shared<const Bytes>(Bytes{4});
  EXPECT_EQ(AssetInput::create(shared, "image/png", {}).bytes.get(), shared.get());
}

}  // namespace
}  // namespace tovana::scene
