/*
 * Encodes any image variant as a PNG held in memory. png() visits the variant, and rows_of turns
 * its samples into big-endian rows inside a Rows before libpng is entered. write_png then drives
 * libpng with callbacks that share one Sink: on_write appends each encoded chunk to the caller's
 * vector, and on_error copies the message into the sink and longjmps back to write_png's setjmp. A
 * false return from write_png becomes an ErrorChain carrying that message.
 */
#include "pipeline/stages/reading/read_png.hpp"

#include <png.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <string>
#include <type_traits>

namespace tovana::pipeline::read {
namespace {

// Rows of big-endian samples, as PNG stores them, prepared before libpng is entered.
struct Rows {
  // Sample rows exactly as PNG stores them; depth is 8 or 16 and stride is the byte length of one
  // row.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int depth = 8;
  int color_type = PNG_COLOR_TYPE_GRAY;
  std::vector<std::uint8_t> bytes;
  std::size_t stride = 0;
};

struct Sink {
  // Points at the caller's output vector; message receives libpng's error text, truncated to 255
  // characters.
  std::vector<std::uint8_t>* out = nullptr;
  char message[256] = {};
};

// Every count other than 1, 2 or 3 maps to RGB with alpha, 4 included.
int color_type_of(unsigned channels) {
  switch (channels) {
    case 1:
      return PNG_COLOR_TYPE_GRAY;
    case 2:
      return PNG_COLOR_TYPE_GRAY_ALPHA;
    case 3:
      return PNG_COLOR_TYPE_RGB;
    default:
      return PNG_COLOR_TYPE_RGB_ALPHA;
  }
}

template <class T, unsigned C>
Rows rows_of(const resize::Image<T, C>& image) {
  Rows rows;
  rows.width = image.width();
  rows.height = image.height();
  rows.color_type = color_type_of(C);
  // Only 8-bit images stay at 8 bits; 16-bit and float images are both written at 16.
  rows.depth = std::is_same_v<T, std::uint8_t> ? 8 : 16;
  const std::size_t bytes_per_sample = rows.depth / 8;
  // The image's stride is multiplied by bytes per sample, so it is counted in samples: 300 samples
  // a row at 16 bits gives 600 bytes.
  rows.stride = image.stride() * bytes_per_sample;
  rows.bytes.resize(rows.stride * rows.height);
  std::uint8_t* out = rows.bytes.data();
  for (const T sample : image.samples()) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      *out++ = sample;
    } else {
      // Each 16-bit value is written high byte first, as PNG requires.
      std::uint16_t v;
      if constexpr (std::is_same_v<T, std::uint16_t>) {
        v = sample;
      } else {
        // NaN becomes 0, and other values are clamped to 0..1 then scaled and rounded: 0.5 gives
        // lround(32767.5) = 32768, 1.7 gives 65535 and -0.2 gives 0.
        const float clamped = std::isnan(sample) ? 0.0f : std::clamp(sample, 0.0f, 1.0f);
        v = static_cast<std::uint16_t>(std::lround(clamped * 65535.0f));
      }
      *out++ = static_cast<std::uint8_t>(v >> 8);
      *out++ = static_cast<std::uint8_t>(v & 0xff);
    }
  }
  return rows;
}

// Never returns: it records the message, then jumps back to the setjmp in write_png.
void on_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
  std::snprintf(sink->message, sizeof sink->message, "%s", message);
  png_longjmp(png, 1);
}

// Warnings are dropped; they do not stop encoding.
void on_warning(png_structp, png_const_charp) {}

// Receives the encoded bytes in chunks; each one is appended in order to the caller's vector.
void on_write(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  sink->out->insert(sink->out->end(), data, data + length);
}

// Nothing is buffered on this side, so a flush has nothing to do.
void on_flush(png_structp) {}

// Holds no object with a destructor between setjmp and the end, so that a longjmp out of libpng
// skips nothing.
bool write_png(const Rows& rows, Sink& sink) {
  // The sink is the error pointer, so on_error can reach the message buffer.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
  if (png == nullptr) {
    std::snprintf(sink.message, sizeof sink.message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(sink.message, sizeof sink.message, "out of memory");
    return false;
  }
  // Returns nonzero when on_error jumps back; both structs are freed and the message is already in
  // the sink.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, on_write, on_flush);
  png_set_IHDR(png, info, rows.width, rows.height, rows.depth, rows.color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Rows are handed over one by one, each starting y·stride bytes into the prepared buffer.
  for (std::uint32_t y = 0; y < rows.height; ++y) {
    png_write_row(png, rows.bytes.data() + std::size_t{y} * rows.stride);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

tl::expected<std::vector<std::uint8_t>, ErrorChain> png(const resize::AnyImage& image) {
  // Picks the rows_of instance that matches the variant's active image type.
  const Rows rows = std::visit([](const auto& i) { return rows_of(i); }, image);
  std::vector<std::uint8_t> out;
  Sink sink;
  sink.out = &out;
  // On failure, any bytes already appended to out are discarded with it.
  if (!write_png(rows, sink)) {
    return tl::make_unexpected(ErrorChain(fmt::format("failed to encode PNG: {}", sink.message)));
  }
  return out;
}

}  // namespace tovana::pipeline::read
