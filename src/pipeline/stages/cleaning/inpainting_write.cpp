/*
 * Turns a cleaned and lettered page into one scene patch, and encodes the assets that go into it.
 * write_back opens an edit stamped with the run's generation and observes the page's assets and
 * the cleanup layer's assets. It then, in order, stores a new text-free image when there is one,
 * updates the ToRetouch marks, replaces generated translations, sets typographies and boxes, and
 * writes the cleanup layer's PNG. Any error returns before finish, so no patch is produced.
 * cleanup_png and text_free_asset do the encoding and are called from compute jobs.
 */
#include "pipeline/stages/cleaning/inpainting_write.hpp"

#include "base/try.hpp"
#include "pipeline/images/image_encode.hpp"
#include "pipeline/run/output.hpp"
#include "pipeline/stages/cleaning/cleanup_image.hpp"
#include "pipeline/stages/cleaning/text_free_encode.hpp"
#include "pipeline/stages/cleaning/to_retouch.hpp"
#include "scene/components/assets.hpp"
#include "scene/components/layers.hpp"
#include "scene/components/spatial.hpp"
#include "scene/components/text.hpp"

#include <fmt/format.h>

#include <map>

namespace tovana::pipeline::stages::inpainting {
namespace {

using scene::EntityId;
using ::tovana::page::PixelRect;
namespace clean = service::clean;

tl::expected<void, ErrorChain> write_to_retouch(scene::Edit& edit, const StageInput& input,
                                                const std::vector<clean::RetouchArea>& left) {
  // Keyed by region id, so a later area for the same region overwrites an earlier one.
  std::map<EntityId, PixelRect> areas;
  for (const clean::RetouchArea& a : left)
    areas.insert_or_assign(a.region, a.area);
  const std::vector<clean::TextRegion> regions = TRY(clean::text_regions(input));
  // Every text region is visited, not only those the cleaner left, so a stale mark on a region
  // that is now clean gets removed.
  for (const clean::TextRegion& region : regions) {
    const EntityId& id = region.first;
    const std::optional<to_retouch::ToRetouch> current =
        TRY(input.snapshot.component<to_retouch::ToRetouch>(id));
    const auto found = areas.find(id);
    if (found != areas.end()) {
      const PixelRect& a = found->second;
      // An unchanged mark is skipped, which adds no operation; for example, a mark of (10, 20, 50,
      // 60) matches an area with x0=10, y0=20, x1=50, y1=60.
      if (current && current->left == a.x0 && current->top == a.y0 && current->right == a.x1 &&
          current->bottom == a.y1)
        continue;
      to_retouch::ToRetouch mark;
      mark.origin = scene::Origin::user();  // the pipeline edit stamps its own
      mark.left = a.x0;
      mark.top = a.y0;
      mark.right = a.x1;
      mark.bottom = a.y1;
      TRY(edit.set(id, mark));
    } else if (current) {
      TRY(edit.observe<to_retouch::ToRetouch>(id));
      TRY(edit.remove<to_retouch::ToRetouch>(id));
    }
  }
  return {};
}

// A column layout's text replaces a generated translation; the user's stays.
tl::expected<void, ErrorChain> write_texts(scene::Edit& edit, const scene::Snapshot& snapshot,
                                           const clean::LetteredPage& lettered) {
  for (const auto& [layer, text] : lettered.texts) {
    const std::optional<scene::Translation> current =
        TRY(snapshot.component<scene::Translation>(layer));
    // Skipped when there is no translation, when the text already matches, or when the user wrote
    // it; otherwise only the text value changes and the rest of the component is kept.
    if (!current || current->text.value == text || current->text.origin.is_user()) continue;
    TRY(edit.observe<scene::Translation>(layer));
    scene::Translation replaced = *current;
    replaced.text.value = text;
    TRY(edit.set_over_generated(layer, replaced));
  }
  return {};
}

tl::expected<void, ErrorChain> write_layers(scene::Edit& edit, const scene::Snapshot& snapshot,
                                            const clean::LetteredPage& lettered) {
  for (const clean::LetteredLayer& l : lettered.layers) {
    const std::optional<scene::Typography> typography =
        TRY(snapshot.component<scene::Typography>(l.layer));
    // Typography and geometry are decided separately, so a box the user set stays even when the
    // typography is replaced, and the reverse.
    if (!typography || !typography->origin.is_user()) {
      TRY(edit.observe<scene::Typography>(l.layer));
      TRY(edit.set(l.layer, l.typography));
    }
    const std::optional<scene::Geometry> geometry =
        TRY(snapshot.component<scene::Geometry>(l.layer));
    if (!geometry || !geometry->origin.is_user()) {
      scene::Geometry box =
          scene::Geometry::rectangle(l.box.x0, l.box.y0, l.box.x1 - l.box.x0, l.box.y1 - l.box.y0);
      // The box takes the typography's origin, which clean_page set to the run's generation.
      box.origin = l.typography.origin;
      TRY(edit.observe<scene::Geometry>(l.layer));
      TRY(edit.set(l.layer, box));
    }
  }
  return {};
}

tl::expected<void, ErrorChain> write_cleanup(scene::Edit& edit, const StageInput& input,
                                             const InpaintInput& prepared,
                                             std::vector<std::uint8_t> png, std::uint32_t width,
                                             std::uint32_t height) {
  std::optional<EntityId> target = prepared.cleanup;
  // When the page has no cleanup layer yet, a new one is added as the page's first child.
  if (!target) {
    target = TRY(edit.add_entity(input.page, scene::Position::First{}));
    scene::RasterLayer layer;
    layer.origin = scene::Origin::user();  // stamped by the pipeline edit
    layer.name = std::string(kCleanupName);
    layer.kind = scene::RasterLayerKind::Cleanup;
    TRY(edit.set(*target, layer));
  }
  const scene::AssetRole source = TRY(scene::AssetRole::create(scene::AssetRole::kSource));
  scene::AssetMetadata metadata;
  metadata.width = width;
  metadata.height = height;
  // The PNG replaces the layer's source asset, and its recorded size is the cleaned image's size,
  // which cleanup_png checked against the page.
  TRY(edit.set_asset(*target, source,
                     scene::AssetInput::create(std::move(png), "image/png", std::move(metadata))));
  return {};
}

}  // namespace

// The cleanup layer's PNG, after checking that the cleaned page, the mask and the page image
// agree in size.
tl::expected<TextFreeAsset, ErrorChain> text_free_asset(
    const ::tovana::page::clean::TextFree& text_free) {
  // The image is stored as JPEG, and its areas go into the asset's attributes.
  std::vector<std::uint8_t> jpeg = TRY(clean::encode_text_free(text_free.image));
  std::map<std::string, std::string> attributes = TRY(clean::text_free_attributes(text_free.areas));
  return TextFreeAsset(std::move(jpeg), text_free.image.width(), text_free.image.height(),
                       std::move(attributes));
}

tl::expected<std::vector<std::uint8_t>, ErrorChain> cleanup_png(const StageInput& input,
                                                                const InpaintInput& prepared,
                                                                const resize::Rgb8& cleaned,
                                                                const resize::AnyImage* previous) {
  const std::uint32_t width = resize::width_of(*prepared.source);
  const std::uint32_t height = resize::height_of(*prepared.source);
  // The mask and the cleaned page must both match the source image, because cleanup_pixels asserts
  // that they agree and the layer has to cover the whole page.
  if (cleaned.width() != width || cleaned.height() != height || prepared.mask.width() != width ||
      prepared.mask.height() != height) {
    return tl::make_unexpected(ErrorChain(
        fmt::format("inpainted image dimensions do not match page {}", input.page.to_string())));
  }
  pixels::Rgba8 layer = cleanup_pixels(cleaned, prepared.mask);
  // An earlier layer of another size is ignored, and the new layer is used whole.
  if (input.region && previous != nullptr && resize::width_of(*previous) == width &&
      resize::height_of(*previous) == height)
    keep_outside(layer, pixels::to_rgba8(*previous), *input.region);
  auto png = encode::png_rgba(layer);
  if (!png) return tl::make_unexpected(ErrorChain(std::move(png).error()));
  return *std::move(png);
}

tl::expected<scene::Patch, ErrorChain> write_back(const StageInput& input,
                                                  const InpaintInput& prepared,
                                                  const clean::CleanedPage& cleaned,
                                                  std::vector<std::uint8_t> png,
                                                  const scene::Generation& generation,
                                                  std::optional<TextFreeAsset> text_free) {
  scene::Edit edit = input.snapshot.edit_as(generation);
  TRY(edit.observe_assets(input.page));
  if (prepared.cleanup) {
    TRY(edit.observe<scene::RasterLayer>(*prepared.cleanup));
    TRY(edit.observe_assets(*prepared.cleanup));
  }
  // Only a retouch run has a text-free image to store; it is set on the page under the text-free
  // role as JPEG.
  if (text_free) {
    const scene::AssetRole role = TRY(scene::AssetRole::create(scene::AssetRole::kTextFree));
    scene::AssetMetadata metadata;
    metadata.width = text_free->width;
    metadata.height = text_free->height;
    metadata.attributes = std::move(text_free->attributes);
    TRY(edit.set_asset(
        input.page, role,
        scene::AssetInput::create(std::move(text_free->jpeg), "image/jpeg", std::move(metadata))));
  }
  TRY(write_to_retouch(edit, input, cleaned.to_retouch));
  TRY(write_texts(edit, input.snapshot, cleaned.lettered));
  TRY(write_layers(edit, input.snapshot, cleaned.lettered));
  TRY(write_cleanup(edit, input, prepared, std::move(png), cleaned.image.width(),
                    cleaned.image.height()));
  // finish turns the edit into the patch, and any earlier TRY failure has already returned, so
  // nothing is written.
  auto patch = TRY(finish(std::move(edit)));
  return patch;
}

}  // namespace tovana::pipeline::stages::inpainting
