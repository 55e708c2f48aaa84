/*
 * Turns a text-free image into its stored bytes and asset attributes. encode_text_free chooses a
 * one-channel or an RGB JPEG, and text_free_attributes writes the area list in the JSON form that
 * parse_areas reads back.
 */
#include "pipeline/stages/cleaning/text_free_encode.hpp"

#include "pipeline/images/image_encode.hpp"
#include "pipeline/stages/cleaning/text_free.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <utility>

namespace tovana::pipeline::stages::service::clean {

tl::expected<std::vector<std::uint8_t>, ErrorChain> encode_text_free(const resize::Rgb8& image) {
  const auto& samples = image.samples();
  bool grey = true;
  // Stops at the first pixel whose channels differ; a trailing partial pixel is never examined.
  for (std::size_t i = 0; grey && i + 2 < samples.size(); i += 3)
    grey = samples[i] == samples[i + 1] && samples[i] == samples[i + 2];

  tl::expected<std::vector<std::uint8_t>, std::string> bytes;
  if (grey) {
    resize::Grey8 plane(image.width(), image.height());
    auto& out = plane.samples();
    // In a grey image all three channels are equal, so the red sample alone carries the value.
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = samples[3 * i];
    bytes = encode::jpeg_grey(plane, kTextFreeQuality);
  } else {
    bytes = encode::jpeg(image, kTextFreeQuality);
  }
  if (!bytes) return tl::make_unexpected(ErrorChain(std::move(bytes).error()));
  return std::move(*bytes);
}

tl::expected<std::map<std::string, std::string>, ErrorChain> text_free_attributes(
    const std::optional<std::vector<::tovana::page::PixelRect>>& areas) {
  std::map<std::string, std::string> attributes;
  // No path here returns an error. A rect {1, 2, 3, 4} is stored as "[[1,2,3,4]]".
  if (!areas) return attributes;
  nlohmann::json list = nlohmann::json::array();
  for (const ::tovana::page::PixelRect& r : *areas)
    list.push_back({r.x0, r.y0, r.x1, r.y1});
  // Integers only, so the dump cannot meet invalid UTF-8 and throw.
  attributes.emplace(std::string(kAreasAttribute), list.dump());
  return attributes;
}

}  // namespace tovana::pipeline::stages::service::clean
