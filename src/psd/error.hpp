#pragma once
// The one error of the PSD export: the writer, its descriptors and the page document. Callers
// show text() and then the chain of sources() joined with ": ".
//
// The scene, the renderer and the image decoder sit above this module, so their errors are
// carried by what the user sees of them: the wrapped error's own display text and its chain of
// causes, which keeps the wrappers transparent (text() is the wrapped text, sources() its
// causes). The caller converts, for example
//
//   PsdExportError::renderer(e.text(), e.sources())
//
// Entity ids are carried as the UUIDs they hold and shown hyphenated, as the scene shows them.

#include "base/uuid.hpp"
#include "rasterizer/error.hpp"

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tovana::psd {

class PsdExportError {
 public:
  struct UnsupportedDimensions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  struct MissingAsset {
    base::Uuid page;
    std::string role;
  };
  struct MissingRenderedEntity {
    base::Uuid entity;
  };
  struct TooManyLayers {
    std::uint64_t count = 0;
  };
  struct MismatchedMaskDimensions {
    std::uint32_t left_width = 0;
    std::uint32_t left_height = 0;
    std::uint32_t right_width = 0;
    std::uint32_t right_height = 0;
  };
  struct InvalidLayerBounds {
    std::string layer;
    std::int32_t width = 0;  // saturated at 2147483647
    std::int32_t height = 0;
  };
  struct InvalidChannelEncoding {
    std::string layer;
    std::uint64_t row = 0;
    std::uint64_t length = 0;
  };
  struct InvalidDescriptor {
    std::string message;
  };
  // An error of another module as the user sees it: its display text and its causes.
  struct Wrapped {
    std::string text;
    std::vector<std::string> sources;
  };
  struct Scene {
    Wrapped error;
  };
  struct Renderer {
    Wrapped error;
  };
  struct Rasterizer {
    rasterizer::Error error;
  };
  struct Image {
    Wrapped error;
  };
  struct Io {
    std::string message;  // the I/O error's own text
  };
  using Variant =
      std::variant<UnsupportedDimensions, MissingAsset, MissingRenderedEntity, TooManyLayers,
                   MismatchedMaskDimensions, InvalidLayerBounds, InvalidChannelEncoding,
                   InvalidDescriptor, Scene, Renderer, Rasterizer, Image, Io>;

  template <class T>
  requires(std::is_constructible_v<Variant, T> && !std::is_same_v<std::decay_t<T>, PsdExportError>)
      PsdExportError(T&& v)  // NOLINT: each variant converts
      : v_(std::forward<T>(v)) {}
  PsdExportError(rasterizer::Error e)  // NOLINT: rasterizer errors pass through
      : v_(Rasterizer{std::move(e)}) {}

  static PsdExportError unsupported_dimensions(std::uint32_t width, std::uint32_t height) {
    return UnsupportedDimensions{width, height};
  }
  static PsdExportError missing_asset(const base::Uuid& page, std::string role) {
    return MissingAsset{page, std::move(role)};
  }
  static PsdExportError missing_rendered_entity(const base::Uuid& entity) {
    return MissingRenderedEntity{entity};
  }
  static PsdExportError too_many_layers(std::uint64_t count) { return TooManyLayers{count}; }
  static PsdExportError mismatched_mask_dimensions(std::uint32_t left_width,
                                                   std::uint32_t left_height,
                                                   std::uint32_t right_width,
                                                   std::uint32_t right_height) {
    return MismatchedMaskDimensions{left_width, left_height, right_width, right_height};
  }
  // Width and height as they were, shown saturated at 2147483647.
  static PsdExportError invalid_layer_bounds(std::string layer, std::uint64_t width,
                                             std::uint64_t height);
  static PsdExportError invalid_channel_encoding(std::string layer, std::uint64_t row,
                                                 std::uint64_t length) {
    return InvalidChannelEncoding{std::move(layer), row, length};
  }
  static PsdExportError invalid_descriptor(std::string message) {
    return InvalidDescriptor{std::move(message)};
  }
  static PsdExportError scene(std::string text, std::vector<std::string> sources = {}) {
    return Scene{Wrapped{std::move(text), std::move(sources)}};
  }
  static PsdExportError renderer(std::string text, std::vector<std::string> sources = {}) {
    return Renderer{Wrapped{std::move(text), std::move(sources)}};
  }
  static PsdExportError image(std::string text, std::vector<std::string> sources = {}) {
    return Image{Wrapped{std::move(text), std::move(sources)}};
  }
  static PsdExportError io(std::string message) { return Io{std::move(message)}; }

  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

  // The display text, exactly as the user sees it.
  std::string text() const;
  // The causes behind text(), nearest first.
  std::vector<std::string> sources() const;
  // text() and sources() joined with ": ".
  std::string full_text() const;
  std::string to_string() const { return text(); }

 private:
  Variant v_;
};

}  // namespace tovana::psd
