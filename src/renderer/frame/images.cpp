/*
 * Turns encoded page images into their declared size or into RGBA8 pixels, and caches decoded
 * images by blob. read_header picks the format through guess_format and reads the size from the
 * PNG IHDR, the JPEG frame header or libwebp's info. decode stops at that header, while
 * decode_pixels goes on to the format's decoder, which checks the size against the surface limits
 * and the image_guards bounds before it sets aside the whole RGBA buffer. Every decoder fails with
 * a plain string, which is wrapped with the blob into an Image error.
 */
#include "renderer/frame/images.hpp"

#include "rasterizer/prepared.hpp"
#include "renderer/frame/image_guards.hpp"
#include "renderer/frame/jpeg_failure.hpp"

#include <fmt/format.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace tovana::renderer::images {

namespace {

using rasterizer::SharedBytes;

struct Header {
  Format format;
  Size size;
};

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
std::uint32_t be16(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 8) | p[1];
}

// Offsets: the eight-byte signature, then the chunk length at 8, the type at 12, the width at 16
// and the height at 20, so 24 bytes are the least that can hold both sides.
expected<Size, std::string> png_size(std::span<const std::uint8_t> b) {
  // The first chunk must be IHDR: length 13, then width and height.
  if (b.size() < 24) return make_unexpected(std::string("PNG header is truncated"));
  if (be32(b.data() + 8) != 13 || std::memcmp(b.data() + 12, "IHDR", 4) != 0) {
    return make_unexpected(std::string("PNG does not start with its IHDR chunk"));
  }
  return Size{be32(b.data() + 16), be32(b.data() + 20)};
}

// Starts at 2, just past the start-of-image marker. The loop needs four bytes (marker and segment
// length) at each step, and a header cut short ends in the "no frame header" failure.
expected<Size, std::string> jpeg_size(std::span<const std::uint8_t> b) {
  // Walk the marker segments up to the first start-of-frame.
  std::size_t i = 2;
  while (i + 4 <= b.size()) {
    if (b[i] != 0xFF) return make_unexpected(std::string("JPEG marker is corrupt"));
    std::uint8_t marker = b[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    // Start of image, TEM and the restart markers carry no length field and are only two bytes
    // long.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    std::uint32_t length = be16(b.data() + i + 2);
    if (length < 2) return make_unexpected(std::string("JPEG segment length is invalid"));
    // C4 (Huffman tables), C8 (reserved) and CC (arithmetic conditioning) share the start-of-frame
    // range without being frame headers.
    bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (i + 9 > b.size()) break;
      // The frame header holds the length at +2, the precision at +4, the height at +5 and the
      // width at +7, so the width is read second in the file but given first.
      return Size{be16(b.data() + i + 7), be16(b.data() + i + 5)};
    }
    if (marker == 0xD9 || marker == 0xDA) break;  // no frame header before the scan
    // The segment length counts its own two bytes but not the marker, hence the extra 2.
    i += 2 + length;
  }
  return make_unexpected(std::string("JPEG has no frame header"));
}

expected<Size, std::string> webp_size(std::span<const std::uint8_t> b) {
  int w = 0, h = 0;
  if (!WebPGetInfo(b.data(), b.size(), &w, &h) || w <= 0 || h <= 0) {
    return make_unexpected(std::string("WebP header is invalid"));
  }
  return Size{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

expected<Header, std::string> read_header(std::span<const std::uint8_t> b) {
  auto format = guess_format(b);
  if (!format) return make_unexpected(std::string("the image format could not be determined"));
  expected<Size, std::string> size = *format == Format::kPng    ? png_size(b)
                                     : *format == Format::kJpeg ? jpeg_size(b)
                                                                : webp_size(b);
  if (!size) return make_unexpected(size.error());
  return Header{*format, *size};
}

Error image_error(const storage::BlobId& blob, std::string message) {
  return Error(Error::Image{blob, Failure(std::move(message))});
}

// Pixels are allocated only for a size within the surface limits.
expected<void, std::string> check_surface(const Size& s) {
  if (!rasterizer::is_valid_surface(s.width, s.height)) {
    return make_unexpected(
        fmt::format("image size {}x{} exceeds the decoding limits", s.width, s.height));
  }
  return {};
}

// libpng's simplified reader, which turns every layout into RGBA8 in one pass, wants the whole
// buffer before its first row. So the rows of an image beyond kUnprovenBytes are inflated once
// into a single scratch row first: data that ends early fails there, before room is set aside.
struct PngCheck {
  // A fixed char array rather than a std::string, because png_check_fail leaves by longjmp and no
  // destructor would run.
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at;
  char message[200];
};

// at never passes size, so size - at cannot wrap; png_error does not return here but ends in
// png_check_fail's jump.
void png_check_read(png_structp png, png_bytep out, png_size_t length) {
  auto* check = static_cast<PngCheck*>(png_get_io_ptr(png));
  if (length > check->size - check->at) png_error(png, "PNG data is truncated");
  std::memcpy(out, check->data + check->at, length);
  check->at += length;
}

// Messages longer than 199 characters are cut to fit the buffer.
void png_check_fail(png_structp png, png_const_charp message) {
  auto* check = static_cast<PngCheck*>(png_get_error_ptr(png));
  std::snprintf(check->message, sizeof check->message, "%s", message);
  png_longjmp(png, 1);
}

// Warnings are dropped: this pass only asks whether the rows are all present.
void png_check_quiet(png_structp, png_const_charp) {}

// libpng reports errors by jumping back here, so nothing with a destructor lives in this frame.
bool png_rows_present(PngCheck& check) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &check, png_check_fail, png_check_quiet);
  if (png == nullptr) {
    std::snprintf(check.message, sizeof check.message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // Set before anything can jump, so that the failure path frees it.
  png_bytep volatile row = nullptr;
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    if (row != nullptr) png_free(png, row);
    png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    return false;
  }
  // What the simplified reader forgives, this pass forgives too: it looks only for missing data.
  png_set_benign_errors(png, 1);
  png_set_read_fn(png, &check, png_check_read);
  png_read_info(png, info);
  // Seven passes for an Adam7-interlaced image and one otherwise; every pass reads height rows
  // into the same scratch row.
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  row = static_cast<png_bytep>(png_malloc(png, png_get_rowbytes(png, info)));
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y)
      png_read_row(png, row, nullptr);
  }
  png_free(png, row);
  row = nullptr;
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

