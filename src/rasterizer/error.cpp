/*
 * Builds the display text of each error kind from its detail, version or fixed wording, and
 * exposes the codec error's own text as the cause of Encode and Decode errors.
 */
#include "rasterizer/error.hpp"

#include <fmt/format.h>

namespace tovana::rasterizer {

std::string Error::message() const {
  switch (kind_) {
    case Kind::Encode:
      return "failed to encode prepared frame packet";
    case Kind::Decode:
      return "failed to decode prepared frame packet";
    case Kind::UnsupportedManifestVersion:
      return fmt::format("unsupported prepared frame manifest version {}", version_);
    case Kind::UnsupportedResourceVersion:
      return fmt::format("unsupported prepared resource version {}", version_);
    case Kind::Invalid:
      return fmt::format("invalid rasterizer input: {}", detail_);
    case Kind::Backend:
      return fmt::format("rasterizer backend failed: {}", detail_);
  }
  // Reached only for a kind value outside the enumeration, which yields an empty message.
  return {};
}

std::optional<std::string> Error::source() const {
  // Only Encode and Decode set codec_, so other kinds have no cause.
  if (codec_) return codec_->message();
  return std::nullopt;
}

}  // namespace tovana::rasterizer
