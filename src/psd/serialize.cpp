/*
 * Builds a PSD in two phases. First it encodes every layer's channels and extra data, checks every
 * bound and length while summing the layer info's length, and encodes the merged image. Only then
 * does it fill a single PsdWriter, reserved to the exact total, in file order. Every failure comes
 * from the first phase, so an error returns before any file byte exists. The prepared layers and
 * bounds from the first phase are indexed in parallel with document.layers in the second.
 */
#include "psd/serialize.hpp"

#include "base/try.hpp"
#include "psd/packbits.hpp"
#include "psd/psd_writer.hpp"
#include "psd/unicode.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace tovana::psd {
namespace {

// These are RGBA indices in the order the records list them: alpha first as −1, then red, green
// and blue.
constexpr std::array<std::size_t, 4> kLayerChannels = {3, 0, 1, 2};  // ids −1, 0, 1, 2
constexpr std::size_t kMaxNameUnits = 255;
constexpr std::int64_t kMaxI32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kMinI32 = std::numeric_limits<std::int32_t>::min();

// The bytes a layer record takes besides its extra data.
constexpr std::size_t kRecordFixedBytes = 16 + 2 + 4 * 6 + 4 + 4 + 4 + 4;

// Holds one layer's encoded channels and extra data, built ahead of the records so every length
// field is known before it is written.
struct PreparedLayer {
  std::vector<EncodedChannel> channels;
  std::vector<std::uint8_t> extra;
};

struct Bounds {
  std::int32_t top, left, bottom, right;
};

// Only the pixels the buffer really holds are scanned, the smaller of width × height and size / 4,
// so a short buffer is never read past; a short buffer is reported later by the encoder.
bool has_transparency(const RgbaImage& image) {
  const std::uint64_t pixels =
      std::min<std::uint64_t>(std::uint64_t{image.width} * image.height, image.pixels.size() / 4);
  const std::uint8_t* p = image.pixels.data();
  for (std::uint64_t i = 0; i < pixels; ++i) {
    if (p[4 * i + 3] != 255) return true;
  }
  return false;
}

void write_unicode_name(PsdWriter& w, std::string_view name) {
  std::vector<std::uint16_t> units;
  bool full = false;
  for_each_code_point(name, [&](char32_t cp) {
    // Once a code point would push the name past 255 units, it and every later one are dropped, so
    // no code point is cut in half.
    if (full || units.size() + utf16_units(cp) > kMaxNameUnits) {
      full = true;
      return;
    }
    for_each_utf16_unit(cp, [&](std::uint16_t u) { units.push_back(u); });
  });
  const std::size_t n = units.size();
  const std::size_t length = (4 + 2 * n + 3) / 4 * 4;
  w.write_ascii("8BIM");
  w.write_ascii("luni");
  w.write_u32(static_cast<std::uint32_t>(length));
  w.write_u32(static_cast<std::uint32_t>(n));
  for (auto u : units)
    w.write_u16(u);
  if (n % 2 == 1) w.write_u16(0);
}

tl::expected<std::vector<std::uint8_t>, PsdExportError> extra_data(const document::Layer& layer) {
  PsdWriter w;
  w.write_u32(0);  // no layer mask
  w.write_u32(0);  // no blending ranges
  w.write_pascal_string(layer.name, 4);
  write_unicode_name(w, layer.name);
  w.write_ascii("8BIM");
  w.write_ascii("lyid");
  w.write_u32(4);
  w.write_u32(layer.id);
  w.write_ascii("8BIM");
  w.write_ascii("lclr");
  w.write_u32(8);
  w.write_zeros(8);
  if (layer.text) {
    const auto data = TRY(type_tool_data(*layer.text));
    // The TySh length is rounded up to even. A 101-byte block is given length 102 and is followed
    // by one zero byte.
    const std::uint64_t length = (data.size() + 1) / 2 * 2;
    if (!fits_u32(length)) {
      return tl::make_unexpected(PsdExportError::invalid_descriptor(
          fmt::format("a type-tool block of {} bytes does not fit its length field", length)));
    }
    w.write_ascii("8BIM");
    w.write_ascii("TySh");
    w.write_u32(static_cast<std::uint32_t>(length));
    w.write_bytes(data);
    if (data.size() % 2 == 1) w.write_u8(0);
  }
  // Pads the whole extra data to a multiple of 4, so its size field in the record is a multiple of
  // 4.
  w.pad_to(4);
  return std::move(w).take();
}

// The record's rectangle, or InvalidLayerBounds when a side or an edge leaves the signed 32-bit
// range, or when a channel or the extra data is too long for its 32-bit length field.
tl::expected<Bounds, PsdExportError> record_bounds(const document::Layer& layer,
                                                   const PreparedLayer& prepared) {
  const std::int64_t width = layer.image.width;
  const std::int64_t height = layer.image.height;
  auto invalid = [&] {
    return tl::make_unexpected(
        PsdExportError::invalid_layer_bounds(layer.name, layer.image.width, layer.image.height));
  };
  // Edges are computed in 64 bits, so top + height can pass the int32 range without wrapping
  // before it is checked.
  if (width > kMaxI32 || height > kMaxI32) return invalid();
  const std::int64_t bottom = std::int64_t{layer.top} + height;
  const std::int64_t right = std::int64_t{layer.left} + width;
  if (bottom > kMaxI32 || bottom < kMinI32 || right > kMaxI32 || right < kMinI32) return invalid();
  for (const auto& channel : prepared.channels) {
    // The +2 is the compression field that precedes each channel's bytes; the record's channel
    // length counts it.
    if (!fits_u32(std::uint64_t{channel.bytes.size()} + 2)) return invalid();
  }
  if (!fits_u32(prepared.extra.size())) return invalid();
  return Bounds{layer.top, layer.left, static_cast<std::int32_t>(bottom),
                static_cast<std::int32_t>(right)};
}

// Works on a copy and trusts width × height, which serialize checks against the buffer before
// calling here.
RgbaImage over_white(const RgbaImage& composite) {
  RgbaImage out = composite;
  const std::size_t pixels = std::size_t{out.width} * out.height;
  std::uint8_t* p = out.pixels.data();
  for (std::size_t i = 0; i < pixels; ++i, p += 4) {
    const std::uint8_t a = p[3];
    // This is only a shortcut, since blending at a = 255 gives (255c + 128) / 255 = c anyway.
    if (a == 255) continue;
    p[0] = blend_over_white(p[0], a);
    p[1] = blend_over_white(p[1], a);
    p[2] = blend_over_white(p[2], a);
  }
  return out;
}

}  // namespace