expected<std::vector<std::uint8_t>, std::string> decode_png(std::span<const std::uint8_t> b) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, b.data(), b.size())) {
    return make_unexpected(std::string(image.message));
  }
  auto checked = check_surface({image.width, image.height});
  // Three gates run in order, each only while the previous one held: the surface limits, the
  // deflate bound on the IDAT bytes, and for large images the full row pass.
  if (checked && !png_data_holds(b)) {
    checked = make_unexpected(
        fmt::format("PNG data is too short for an image of {}x{}", image.width, image.height));
  }
  PngCheck check{b.data(), b.size(), 0, {}};
  // For example 4096x4096 RGBA is exactly 64 MiB and skips the row pass, while 4097x4096 takes it.
  if (checked && std::uint64_t{image.width} * image.height * 4 > kUnprovenBytes &&
      !png_rows_present(check)) {
    checked = make_unexpected(std::string(check.message));
  }
  if (!checked) {
    png_image_free(&image);
    return make_unexpected(checked.error());
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(std::size_t{image.width} * image.height * 4);
  // A zero row stride asks libpng for the packed width*4 stride that the buffer was sized for.
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return make_unexpected(message);
  }
  return pixels;
}

// Nothing with a destructor lives in this frame: libjpeg reports errors by jumping back here. The
// rows join the image as they are decoded, so a file that ends early fails having used the memory
// of the rows it held.
bool decode_jpeg_into(std::span<const std::uint8_t> b, std::vector<std::uint8_t>& pixels,
                      JpegFailure& failure) {
  jpeg_decompress_struct info;
  // The handler comes from jpeg_errors, with only emit_message swapped, so that libjpeg's
  // early-end warning becomes a jump to the setjmp below.
  info.err = jpeg_errors(failure);
  failure.manager.emit_message = refuse_truncated_jpeg;
  if (setjmp(failure.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, b.data(), static_cast<unsigned long>(b.size()));
  jpeg_read_header(&info, TRUE);
  if (!rasterizer::is_valid_surface(info.image_width, info.image_height)) {
    std::snprintf(failure.message, sizeof failure.message,
                  "image size %ux%u exceeds the decoding limits", info.image_width,
                  info.image_height);
    jpeg_destroy_decompress(&info);
    return false;
  }
  // The block counts read by jpeg_data_holds are filled in by jpeg_read_header, so this check has
  // to come after it and before jpeg_start_decompress.
  if (!jpeg_data_holds(info, b.size())) {
    std::snprintf(failure.message, sizeof failure.message,
                  "JPEG data is too short for an image of %ux%u", info.image_width,
                  info.image_height);
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  const std::size_t row_bytes = std::size_t{info.output_width} * 4;
  try {
    // The whole image is reserved at once so that the resizes in the loop never reallocate and
    // pixels.data() stays put while rows are written into it.
    pixels.reserve(row_bytes * info.output_height);
  } catch (const std::bad_alloc&) {
    std::snprintf(failure.message, sizeof failure.message, "out of memory");
    jpeg_destroy_decompress(&info);
    return false;
  }
  while (info.output_scanline < info.output_height) {
    // Within the room reserved: no allocation, nothing thrown.
    pixels.resize(row_bytes * (std::size_t{info.output_scanline} + 1));
    JSAMPROW row = pixels.data() + row_bytes * info.output_scanline;
    // Each call writes one row and moves output_scanline on by one, so the loop ends after
    // output_height rows.
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

expected<std::vector<std::uint8_t>, std::string> decode_jpeg(std::span<const std::uint8_t> b,
                                                             Size& size) {
  std::vector<std::uint8_t> pixels;
  JpegFailure failure{};
  if (!decode_jpeg_into(b, pixels, failure)) return make_unexpected(std::string(failure.message));
  auto header = jpeg_size(b);
  // size is set again from the frame header, the same parse that read_header used.
  if (header) size = *header;
  return pixels;
}

expected<std::vector<std::uint8_t>, std::string> decode_webp(std::span<const std::uint8_t> b,
                                                             const Size& size) {
  auto checked = check_surface(size);
  if (!checked) return make_unexpected(checked.error());
  const std::size_t bytes = std::size_t{size.width} * size.height * 4;
  // Only above kUnprovenBytes does the image pay for check_webp's second decode; smaller ones are
  // allocated on the header's word.
  if (bytes > kUnprovenBytes) {
    switch (check_webp(b, size.width, size.height)) {
      case WebpCheck::kSound:
        break;
      case WebpCheck::kTruncated:
        return make_unexpected(std::string("WebP data is truncated"));
      case WebpCheck::kInvalid:
        return make_unexpected(std::string("WebP data could not be decoded"));
    }
  }
  std::vector<std::uint8_t> pixels(bytes);
  if (!WebPDecodeRGBAInto(b.data(), b.size(), pixels.data(), pixels.size(),
                          static_cast<int>(size.width * 4))) {
    return make_unexpected(std::string("WebP data could not be decoded"));
  }
  return pixels;
}

}  // namespace

// Reads only the header: the encoded bytes are kept with the declared size and no pixels are
// decoded. A size that differs from the one given is InvalidInput rather than an Image error.
expected<std::pair<storage::BlobId, SharedImage>, Error> decode(storage::BlobId blob,
                                                                SharedBytes bytes,
                                                                std::optional<Size> expected) {
  auto header = read_header(bytes.span());
  if (!header) return make_unexpected(image_error(blob, header.error()));
  const Size& size = header->size;
  if (expected && *expected != size) {
    return make_unexpected(Error::invalid_input(
        fmt::format("blob {} is {}x{}, expected ({}, {})", blob.to_string(), size.width,
                    size.height, expected->width, expected->height)));
  }
  auto image = std::make_shared<const DecodedImage>(std::move(bytes), size.width, size.height);
  return std::pair<storage::BlobId, SharedImage>(blob, std::move(image));
}

expected<SharedBytes, Error> decode_pixels(storage::BlobId blob, const SharedBytes& bytes,
                                           std::uint32_t width, std::uint32_t height) {
  auto header = read_header(bytes.span());
  if (!header) return make_unexpected(image_error(blob, header.error()));
  Size size = header->size;
  expected<std::vector<std::uint8_t>, std::string> pixels =
      header->format == Format::kPng    ? decode_png(bytes.span())
      : header->format == Format::kJpeg ? decode_jpeg(bytes.span(), size)
                                        : decode_webp(bytes.span(), size);
  if (!pixels) return make_unexpected(image_error(blob, pixels.error()));
  // The decoded size is compared with the size the caller holds for the image, and a mismatch is
  // returned as InvalidInput.
  if (size.width != width || size.height != height) {
    return make_unexpected(Error::invalid_input(
        fmt::format("blob {} decoded as {}x{}, expected ({}, {})", blob.to_string(), size.width,
                    size.height, width, height)));
  }
  return SharedBytes::adopt(std::move(*pixels));
}

// The clock moves on at every lookup, a miss included, and a hit takes the new stamp, so the
// smallest stamp marks the entry touched longest ago.
SharedImage ImageCache::get(const storage::BlobId& blob) {
  ++clock_;
  auto it = entries_.find(blob);
  if (it == entries_.end()) return nullptr;
  it->second.stamp = clock_;
  return it->second.image;
}

void ImageCache::insert(const storage::BlobId& blob, SharedImage image) {
  ++clock_;
  // An image stored again under the same blob replaces the old entry, whose size is handed to
  // subtract first.
  if (auto it = entries_.find(blob); it != entries_.end()) {
    subtract(it->second.image->bytes.size());
    entries_.erase(it);
  }
  std::uint64_t length = image->bytes.size();
  // An image larger than the whole budget is not kept, and any old entry under the same blob is
  // already gone by then.
  if (length > budget_) return;
  used_bytes_ = length > UINT64_MAX - used_bytes_ ? UINT64_MAX : used_bytes_ + length;
  entries_.emplace(blob, Entry{std::move(image), clock_});
  // Each eviction scans every entry for the smallest stamp. Budget 100 holding 60 (stamp 1) and 30
  // (stamp 2): inserting 20 brings the total to 110, so the entry with stamp 1 leaves, if subtract
  // takes its 60 off the total.
  while (used_bytes_ > budget_ && !entries_.empty()) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.stamp < oldest->second.stamp) oldest = it;
    }
    subtract(oldest->second.image->bytes.size());
    entries_.erase(oldest);
  }
}

}  // namespace tovana::renderer::images
