/*
 * Turns a PsdExportError into the strings the user sees by visiting its variant. text() gives one
 * message per kind and passes the wrapped kinds' stored text through unchanged. sources() gives
 * the chain of causes, and full_text() joins the two; none of them change the error.
 */
#include "psd/error.hpp"

#include "base/overloaded.hpp"
#include "base/quoted.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace tovana::psd {
using base::Overloaded;

namespace {

// Clamps a 64-bit value to 2147483647 for display, so 5000000000 becomes 2147483647; smaller
// values pass unchanged.
std::int32_t saturated(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(std::min(value, kMax));
}

}  // namespace

PsdExportError PsdExportError::invalid_layer_bounds(std::string layer, std::uint64_t width,
                                                    std::uint64_t height) {
  // Both sides are saturated to fit the int32 fields, so a width of 3000000000 is shown as
  // 2147483647.
  return InvalidLayerBounds{std::move(layer), saturated(width), saturated(height)};
}

std::string PsdExportError::text() const {
  return std::visit(
      Overloaded{
          [](const UnsupportedDimensions& e) {
            // The width and height are shown as stored, with no saturation.
            return fmt::format("classic PSD only supports dimensions up to 30000x30000, got {}x{}",
                               e.width, e.height);
          },
          [](const MissingAsset& e) {
            // The page shows as its hyphenated UUID text, and the role is quoted by base::quoted.
            return fmt::format("page {} is missing the {} scene asset", e.page.to_string(),
                               base::quoted(e.role));
          },
          [](const MissingRenderedEntity& e) {
            return fmt::format("renderer did not produce pixels for scene entity {}",
                               e.entity.to_string());
          },
          [](const TooManyLayers& e) {
            return fmt::format("PSD layer count exceeds the classic format limit: {}", e.count);
          },
          [](const MismatchedMaskDimensions& e) {
            return fmt::format("mask dimensions differ: {}x{} and {}x{}", e.left_width,
                               e.left_height, e.right_width, e.right_height);
          },
          [](const InvalidLayerBounds& e) {
            return fmt::format("invalid layer bounds for {}: {}x{}", e.layer, e.width, e.height);
          },
          [](const InvalidChannelEncoding& e) {
            return fmt::format("RLE row {} for {} exceeded PSD limits ({} bytes)", e.row, e.layer,
                               e.length);
          },
          [](const InvalidDescriptor& e) {
            return fmt::format("invalid descriptor data: {}", e.message);
          },
          [](const Scene& e) { return e.error.text; },
          [](const Renderer& e) { return e.error.text; },
          [](const Rasterizer& e) { return e.error.message(); },
          [](const Image& e) { return e.error.text; },
          [](const Io& e) { return fmt::format("I/O error: {}", e.message); },
      },
      v_);
}

std::vector<std::string> PsdExportError::sources() const {
  // Scene, renderer and image errors return their stored chains. A rasterizer error yields at most
  // one source, its source() when present. An I/O error gives its own message as its one source,
  // and every other kind has none.
  return std::visit(Overloaded{
                        [](const Scene& e) { return e.error.sources; },
                        [](const Renderer& e) { return e.error.sources; },
                        [](const Image& e) { return e.error.sources; },
                        [](const Rasterizer& e) {
                          std::vector<std::string> chain;
                          if (auto s = e.error.source()) chain.push_back(std::move(*s));
                          return chain;
                        },
                        [](const Io& e) { return std::vector<std::string>{e.message}; },
                        [](const auto&) { return std::vector<std::string>{}; },
                    },
                    v_);
}

// Each source is appended after ": ", so text "render failed" with sources ["a", "b"] gives
// "render failed: a: b". With no sources the result is text() alone.
std::string PsdExportError::full_text() const {
  std::string out = text();
  for (const auto& s : sources())
    out += ": " + s;
  return out;
}

}  // namespace tovana::psd
