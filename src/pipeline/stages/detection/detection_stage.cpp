/*
 * Runs the detection stage on one page. run reads the source image, gets detections through the
 * detect service and opens an edit stamped with the stage's generation. It then removes earlier
 * regions and sets the page's segmented mark. A region run next filters the detections and merges
 * the existing text mask. The new text mask is encoded as a PNG on the compute pool, and
 * write_page writes the regions, their links and the mask before the edit becomes the patch. The
 * skip rule also lives here.
 */
#include "pipeline/stages/detection/detection_stage.hpp"

#include "base/try.hpp"
#include "pipeline/context/tovana_context.hpp"
#include "pipeline/images/image_encode.hpp"
#include "pipeline/images/pixels.hpp"
#include "pipeline/run/output.hpp"
#include "pipeline/stages/detection/closed_mask.hpp"
#include "pipeline/stages/detection/segmented.hpp"
#include "pipeline/stages/detection/skip_rules.hpp"
#include "runtime/thread_pool.hpp"
#include "runtime/trace.hpp"
#include "scene/components/analysis.hpp"
#include "scene/components/assets.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tovana::pipeline::stages::detection {
namespace {

using scene::EntityId;

// The steps run in order: language, regions, links, then the mask. Each failure gets its own
// context message.
tl::expected<void, ErrorChain> write_parts(
    scene::Edit& edit, const StageInput& input, const LayoutDetections& detections,
    const scene::Generation& generation,
    tl::expected<std::vector<std::uint8_t>, ErrorChain> mask_png) {
  auto language = scene::LanguageTag::create(input.language);
  if (!language) {
    return tl::make_unexpected(
        ErrorChain(language.error()).context("failed to write detected regions"));
  }
  auto regions =
      write_regions(input.snapshot, edit, input.page, *language, detections.detections, generation);
  if (!regions) {
    return tl::make_unexpected(
        std::move(regions).error().context("failed to write detected regions"));
  }
  auto linked = link_dialogue_regions(edit, *regions);
  if (!linked) {
    return tl::make_unexpected(std::move(linked).error().context(
        "failed to associate detected text with dialogue regions"));
  }
  // A mask error made earlier surfaces only here, after the regions and links are written, so an
  // earlier write failure is the one reported.
  if (!mask_png) {
    return tl::make_unexpected(
        std::move(mask_png).error().context("failed to write detection masks"));
  }
  return write_mask(edit, input.page, std::move(*mask_png), detections.width, detections.height);
}

runtime::Task<PatchResult> run(StageInput input,
                               std::shared_ptr<const service::detect::LocalDetector> local) {
  auto source = co_await source_image(input);
  if (!source) co_return tl::make_unexpected(std::move(source).error());
  const bool script = script_page(input);
  auto found = co_await service::detect::detect(input.page, input.snapshot, *source, script,
                                                std::move(local));
  if (!found) co_return tl::make_unexpected(std::move(found).error());
  LayoutDetections detections = std::move(*found);
  // The counts only feed the trace line.
  const auto texts = std::count_if(detections.detections.begin(), detections.detections.end(),
                                   [](const LayoutDetection& d) { return d.kind == kTextKind; });
  const auto bubbles =
      std::count_if(detections.detections.begin(), detections.detections.end(),
                    [](const LayoutDetection& d) { return d.kind == kBubbleKind; });
  runtime::trace::info("detection", {{"page", input.page.to_string()},
                                     {"texts", std::to_string(texts)},
                                     {"bubbles", std::to_string(bubbles)}});

  auto stamp = generation(kDetectionProducer, std::string(kModel));
  if (!stamp) co_return tl::make_unexpected(std::move(stamp).error());
  // Every write of this edit carries the stage's generation stamp.
  scene::Edit edit = input.snapshot.edit_as(*stamp);
  // The page subtree is observed before any change, and a failure ends the run.
  auto observed = edit.observe_subtree(input.page);
  if (!observed) co_return tl::make_unexpected(ErrorChain(observed.error()));

  // Old regions are removed first, so a rerun replaces the producer's output instead of adding to
  // it.
  auto removed = remove_previous_regions(input, edit, *stamp);
  if (!removed) {
    co_return tl::make_unexpected(
        std::move(removed).error().context("failed to replace the previous detection regions"));
  }

  auto signature = segmented::mask_signature(input.snapshot, input.page);
  if (!signature) co_return tl::make_unexpected(ErrorChain(signature.error()));
  const auto context = service::TovanaContext::installed();
  std::string hash;
  // With no installed context, or no known hash for the page, the mark holds an empty hash.
  if (context) hash = context->page_hash(input.page).value_or("");
  const segmented::Segmented mark{scene::Origin::user(), std::move(*signature), std::move(hash)};
  auto marked = edit.set(input.page, mark);
  if (!marked) co_return tl::make_unexpected(ErrorChain(marked.error()));

  // The mark above is set even on a region run. Only the detections written are limited to the
  // region.
  if (input.region) detections = keep_in_region(detections, *input.region);

  // The text mask so far matters only where a region run leaves the page as it was.
  tl::expected<std::vector<std::uint8_t>, ErrorChain> png = std::vector<std::uint8_t>();
  std::shared_ptr<const resize::AnyImage> current;
  if (input.region) {
    auto read = co_await input.images->get(input.snapshot, "text-mask", input.page);
    if (read) {
      current = std::move(*read);
    } else {
      png = tl::make_unexpected(std::move(read).error());
    }
  }
  // Shared with the mask job, which runs to its end even when this task is cancelled.
  const auto kept = std::make_shared<const LayoutDetections>(std::move(detections));
  if (png) {
    // The lambda captures shared pointers, so the data it reads stays alive while the job runs.
    auto mask_job = [kept, region = input.region, current, page = input.page] {
      return text_mask_png(*kept, region, current, page);
    };
    png = co_await runtime::compute(mask_job);
  }

  auto written = write_page(edit, input, *kept, *stamp, std::move(png));
  if (!written) co_return tl::make_unexpected(std::move(written).error());
  // The edit becomes the stage's patch.
  auto patch = finish(std::move(edit));
  co_return patch;
}

}  // namespace

