/*
 * Encodes 8-bit images to JPEG through libjpeg into memory, and to PNG through page::write_png.
 * jpeg_of and png_of refuse empty images first. compress runs libjpeg under setjmp, writing into a
 * buffer that libjpeg allocates, and jpeg_of frees that buffer after copying it into a vector. The
 * public functions differ only in the channel count they pass through.
 */
#include "pipeline/images/image_encode.hpp"

#include "page/png_write.hpp"
#include "renderer/frame/jpeg_failure.hpp"

#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tovana::pipeline::encode {
namespace {

using Bytes = tl::expected<std::vector<std::uint8_t>, std::string>;

using renderer::images::JpegFailure;

// No object with a destructor lives in this frame, so leaving it by longjmp is sound.
template <unsigned Channels>
bool compress(const resize::Image<std::uint8_t, Channels>& image, int quality,
              JpegFailure& failure, unsigned char** out, unsigned long* size) {
  jpeg_compress_struct info;
  info.err = renderer::images::jpeg_errors(failure);
  // libjpeg errors jump here, with the text left in failure.message.
  if (setjmp(failure.jump) != 0) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  // libjpeg allocates and grows this buffer; out and size hold it once compression finishes.
  jpeg_mem_dest(&info, out, size);
  info.image_width = image.width();
  info.image_height = image.height();
  info.input_components = static_cast<int>(Channels);
  // One channel is encoded as grey, anything else as RGB.
  info.in_color_space = Channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  // TRUE keeps the quantization tables within baseline limits at low quality values.
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // The cast is needed because libjpeg takes non-const rows; the encoder reads them.
    JSAMPROW row = const_cast<JSAMPROW>(image.row(info.next_scanline));
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

template <unsigned Channels>
Bytes jpeg_of(const resize::Image<std::uint8_t, Channels>& image, int quality) {
  if (image.empty()) return tl::make_unexpected(std::string("cannot encode an empty image"));
  JpegFailure failure{};
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const bool done = compress(image, quality, failure, &out, &size);
  // The buffer is freed on both paths, including after a failure that left a partial buffer;
  // freeing a null pointer does nothing.
  std::unique_ptr<unsigned char, decltype(&std::free)> held(out, &std::free);
  if (!done) return tl::make_unexpected(std::string(failure.message));
  return std::vector<std::uint8_t>(out, out + size);
}

template <unsigned Channels>
Bytes png_of(const resize::Image<std::uint8_t, Channels>& image) {
  if (image.empty()) return tl::make_unexpected(std::string("cannot encode an empty image"));
  // The samples are passed with the width, height and channel count, so write_png knows the row
  // layout.
  return page::write_png(image.samples(), image.width(), image.height(), Channels);
}

}  // namespace

Bytes jpeg(const resize::Rgb8& image, int quality) { return jpeg_of(image, quality); }

Bytes jpeg_grey(const resize::Grey8& image, int quality) { return jpeg_of(image, quality); }

Bytes png_grey(const resize::Grey8& image) {
  return png_of(image);
}

Bytes png_rgb(const resize::Rgb8& image) {
  return png_of(image);
}

Bytes png_rgba(const resize::Image<std::uint8_t, 4>& image) {
  return png_of(image);
}

}  // namespace tovana::pipeline::encode
