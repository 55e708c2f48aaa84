/*
 * Checks, for one error of each kind, the text message() gives and the cause source() reports.
 * Codec errors enter through their conversion into the storage error, and only the end-of-input
 * and task cases carry a cause.
 */
#include "storage/error.hpp"

#include <gtest/gtest.h>

namespace tovana::storage {
namespace {

TEST(StorageError, DisplayTextsAndCauses) {
  // Two UUIDs that differ only in their last byte, so the mismatch text shows which id is the
  // state's and which the project's.
  base::Uuid a;
  a.bytes[15] = 1;
  base::Uuid b;
  b.bytes[15] = 2;
  // The only set byte is the first, so the blob text must lead with it as lowercase hex.
  base::Hash256 h{};
  h[0] = 0xab;
  struct Case {
    Error error;
    std::string text;
    std::optional<std::string> source;
  };
  std::vector<Case> cases{
      {Error::io_errno(ENOENT), "No such file or directory", std::nullopt},
      {base::CodecError::end_of_input(), "An IO error occured: failed to fill whole buffer",
       "failed to fill whole buffer"},
      {base::CodecError::invalid_bool(),
       "Tried to deserialize a boolean value with an invalid byte value.", std::nullopt},
      {Error::NotProject{}, "not a Tovana project", std::nullopt},
      {Error::Locked{}, "project is already open for writing", std::nullopt},
      {Error::UnsupportedFormat{2}, "unsupported Tovana project format 2", std::nullopt},
      {Error::DocumentMismatch{DocumentId::from_uuid(a), DocumentId::from_uuid(b)},
       "state belongs to document 00000000-0000-0000-0000-000000000001, not "
       "00000000-0000-0000-0000-000000000002",
       std::nullopt},
      {Error::BlobNotFound{BlobId::from_hash(h)},
       "blob ab00000000000000000000000000000000000000000000000000000000000000 was not found",
       std::nullopt},
      {Error::GenerationConflict{Revision(3), Revision(3)},
       "state generation conflict: expected newer than 3, got 3", std::nullopt},
      {Error::Task{"project save task failed", "task was cancelled"}, "project save task failed",
       "task was cancelled"},
      {Error::invalid_data("state checksum mismatch"),
       "invalid storage data: state checksum mismatch", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.source(), c.source) << c.text;
  }
}

}  // namespace
}  // namespace tovana::storage
