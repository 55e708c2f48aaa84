/*
 * Pins the text, debug text and binary encoding of the storage ids and of Revision, the byte order
 * of blob ids, and the errors their readers give on another revision byte or on cut input.
 */
#include "storage/ids.hpp"

#include <gtest/gtest.h>

namespace tovana::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;

// UUID bytes 1 through 16, so both the text and the encoding can be read off in order.
base::Uuid counting_uuid() {
  base::Uuid u;
  for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>(i + 1);
  return u;
}

BlobId blob_with(std::uint8_t first, std::uint8_t last) {
  base::Hash256 h{};
  h[0] = first;
  h[31] = last;
  return BlobId::from_hash(h);
}

TEST(StorageIds, DocumentIdTextDebugAndEncoding) {
  DocumentId id = DocumentId::from_uuid(counting_uuid());
  EXPECT_EQ(id.to_string(), "01020304-0506-0708-090a-0b0c0d0e0f10");
  EXPECT_EQ(id.debug_string(), "DocumentId(01020304-0506-0708-090a-0b0c0d0e0f10)");
  base::Writer w;
  id.write(w);
  // A leading revision byte 1, then the 16 UUID bytes as they are.
  Bytes expected{1};
  for (int i = 1; i <= 16; ++i) expected.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(w.bytes(), expected);
  base::Reader r(w.bytes());
  EXPECT_EQ(DocumentId::read(r).value(), id);
  EXPECT_EQ(DocumentId::create().uuid().version(), 7);
}

TEST(StorageIds, RevisionTextAndEncoding) {
  Revision rev(300);
  EXPECT_EQ(rev.to_string(), "300");
  EXPECT_EQ(rev.debug_string(), "Revision(300)");
  EXPECT_EQ(fmt::format("{}", rev), "300");
  base::Writer w;
  rev.write(w);
  // Revision byte 1, then 0xFB, then 300 as the two little-endian bytes 0x2C and 0x01.
  EXPECT_EQ(w.bytes(), (Bytes{0x01, 0xFB, 0x2C, 0x01}));
  base::Reader r(w.bytes());
  EXPECT_EQ(Revision::read(r).value(), rev);
}

TEST(StorageIds, BlobIdOrderTextAndDebug) {
  // Order follows the bytes from the first on, so a larger first byte wins over any last byte.
  EXPECT_LT(blob_with(0, 1), blob_with(0, 2));
  EXPECT_LT(blob_with(0, 255), blob_with(1, 0));
  Bytes data{1, 2, 3};
  EXPECT_EQ(BlobId::for_bytes(data), BlobId::for_bytes(Bytes{1, 2, 3}));
  BlobId id = BlobId::for_bytes(data);
  // The text is 64 hex digits, and parse takes it back in lower or upper case.
  EXPECT_EQ(id.to_string().size(), 64u);
  EXPECT_EQ(BlobId::parse(id.to_string()), id);
  std::string upper = id.to_string();
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(BlobId::parse(upper), id);

  base::Hash256 h{};
  for (int i = 0; i < 32; ++i) h[i] = static_cast<std::uint8_t>(i + 1);
  std::string debug = BlobId::from_hash(h).debug_string();
  // Debug text lists the hash as a bracketed list of decimal bytes.
  EXPECT_EQ(debug.substr(0, 17), "BlobId([1, 2, 3, ");
  EXPECT_EQ(debug.substr(debug.size() - 8), "31, 32])");
  // A patch id over the same bytes prints the same as the blob id.
  EXPECT_EQ(PatchId::for_bytes(data).to_string(), id.to_string());
}

TEST(StorageIds, ReadersRefuseOtherRevisionsAndShortInput) {
  struct Case {
    Bytes bytes;
    std::string message;
  };
  Bytes short_blob{1};
  short_blob.resize(32, 7);  // revision and 31 bytes
  // Revision byte 1 and only three of the sixteen UUID bytes.
  Bytes short_doc{1, 1, 2, 3};
  std::vector<Case> cases{
      {{2}, "A deserialization error occured: Invalid revision `2` for type `BlobId`"},
      {short_blob, "An IO error occured: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    base::Reader r(c.bytes);
    auto result = BlobId::read(r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
  }
  base::Reader doc(short_doc);
  EXPECT_EQ(DocumentId::read(doc).error().kind(), base::CodecError::Kind::Io);
  Bytes doc_rev{3};
  base::Reader doc3(doc_rev);
  EXPECT_EQ(DocumentId::read(doc3).error().detail(), "Invalid revision `3` for type `DocumentId`");
  // A leading byte 0 is refused as Revision's own revision.
  Bytes rev_rev{0, 5};
  base::Reader rev(rev_rev);
  EXPECT_EQ(Revision::read(rev).error().detail(), "Invalid revision `0` for type `Revision`");
}

}  // namespace
}  // namespace tovana::storage
