/*
 * Checks that a fatal libjpeg error while reading a header jumps back through the JpegFailure's
 * jump buffer to the caller, and that libjpeg's formatted message is left in the failure.
 */
#include "renderer/frame/jpeg_failure.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovana::renderer::images {
namespace {

// Nothing with a destructor lives in this frame: libjpeg's error jumps back into it.
bool read_header(const std::vector<std::uint8_t>& bytes, JpegFailure& failure) {
  // The error manager must be installed before setjmp and jpeg_create_decompress, because creation
  // can already raise a fatal error.
  jpeg_decompress_struct info;
  info.err = jpeg_errors(failure);
  // setjmp returns zero on the first pass. A nonzero return means a fatal error jumped here, so
  // the struct is destroyed and false is returned.
  if (setjmp(failure.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  jpeg_destroy_decompress(&info);
  return true;
}

TEST(JpegFailure, AFatalErrorReturnsToTheCallerWithLibjpegsMessage) {
  JpegFailure failure{};
  EXPECT_FALSE(read_header({'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'}, failure));
  EXPECT_EQ(std::string(failure.message), "Not a JPEG file: starts with 0x6e 0x6f");
}

}  // namespace
}  // namespace tovana::renderer::images
