#pragma once
// The input of the writer: the flattened page and its layers, already rendered.

#include "psd/descriptor.hpp"
#include "psd/rgba_image.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovana::psd {
namespace document {

struct Layer {
  std::string name;  // written as an ASCII Pascal string and as a UTF-16 `luni` block
  RgbaImage image;   // each side 1..2147483647
  // Present for an editable text layer: adds its `TySh` block.
  std::optional<PsdTextMetadata> text;
  std::uint32_t id = 0;   // the `lyid` block
  std::int32_t left = 0;  // canvas position of the image's top-left pixel
  std::int32_t top = 0;
  bool hidden = false;
};

}  // namespace document

struct PsdDocument {
  // The whole page; its size is the canvas size (each side 1..30000, which the document builder
  // enforces and serialize refuses to pass).
  RgbaImage composite;
  // Written as layer records in this order, the first record first (the bottom of the stack).
  std::vector<document::Layer> layers;

  std::uint32_t width() const { return composite.width; }
  std::uint32_t height() const { return composite.height; }
};

}  // namespace tovana::psd
