/*
 * Serializes action descriptors and assembles a text layer's type-tool block from its metadata.
 * Descriptors are built as temporaries by chaining with_item. write_descriptor_object writes the
 * name, the class id and the item count, then each key through write_id and each value through
 * write_payload; a nested object recurses back into write_descriptor_object. type_tool_data
 * encodes the engine data, places it in the text descriptor, and writes versions, transform, both
 * descriptors and rounded bounds into one PsdWriter. Any failure returns through TRY, leaving
 * whatever bytes were already written.
 */
#include "psd/descriptor.hpp"

#include "base/overloaded.hpp"
#include "base/quoted.hpp"
#include "base/try.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovana::psd {
using base::Overloaded;

namespace {

// The key is validated before anything is written, so an invalid key stops its item before any of
// the item's bytes reach the writer.
tl::expected<void, PsdExportError> write_id(PsdWriter& w, std::string_view id) {
  TRY(validate_descriptor_id(id));
  return w.write_ascii_or_class_id(id);
}

// Each alternative writes its four-character type code and then its payload; Long, Double and
// UnitPixels always return success, while the others can fail on their strings, length or nested
// object.
tl::expected<void, PsdExportError> write_payload(PsdWriter& w, const DescriptorValue& value) {
  return std::visit(
      Overloaded{
          [&](const DescriptorValue::Text& v) -> tl::expected<void, PsdExportError> {
            w.write_ascii("TEXT");
            return w.write_unicode_string_with_padding(v.text);
          },
          [&](const DescriptorValue::Enum& v) -> tl::expected<void, PsdExportError> {
            // Both ids are checked before "enum" is written, so a bad type or value id leaves no
            // dangling type code.
            TRY(validate_descriptor_id(v.type_id));
            TRY(validate_descriptor_id(v.value_id));
            w.write_ascii("enum");
            TRY(w.write_ascii_or_class_id(v.type_id));
            return w.write_ascii_or_class_id(v.value_id);
          },
          [&](const DescriptorValue::Long& v) -> tl::expected<void, PsdExportError> {
            w.write_ascii("long");
            w.write_i32(v.value);
            return {};
          },
          [&](const DescriptorValue::Double& v) -> tl::expected<void, PsdExportError> {
            w.write_ascii("doub");
            w.write_f64(v.value);
            return {};
          },
          [&](const DescriptorValue::UnitPixels& v) -> tl::expected<void, PsdExportError> {
            w.write_ascii("UntF");
            w.write_ascii("#Pxl");
            w.write_f64(v.value);
            return {};
          },
          [&](const DescriptorValue::RawData& v) -> tl::expected<void, PsdExportError> {
            // The length field is 32 bits, so a larger vector is rejected before its type code is
            // written rather than having its size silently truncated by the cast below.
            if (!fits_u32(v.bytes.size())) {
              return tl::make_unexpected(PsdExportError::invalid_descriptor(fmt::format(
                  "raw data of {} bytes does not fit its length field", v.bytes.size())));
            }
            w.write_ascii("tdta");
            w.write_u32(static_cast<std::uint32_t>(v.bytes.size()));
            w.write_bytes(v.bytes);
            return {};
          },
          [&](const DescriptorValue::Object& v) -> tl::expected<void, PsdExportError> {
            // The nested object goes through the same writer, so its class id, keys and item count
            // are validated just like the outer one.
            w.write_ascii("Objc");
            return write_descriptor_object(w, v.object);
          },
      },
      value.value());
}

// Halves away from zero, clamped to the 32-bit range; NaN gives 0.
std::int32_t round_bound(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The clamps come before the cast because converting an out-of-range double to int32 is
  // undefined; for example, 3e9 becomes 2147483647, and -2.5 rounds to -3.
  if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

DescriptorValue enumeration(std::string type_id, std::string value_id) {
  return DescriptorValue::Enum{std::move(type_id), std::move(value_id)};
}

const char* orientation(const PsdTextMetadata& text) {
  return text.vertical ? "Vrtc" : "Hrzn";
}

}  // namespace

DescriptorObject::DescriptorObject(std::string name, std::string class_id)
    : name_(std::move(name)), class_id_(std::move(class_id)) {}

// Only callable on an rvalue, so each link of a chain moves the items along instead of copying
// them; the source object is moved from and should not be reused.
DescriptorObject DescriptorObject::with_item(std::string key, DescriptorValue value) && {
  items_.push_back(DescriptorItem{std::move(key), std::move(value)});
  return std::move(*this);
}

tl::expected<void, PsdExportError> validate_descriptor_id(std::string_view id) {
  if (id.empty()) {
    return tl::make_unexpected(
        PsdExportError::invalid_descriptor("descriptor IDs must not be empty"));
  }
  // Bytes are compared as unsigned char because plain char may be signed, which would make bytes
  // of 0x80 and above negative and let them pass; control characters below 0x80 are still
  // accepted.
  if (std::any_of(id.begin(), id.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return tl::make_unexpected(PsdExportError::invalid_descriptor(
        fmt::format("descriptor IDs must be ASCII: {}", base::quoted(id))));
  }
  return {};
}

tl::expected<void, PsdExportError> write_descriptor_object(PsdWriter& w,
                                                           const DescriptorObject& object) {
  TRY(validate_descriptor_id(object.class_id()));
  TRY(w.write_unicode_string_with_padding(object.name()));
  TRY(w.write_ascii_or_class_id(object.class_id()));
  // The count is checked before it is written, since the field holding it is 32 bits.
  if (!fits_u32(object.items().size())) {
    return tl::make_unexpected(PsdExportError::invalid_descriptor(
        fmt::format("{} items do not fit a descriptor", object.items().size())));
  }
  w.write_u32(static_cast<std::uint32_t>(object.items().size()));
  for (const auto& item : object.items()) {
    TRY(write_id(w, item.key));
    TRY(write_payload(w, item.value));
  }
  return {};
}

DescriptorObject bounds_descriptor(std::string class_id, double left, double top, double right,
                                   double bottom) {
  return DescriptorObject("", std::move(class_id))
      .with_item("Left", DescriptorValue::UnitPixels{left})
      .with_item("Top ", DescriptorValue::UnitPixels{top})
      .with_item("Rght", DescriptorValue::UnitPixels{right})
      .with_item("Btom", DescriptorValue::UnitPixels{bottom});
}

// Only the fields the engine data needs are copied; the frame, transform and text_index go into
// the descriptors and the block instead.
TextEngineSpec engine_spec(const PsdTextMetadata& text) {
  TextEngineSpec text_spec;
  text_spec.text = text.text;
  text_spec.fonts = text.fonts;
  text_spec.font_index = text.font_index;
  text_spec.font_size = text.font_size;
  text_spec.box_width = text.box_width;
  text_spec.box_height = text.box_height;
  text_spec.fill_color = text.fill_color;
  text_spec.vertical = text.vertical;
  text_spec.justification = text.justification;
  return text_spec;
}

DescriptorObject text_descriptor(const PsdTextMetadata& text,
                                 std::vector<std::uint8_t> engine_data) {
  // "bounds" and "boundingBox" both come from the same frame, and the orientation enumeration
  // follows the vertical flag.
  return DescriptorObject("", "TxLr")
      .with_item("Txt ", DescriptorValue::Text{text.text})
      .with_item("textGridding", enumeration("textGridding", "None"))
      .with_item("Ornt", enumeration("Ornt", orientation(text)))
      .with_item("AntA", enumeration("Annt", "antiAliasSharp"))
      .with_item("bounds", DescriptorValue::Object{bounds_descriptor("bounds", text.left, text.top,
                                                                     text.right, text.bottom)})
      .with_item("boundingBox", DescriptorValue::Object{bounds_descriptor(
                                    "boundingBox", text.left, text.top, text.right, text.bottom)})
      .with_item("TextIndex", DescriptorValue::Long{text.text_index})
      .with_item("EngineData", DescriptorValue::RawData{std::move(engine_data)});
}

DescriptorObject warp_descriptor(const PsdTextMetadata& text) {
  // Describes an unwarped text: style warpNone and zero amounts, with warpRotate reusing the
  // layer's orientation so it agrees with the text descriptor's "Ornt".
  return DescriptorObject("", "warp")
      .with_item("warpStyle", enumeration("warpStyle", "warpNone"))
      .with_item("warpValue", DescriptorValue::Double{0.0})
      .with_item("warpPerspective", DescriptorValue::Double{0.0})
      .with_item("warpPerspectiveOther", DescriptorValue::Double{0.0})
      .with_item("warpRotate", enumeration("Ornt", orientation(text)))
      .with_item("bounds", DescriptorValue::Object{bounds_descriptor("bounds", text.left, text.top,
                                                                     text.right, text.bottom)});
}

tl::expected<std::vector<std::uint8_t>, PsdExportError> type_tool_data(
    const PsdTextMetadata& text) {
  // The engine data is encoded first, so an encoding failure returns before any block bytes exist.
  std::vector<std::uint8_t> engine_data = TRY(encode_engine_data(engine_spec(text)));
  const DescriptorObject text_object = text_descriptor(text, std::move(engine_data));
  PsdWriter w;
  // The block starts with version 1 and the six transform doubles in xx, xy, yx, yy, tx, ty order;
  // 50, 16 and the later 1 and 16 are further fixed fields written before each descriptor.
  w.write_u16(1);
  for (double v : {text.xx, text.xy, text.yx, text.yy, text.tx, text.ty})
    w.write_f64(v);
  w.write_u16(50);
  w.write_u32(16);
  TRY(write_descriptor_object(w, text_object));
  w.write_u16(1);
  w.write_u32(16);
  TRY(write_descriptor_object(w, warp_descriptor(text)));
  // The integer bounds are written top, left, bottom, right, an order that differs from the Left,
  // Top, Rght, Btom items of the descriptors.
  w.write_i32(round_bound(text.top));
  w.write_i32(round_bound(text.left));
  w.write_i32(round_bound(text.bottom));
  w.write_i32(round_bound(text.right));
  w.pad_to(4);
  return std::move(w).take();
}

}  // namespace tovana::psd
