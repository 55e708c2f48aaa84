/*
 * Renders a font family's preview to WebP bytes. The fonts service draws the preview scene
 * asynchronously. A compute task then rasterizes it at the preview height on the given rasterizer
 * and encodes it, and failures from either stage come back as font resource errors.
 */
#include "rasterizer/native.hpp"
#include "renderer/frame/renderer.hpp"
#include "renderer/text/previews.hpp"
#include "runtime/thread_pool.hpp"

#include <webp/encode.h>

#include <utility>

namespace tovana::renderer {
namespace {

constexpr float kQuality = 85;

// Encodes at quality 85 from tightly packed RGBA rows (stride width × 4). The encoder's buffer is
// freed on both paths, after its bytes are copied into an owned vector.
expected<std::vector<std::uint8_t>, Failure> encode_webp(const rasterizer::native::Image& image) {
  // The glyphs are opaque black on nothing, so straight and premultiplied alpha differ only where
  // a caller draws in colour; the encoder wants straight alpha.
  const std::vector<std::uint8_t> pixels = image.unpremultiplied();
  std::uint8_t* out = nullptr;
  const std::size_t size =
      WebPEncodeRGBA(pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                     static_cast<int>(image.width * 4), kQuality, &out);
  // A zero size is the encoder's failure signal.
  if (size == 0) {
    WebPFree(out);
    return make_unexpected(Failure("could not encode the font preview as WebP"));
  }
  std::vector<std::uint8_t> bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

}  // namespace

runtime::Task<expected<std::vector<std::uint8_t>, Error>> Renderer::font_preview(
    std::string family, std::optional<std::string> text,
    std::shared_ptr<rasterizer::native::Rasterizer> gpu) const {
  std::shared_ptr<Fonts> service = fonts();
  // A missing text becomes an empty string, so the service chooses what an empty sample shows.
  auto drawn = co_await service->preview(std::move(family), text.value_or(std::string()));
  if (!drawn) co_return make_unexpected(Error(Error::FontResource{std::move(drawn).error()}));
  // The job owns the rasterizer and the drawn preview, so it stays valid on whichever thread runs
  // it.
  auto job = [gpu = std::move(gpu),
              preview = std::move(*drawn)]() -> expected<std::vector<std::uint8_t>, Failure> {
    // The background is a default-constructed Rgba.
    auto image = gpu->rasterize_scene(preview.scene, preview.width,
                                      static_cast<std::uint32_t>(kPreviewHeight),
                                      rasterizer::Rgba{}, 1, 0);
    if (!image) {
      return make_unexpected(
          Failure(image.error().message()).context("failed to rasterize the font preview"));
    }
    return encode_webp(*image);
  };
  auto encoded = co_await runtime::compute(job);
  if (!encoded) co_return make_unexpected(Error(Error::FontResource{std::move(encoded).error()}));
  co_return std::move(*encoded);
}

}  // namespace tovana::renderer
