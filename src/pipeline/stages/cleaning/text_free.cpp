/*
 * Loads a page's text-free image for cleaning, with the list of redrawn areas stored beside it.
 * load_text_free finds the text-free asset in the snapshot and fetches its decoded image through
 * the input's image cache. It drops an image whose size differs from the page, then reads the
 * optional areas attribute with parse_areas, which checks each value with coordinate. A missing
 * asset, a missing image or a size mismatch give an empty optional; malformed metadata or a failed
 * lookup give an error.
 */
#include "pipeline/stages/cleaning/text_free.hpp"

#include "base/try.hpp"
#include "pipeline/images/pixels.hpp"
#include "pipeline/run/json_read.hpp"
#include "scene/components/assets.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <utility>

namespace tovana::pipeline::stages::service::clean {
namespace {

using Json = json_read::Json;

// Accepts only JSON integers that are non-negative and fit in 32 bits: -1, 2.5 and 4294967296 all
// fail with the reader's type message.
tl::expected<std::uint32_t, ErrorChain> coordinate(const Json& value) {
  if (!value.is_number_unsigned() ||
      value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return tl::make_unexpected(ErrorChain(json_read::invalid_type(value, "u32").message));
  }
  return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

}  // namespace

// An empty JSON array gives an empty list, which is not the same as a missing attribute. The first
// bad entry or coordinate ends the parse, so a partly valid list gives no areas at all.
tl::expected<std::vector<::tovana::page::PixelRect>, ErrorChain> parse_areas(
    std::string_view text) {
  Json areas;
  // The reader's exception is the only way its message comes out; it goes no further than here.
  try {
    areas = Json::parse(text);
  } catch (const Json::parse_error& e) {
    return tl::make_unexpected(ErrorChain(e.what()));
  }
  if (!areas.is_array()) {
    return tl::make_unexpected(ErrorChain(json_read::invalid_type(areas, "a sequence").message));
  }
  std::vector<::tovana::page::PixelRect> out;
  out.reserve(areas.size());
  for (const Json& area : areas) {
    if (!area.is_array()) {
      return tl::make_unexpected(
          ErrorChain(json_read::invalid_type(area, "an array of length 4").message));
    }
    if (area.size() != 4) {
      return tl::make_unexpected(
          ErrorChain(json_read::invalid_length(area.size(), "an array of length 4").message));
    }
    const std::uint32_t x0 = TRY(coordinate(area[0]));
    const std::uint32_t y0 = TRY(coordinate(area[1]));
    const std::uint32_t x1 = TRY(coordinate(area[2]));
    const std::uint32_t y1 = TRY(coordinate(area[3]));
    out.push_back({x0, y0, x1, y1});
  }
  return out;
}

runtime::Task<tl::expected<std::optional<::tovana::page::clean::TextFree>, ErrorChain>>
load_text_free(const StageInput& input, std::uint32_t width, std::uint32_t height) {
  using TextFree = ::tovana::page::clean::TextFree;
  auto role = scene::AssetRole::create(scene::AssetRole::kTextFree);
  if (!role) co_return tl::make_unexpected(ErrorChain(role.error()));
  auto asset = input.snapshot.asset(input.page, *role);
  if (!asset) co_return tl::make_unexpected(ErrorChain(asset.error()));
  // The lookup succeeded but the page has no text-free asset, which is none rather than an error.
  if (!*asset) co_return std::optional<TextFree>();

  auto image = co_await input.images->get(input.snapshot, std::string(scene::AssetRole::kTextFree),
                                          input.page);
  if (!image) co_return tl::make_unexpected(std::move(image).error());
  if (!*image) co_return std::optional<TextFree>();
  const resize::AnyImage& decoded = **image;
  // For example, a 1000 x 1500 page given a 500 x 750 image yields none.
  if (resize::width_of(decoded) != width || resize::height_of(decoded) != height) {
    co_return std::optional<TextFree>();
  }

  TextFree text_free;
  const auto& attributes = (*asset)->metadata.attributes;
  // The areas are parsed before the image is converted, so bad metadata fails the whole load even
  // when the image itself is usable. Without the attribute, areas keep their default.
  if (const auto found = attributes.find(std::string(kAreasAttribute)); found != attributes.end()) {
    auto areas = parse_areas(found->second);
    if (!areas) co_return tl::make_unexpected(std::move(areas).error());
    text_free.areas = *std::move(areas);
  }
  text_free.image = pixels::to_rgb8(decoded);
  co_return std::optional<TextFree>(std::move(text_free));
}

}  // namespace tovana::pipeline::stages::service::clean