tl::expected<std::vector<std::uint8_t>, PsdExportError> serialize(const PsdDocument& document) {
  // Readers refuse a classic header with a larger side, whoever built the document.
  if (document.width() < 1 || document.width() > kMaxSide || document.height() < 1 ||
      document.height() > kMaxSide) {
    return tl::make_unexpected(
        PsdExportError::unsupported_dimensions(document.width(), document.height()));
  }
  const auto& layers = document.layers;
  if (layers.size() > kMaxLayers) {
    return tl::make_unexpected(PsdExportError::too_many_layers(layers.size()));
  }
  // This one flag decides the merged channel count, the header's channel count and the sign of the
  // layer count.
  const bool transparent = has_transparency(document.composite);

  std::vector<PreparedLayer> prepared;
  prepared.reserve(layers.size());
  // Layers are prepared in document order, so the first layer that fails supplies the error.
  for (const auto& layer : layers) {
    auto channels = TRY(encode_image_rle(layer.image, kLayerChannels, layer.name));
    auto extra = TRY(extra_data(layer));
    prepared.push_back(PreparedLayer{std::move(channels), std::move(extra)});
  }

  // The layer info: the count, the records, the channel data, padding to 4.
  std::vector<Bounds> bounds;
  bounds.reserve(layers.size());
  // The 2 is the layer count field.
  std::uint64_t info_length = 2;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const Bounds layer_bounds = TRY(record_bounds(layers[i], prepared[i]));
    bounds.push_back(layer_bounds);
    info_length += kRecordFixedBytes + prepared[i].extra.size();
    for (const auto& channel : prepared[i].channels)
      info_length += 2 + channel.bytes.size();
    // The section length counts the layer info and two 32-bit fields.
    if (!fits_u32(info_length + 3 + 8)) {
      return tl::make_unexpected(PsdExportError::invalid_layer_bounds(
          layers[i].name, layers[i].image.width, layers[i].image.height));
    }
  }
  // Without layers the layer info is empty, without even its count: readers refuse a count of 0.
  const std::uint64_t padded_info_length = layers.empty() ? 0 : (info_length + 3) / 4 * 4;

  // The composite is only copied when its colours have to be put over white.
  std::vector<EncodedChannel> merged;
  if (transparent) {
    const RgbaImage& composite = document.composite;
    // The encoder checks the buffer as well, but over_white would read it first, so the check
    // comes before the copy.
    if (std::uint64_t{composite.width} * composite.height > composite.pixels.size() / 4) {
      return tl::make_unexpected(PsdExportError::invalid_layer_bounds(
          kMergedCompositeLabel, composite.width, composite.height));
    }
    static constexpr std::array<std::size_t, 4> kChannels = {0, 1, 2, 3};
    merged = TRY(encode_image_rle(over_white(composite), kChannels, kMergedCompositeLabel));
  } else {
    static constexpr std::array<std::size_t, 3> kChannels = {0, 1, 2};
    merged = TRY(encode_image_rle(document.composite, kChannels, kMergedCompositeLabel));
  }

  // The total is the 26-byte header, the colour-mode, resources, section and info length fields,
  // the padded info, the global mask field, and the merged compression field, plus each merged
  // channel below.
  std::uint64_t total = 26 + 4 + 4 + 4 + 4 + padded_info_length + 4 + 2;
  for (const auto& channel : merged)
    total += channel.bytes.size();

  PsdWriter w;
  w.reserve(total);
  w.write_ascii("8BPS");
  w.write_u16(1);
  w.write_zeros(6);
  // The header's channel count is 4 with the merged alpha, otherwise 3.
  w.write_u16(transparent ? 4 : 3);
  w.write_u32(document.height());
  w.write_u32(document.width());
  // Depth 8, then colour mode 3, which is RGB.
  w.write_u16(8);
  w.write_u16(3);
  w.write_u32(0);  // colour mode data
  w.write_u32(0);  // image resources

  // The section length counts the info length field, the padded info and the global mask field.
  w.write_u32(static_cast<std::uint32_t>(4 + padded_info_length + 4));
  w.write_u32(static_cast<std::uint32_t>(padded_info_length));
  const std::size_t info_start = w.size();
  const auto count = static_cast<std::int16_t>(layers.size());
  // Without layers no count is written, which matches the info length of 0 written above.
  if (count != 0) w.write_i16(transparent ? static_cast<std::int16_t>(-count) : count);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const auto& layer = layers[i];
    const auto& b = bounds[i];
    w.write_i32(b.top);
    w.write_i32(b.left);
    w.write_i32(b.bottom);
    w.write_i32(b.right);
    w.write_u16(static_cast<std::uint16_t>(prepared[i].channels.size()));
    for (const auto& channel : prepared[i].channels) {
      w.write_i16(channel.id);
      // The record's length includes the 2-byte compression field written before the channel's
      // bytes below.
      w.write_u32(static_cast<std::uint32_t>(channel.bytes.size() + 2));
    }
    w.write_ascii("8BIM");
    w.write_ascii("norm");
    w.write_u8(255);                   // opacity
    w.write_u8(0);                     // clipping
    w.write_u8(layer.hidden ? 2 : 0);  // flags
    w.write_u8(0);
    w.write_u32(static_cast<std::uint32_t>(prepared[i].extra.size()));
    w.write_bytes(prepared[i].extra);
  }
  for (auto& layer : prepared) {
    for (auto& channel : layer.channels) {
      // Compression 1 is PackBits. Each channel's bytes are already its row counts followed by its
      // rows.
      w.write_u16(1);
      w.write_bytes(channel.bytes);
      channel.bytes = {};  // what is written is no longer needed
    }
  }
  // Pads the info, measured from just after its length field, up to the padded length written
  // above.
  while ((w.size() - info_start) % 4 != 0)
    w.write_u8(0);
  w.write_u32(0);  // global layer mask info

  // The merged image has one compression field, then every channel's row counts before any
  // channel's rows, hence the split spans.
  w.write_u16(1);
  for (const auto& channel : merged)
    w.write_bytes(channel.row_counts());
  for (const auto& channel : merged)
    w.write_bytes(channel.packed_rows());
  return std::move(w).take();
}

}  // namespace tovana::psd
