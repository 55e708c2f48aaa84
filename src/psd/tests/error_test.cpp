/*
 * Checks the user-facing text of each PsdExportError constructor and how the wrapping kinds expose
 * their sources. The first test runs a table of errors against exact strings; the second covers
 * the source list, full_text and the alternative check.
 */
#include "psd/error.hpp"

#include <gtest/gtest.h>

namespace tovana::psd {
namespace {

// Dereferences the parse result unchecked, so the fixed literal must parse.
base::Uuid page_id() {
  return *base::Uuid::parse("0190b6c2-1234-7abc-8def-0123456789ab");
}

TEST(PsdExportError, Texts) {
  struct Case {
    PsdExportError error;
    const char* text;
  };
  // Asset names are quoted with quote, backslash and newline escaped; a width of 4000000000 is
  // printed clamped to int32 max; scene and renderer errors show only their own text, not their
  // sources.
  const Case cases[] = {
      {PsdExportError::unsupported_dimensions(30001, 200),
       "classic PSD only supports dimensions up to 30000x30000, got 30001x200"},
      {PsdExportError::missing_asset(page_id(), "source"),
       "page 0190b6c2-1234-7abc-8def-0123456789ab is missing the \"source\" scene asset"},
      {PsdExportError::missing_asset(page_id(), "a\"b\\c\n"),
       "page 0190b6c2-1234-7abc-8def-0123456789ab is missing the \"a\\\"b\\\\c\\n\" scene asset"},
      {PsdExportError::missing_rendered_entity(page_id()),
       "renderer did not produce pixels for scene entity 0190b6c2-1234-7abc-8def-0123456789ab"},
      {PsdExportError::too_many_layers(32768),
       "PSD layer count exceeds the classic format limit: 32768"},
      {PsdExportError::mismatched_mask_dimensions(100, 200, 100, 201),
       "mask dimensions differ: 100x200 and 100x201"},
      {PsdExportError::invalid_layer_bounds("Cleanup", 0, 5),
       "invalid layer bounds for Cleanup: 0x5"},
      {PsdExportError::invalid_layer_bounds("Big", 4000000000u, 7),
       "invalid layer bounds for Big: 2147483647x7"},
      {PsdExportError::invalid_channel_encoding("Merged Composite", 3, 70000),
       "RLE row 3 for Merged Composite exceeded PSD limits (70000 bytes)"},
      {PsdExportError::invalid_descriptor("descriptor IDs must not be empty"),
       "invalid descriptor data: descriptor IDs must not be empty"},
      {PsdExportError::scene("invalid project: broken", {"cause"}), "invalid project: broken"},
      {PsdExportError::renderer("text layout failed for entity x", {"no face"}),
       "text layout failed for entity x"},
      {PsdExportError::image("unsupported image format"), "unsupported image format"},
      {PsdExportError(rasterizer::Error::backend("device lost")),
       "rasterizer backend failed: device lost"},
      {PsdExportError::io("No space left on device"), "I/O error: No space left on device"},
  };
  // Compares text() only; the source chain is checked in the next test.
  for (const auto& c : cases)
    EXPECT_EQ(c.error.text(), c.text);
}

TEST(PsdExportError, WrappersAreTransparentAndIoHasItsSource) {
  // full_text joins the text and each source with ": ", in order.
  const auto scene = PsdExportError::scene("scene text", {"first", "second"});
  EXPECT_EQ(scene.sources(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(scene.full_text(), "scene text: first: second");
  EXPECT_EQ(PsdExportError::renderer("r", {"why"}).full_text(), "r: why");
  // An I/O error keeps its message as its single source, while too_many_layers has none.
  EXPECT_EQ(PsdExportError::io("disk full").sources(), (std::vector<std::string>{"disk full"}));
  EXPECT_TRUE(PsdExportError::too_many_layers(1).sources().empty());
  // Building from a rasterizer::Error selects the Rasterizer alternative.
  EXPECT_TRUE(PsdExportError(rasterizer::Error::invalid("x")).is<PsdExportError::Rasterizer>());
}

}  // namespace
}  // namespace tovana::psd