tl::expected<bool, ErrorChain> Processor::skip(const StageInput& input) const {
  return detection::skip(input);
}

runtime::Task<PatchResult> Processor::process(StageInput input) const {
  return run(std::move(input), local_);
}

// Closes the text detections' masks with a radius derived from the page size. A zero-sized page
// keeps an empty mask.
tl::expected<std::vector<std::uint8_t>, ErrorChain> text_mask_png(
    const LayoutDetections& detections, const std::optional<scope::Bounds>& region,
    const std::shared_ptr<const resize::AnyImage>& current, const EntityId& page) {
  const std::uint32_t w = detections.width;
  const std::uint32_t h = detections.height;
  page::Mask mask(w, h);
  if (w != 0 && h != 0)
    mask = closed_mask_for(detections.detections, kTextKind, w, h, closing_radius(w, h));
  if (region) {
    resize::Grey8 before(w, h);
    // Without an existing mask, `before` stays the freshly built w×h image. An existing mask of
    // another size is refused.
    if (current) {
      before = pixels::to_grey8(*current);
      if (before.width() != w || before.height() != h) {
        return tl::make_unexpected(
            ErrorChain(fmt::format("existing {} dimensions do not match page {}",
                                   scene::AssetRole::kTextMask, page.to_string())));
      }
    }
    const double bx = region->x;
    const double by = region->y;
    const double bx1 = region->x + region->width;
    const double by1 = region->y + region->height;
    // A pixel counts as inside when [x, x+1) overlaps [bx, bx1) with positive width. Example: x =
    // 10.5 and width 2 give pixels 10, 11 and 12, but not 9. Outside pixels keep the old mask.
    for (std::uint32_t y = 0; y < h; ++y) {
      const bool rows = static_cast<double>(y) + 1 > by && static_cast<double>(y) < by1;
      for (std::uint32_t x = 0; x < w; ++x) {
        const bool inside = rows && static_cast<double>(x) + 1 > bx && static_cast<double>(x) < bx1;
        if (!inside) mask.at(x, y) = before.at(x, y);
      }
    }
  }
  auto png = encode::png_grey(mask);
  if (!png) return tl::make_unexpected(ErrorChain(png.error()));
  return *std::move(png);
}

// Stores the PNG as the page's text-mask asset, recording dimensions only when both are non-zero.
// It then removes the bubble-mask asset.
tl::expected<void, ErrorChain> write_mask(scene::Edit& edit, const EntityId& page,
                                          std::vector<std::uint8_t> png, std::uint32_t width,
                                          std::uint32_t height) {
  auto wrap = [](const scene::Error& e) {
    return tl::make_unexpected(ErrorChain(e).context("failed to write detection masks"));
  };
  const scene::AssetRole text_mask = scene::AssetRole::create(scene::AssetRole::kTextMask).value();
  const scene::AssetRole bubble_mask =
      scene::AssetRole::create(scene::AssetRole::kBubbleMask).value();
  scene::AssetMetadata metadata;
  if (width != 0 && height != 0) {
    metadata.width = width;
    metadata.height = height;
  }
  auto set = edit.set_asset(page, text_mask,
                            scene::AssetInput::create(std::move(png), "image/png", metadata));
  if (!set) return wrap(set.error());
  auto removed = edit.remove_asset(page, bubble_mask);
  if (!removed) return wrap(removed.error());
  return {};
}

tl::expected<void, ErrorChain> write_page(
    scene::Edit& edit, const StageInput& input, const LayoutDetections& detections,
    const scene::Generation& generation,
    tl::expected<std::vector<std::uint8_t>, ErrorChain> mask_png) {
  auto written = write_parts(edit, input, detections, generation, std::move(mask_png));
  if (!written) {
    return tl::make_unexpected(
        std::move(written).error().context("failed to write detection output"));
  }
  return {};
}

// The skip rule (skip_rules.hpp).

tl::expected<bool, ErrorChain> is_text_region(const scene::Snapshot& snapshot,
                                              const scene::EntityId& entity) {
  auto region = TRY(snapshot.component<scene::Region>(entity));
  return region.has_value() && region->kind.text() == scene::RegionKind::kText;
}

// Skips when a whole-page run finds the page still segmented as masked. In any scope, it also
// skips when a text region already lies within it.
tl::expected<bool, ErrorChain> skip(const StageInput& input) {
  const scene::Snapshot& snapshot = input.snapshot;
  // The segmented mark is consulted only when the run has neither a region nor an entity list.
  if (!input.region && !input.entities) {
    const bool current = TRY(segmented::segmented_as_masked(snapshot, input.page));
    if (current) return true;
  }
  const auto below = TRY(snapshot.descendants(input.page));
  for (const scene::EntityId& entity : below) {
    const bool in = TRY(in_scope(input, entity));
    if (!in) continue;
    const bool text = TRY(is_text_region(snapshot, entity));
    if (text) return true;
  }
  return false;
}

}  // namespace tovana::pipeline::stages::detection
