#pragma once
// Action descriptors, the typed key-value records in which a text layer's type-tool block
// (`TySh`) stores its text and warp settings, and the block itself.
//
// A descriptor is its name (a Unicode string; every descriptor here has the empty name), its
// class id, a count and its items, each a key and a typed value. Ids, keys and enumeration
// values are written in the id form of PsdWriter::write_ascii_or_class_id and must be non-empty
// ASCII.

#include "psd/engine_data.hpp"
#include "psd/error.hpp"
#include "psd/psd_writer.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovana::psd {

struct DescriptorItem;
class DescriptorValue;

class DescriptorObject {
 public:
  DescriptorObject(std::string name, std::string class_id);

  // Appends one item; descriptors are built as chains of with_item.
  DescriptorObject with_item(std::string key, DescriptorValue value) &&;

  const std::string& name() const { return name_; }
  const std::string& class_id() const { return class_id_; }
  const std::vector<DescriptorItem>& items() const { return items_; }

 private:
  std::string name_;
  std::string class_id_;
  std::vector<DescriptorItem> items_;
};

// A value and its type code, in the forms this writer uses.
class DescriptorValue {
 public:
  struct Text {  // "TEXT": a Unicode string
    std::string text;
  };
  struct Enum {  // "enum": a type id and a value id
    std::string type_id;
    std::string value_id;
  };
  struct Long {  // "long"
    std::int32_t value = 0;
  };
  struct Double {  // "doub"
    double value = 0;
  };
  struct UnitPixels {  // "UntF" in pixels ("#Pxl"), the only unit written
    double value = 0;
  };
  struct RawData {  // "tdta": a 32-bit length and the bytes
    std::vector<std::uint8_t> bytes;
  };
  struct Object {  // "Objc": a nested descriptor
    DescriptorObject object;
  };
  using Value = std::variant<Text, Enum, Long, Double, UnitPixels, RawData, Object>;

  template <class T>
  requires(std::is_constructible_v<Value, T> && !std::is_same_v<std::decay_t<T>, DescriptorValue>)
      DescriptorValue(T&& v)  // NOLINT: each kind converts
      : v_(std::forward<T>(v)) {}

  const Value& value() const { return v_; }

 private:
  Value v_;
};

struct DescriptorItem {
  std::string key;
  DescriptorValue value;
};

// Ok for a non-empty ASCII id; otherwise InvalidDescriptor with "descriptor IDs must not be
// empty" or "descriptor IDs must be ASCII: {}" (the id quoted).
tl::expected<void, PsdExportError> validate_descriptor_id(std::string_view id);

// Writes `object`: its class id is validated before any byte is written, each key and
// enumeration id just before it is written. A failure leaves what was written so far; the
// caller throws the whole file away.
tl::expected<void, PsdExportError> write_descriptor_object(PsdWriter& w,
                                                           const DescriptorObject& object);

// An empty-named descriptor of class `class_id` with the pixel items "Left", "Top ", "Rght",
// "Btom".
DescriptorObject bounds_descriptor(std::string class_id, double left, double top, double right,
                                   double bottom);

// What a text layer carries so that its text stays editable.
struct PsdTextMetadata {
  std::string text;
  std::vector<std::string> fonts;                   // every family of the page's texts, each once
  double left = 0, top = 0, right = 0, bottom = 0;  // the text frame in page pixels
  // The frame's transform: its rotation and its origin.
  double xx = 1, xy = 0, yx = 0, yy = 1, tx = 0, ty = 0;
  std::uint32_t font_index = 0;  // this layer's font in `fonts`, 0 when it has none
  double font_size = 0;          // pixels
  double box_width = 1, box_height = 1;
  std::int32_t text_index = 0;   // 1-based among the page's texts
  std::uint32_t fill_color = 0;  // packed RGBA, red in the lowest byte
  bool vertical = false;
  Justification justification = Justification::Left;
};

// The engine data input of a layer's metadata.
TextEngineSpec engine_spec(const PsdTextMetadata& text);

// The `TxLr` text descriptor and the `warp` descriptor of a layer, with `engine_data` as the
// text descriptor's "EngineData".
DescriptorObject text_descriptor(const PsdTextMetadata& text,
                                 std::vector<std::uint8_t> engine_data);
DescriptorObject warp_descriptor(const PsdTextMetadata& text);

// The data of a layer's `TySh` block: versions, transform, both descriptors and the bounds
// rounded to integers, padded to a multiple of 4 bytes.
tl::expected<std::vector<std::uint8_t>, PsdExportError> type_tool_data(const PsdTextMetadata& text);

}  // namespace tovana::psd
