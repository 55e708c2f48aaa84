/*
 * Encodes any decoded image as a PNG in memory with libpng's simplified write API. png dispatches
 * on the variant. Images with 8-bit samples go straight to encode with the PNG format that matches
 * their channel count. Deeper images are first converted to 8-bit RGBA by pixels::to_rgba8. encode
 * measures the output in a first pass, writes it in a second and trims the buffer to the bytes
 * written.
 */
#include "pipeline/page_png.hpp"

#include "pipeline/pixels.hpp"

#include <png.h>

#include <cstring>
#include <type_traits>
#include <variant>

namespace tovana::pipeline::read {
namespace {

template <unsigned Channels>
constexpr png_uint_32 format_of() {
  if constexpr (Channels == 1) return PNG_FORMAT_GRAY;
  if constexpr (Channels == 2) return PNG_FORMAT_GA;
  if constexpr (Channels == 3) return PNG_FORMAT_RGB;
  return PNG_FORMAT_RGBA;
}

template <unsigned Channels>
tl::expected<std::vector<std::uint8_t>, std::string> encode(
    const resize::Image<std::uint8_t, Channels>& image) {
  // Checked here so that an empty image gets a clear message instead of one from libpng.
  if (image.empty()) return tl::make_unexpected(std::string("cannot encode an empty image"));
  png_image info;
  // The simplified API expects a zeroed png_image with only the version and the image description
  // set.
  std::memset(&info, 0, sizeof info);
  info.version = PNG_IMAGE_VERSION;
  info.width = image.width();
  info.height = image.height();
  info.format = format_of<Channels>();
  const void* samples = image.samples().data();
  png_alloc_size_t size = 0;
  // A row stride of 0 lets libpng derive packed rows from width and format, and the 0 conversion
  // flag writes the 8-bit samples as they are. The message is copied out before png_image_free.
  if (!png_image_write_get_memory_size(info, size, 0, samples, 0, nullptr)) {
    std::string message = info.message;
    png_image_free(&info);
    return tl::make_unexpected(std::move(message));
  }
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&info, out.data(), &size, 0, samples, 0, nullptr)) {
    std::string message = info.message;
    png_image_free(&info);
    return tl::make_unexpected(std::move(message));
  }
  // The second pass may write fewer bytes than the estimate, so the vector is cut to the reported
  // size.
  out.resize(size);
  return out;
}

}  // namespace

tl::expected<std::vector<std::uint8_t>, std::string> png(const resize::AnyImage& image) {
  return std::visit(
      [&image](const auto& typed) -> tl::expected<std::vector<std::uint8_t>, std::string> {
        using Typed = std::decay_t<decltype(typed)>;
        if constexpr (std::is_same_v<typename Typed::Sample, std::uint8_t>) {
          return encode(typed);
        } else {
          return encode(pixels::to_rgba8(image));
        }
      },
      image);
}

}  // namespace tovana::pipeline::read
