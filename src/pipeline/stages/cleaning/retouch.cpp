/*
 * Finds which text regions of a page need the online redraw, and runs that redraw for the ones a
 * user chose. blocks replays each region's local cleaning treatment on a working copy of the page,
 * and keeps the regions left on art that is not plain or marked for restoring. retouch matches the
 * request's region ids against those blocks and cuts a crop around each with crop_area. It resizes
 * the crop with prepare_crop, sends it through the cloud client one crop at a time, and decodes
 * each answer. put_back pastes the answer into a running text-free image. A block that does not
 * come back gets a note with its reason, and progress is reported per block.
 */
#include "pipeline/stages/cleaning/retouch.hpp"

#include "base/overloaded.hpp"
#include "page/align.hpp"
#include "page/bubble.hpp"
#include "page/outline.hpp"
#include "pipeline/context/tovana_context.hpp"
#include "pipeline/images/image_encode.hpp"
#include "pipeline/images/pixels.hpp"
#include "pipeline/stages/cleaning/clean_layout.hpp"
#include "pipeline/stages/cleaning/redrawn.hpp"
#include "pipeline/stages/cleaning/text_free.hpp"
#include "pipeline/stages/detection/page_registration.hpp"
#include "pipeline/stages/lettering/clean_regions.hpp"
#include "pipeline/stages/lettering/lettering.hpp"
#include "pipeline/stages/translation/page_view.hpp"
#include "resize/resample.hpp"
#include "runtime/thread_pool.hpp"
#include "runtime/trace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <variant>

namespace tovana::pipeline::stages::service::clean {
namespace {

namespace trace = runtime::trace;

using ::tovana::page::Box;
using ::tovana::page::PixelRect;
using ::tovana::page::clean::TextFree;

// Sizes the service takes a crop at.
constexpr double kMaxCropSide = 3840;
constexpr double kMaxCropPixels = 8'294'400;
constexpr double kMinCropPixels = 655'360;
constexpr std::uint32_t kCropStep = 16;

Box box_of(const PixelRect& r) {
  return Box{static_cast<float>(r.x0), static_cast<float>(r.y0), static_cast<float>(r.x1),
             static_cast<float>(r.y1)};
}

// Clamps every coordinate to the page, so a rect past the edge becomes a shorter or empty one:
// x0=90, x1=120 on a page 100 wide gives 90..100.
PixelRect clipped(const PixelRect& r, std::uint32_t width, std::uint32_t height) {
  return PixelRect{std::min(r.x0, width), std::min(r.y0, height), std::min(r.x1, width),
                   std::min(r.y1, height)};
}

// One request to the service: the crop's area and the chosen blocks it serves.
class Crop {
 public:
  Crop(PixelRect area, std::vector<Block> blocks) : area(area), blocks(std::move(blocks)) {}

  PixelRect area;
  std::vector<Block> blocks;
};

// Every block a crop serves gets the same reason and detail, so a crop's outcome is recorded per
// region.
void note_blocks(const scene::EntityId& page, const Crop& crop, Reason reason,
                 const std::string& detail) {
  for (const Block& block : crop.blocks)
    note_why(page, block.region, reason, detail);
}

// The service errors after which no further crop of the run is sent: they hold for the account,
// not for one crop.
bool stops_requests(const cloud::ApiError& error) {
  // retouch uses this to choose between noting the failed crop and stopping every crop after it.
  return error.is<cloud::ApiError::Unauthorized>() ||
         error.is<cloud::ApiError::InsufficientCredits>() ||
         error.is<cloud::ApiError::PaidCreditsRequired>() ||
         error.is<cloud::ApiError::ContentBlocked>();
}

void report(const request::Retouch& request, std::size_t done, std::size_t total) {
  // The callback is optional, and may also hold an empty function; in both cases nothing is
  // called.
  if (request.block_progress && *request.block_progress) (*request.block_progress)(done, total);
}

// What the put-back job hands back: the updated text-free pixels, or why they could not be made.
class PutBack {
 public:
  PutBack(tl::expected<resize::Rgb8, ErrorChain> image) : image(std::move(image)) {}  // NOLINT

  tl::expected<resize::Rgb8, ErrorChain> image;
};

}  // namespace

runtime::Task<tl::expected<std::vector<Block>, ErrorChain>> blocks(const StageInput& input,
                                                                   const resize::AnyImage& source) {
  auto gathered = co_await Regions::of(input, source);
  Regions regions = CO_TRY(std::move(gathered));
  const resize::Rgb8 rgb = pixels::to_rgb8(source);
  const std::uint32_t width = rgb.width();
  const std::uint32_t height = rgb.height();
  auto loaded = co_await load_text_free(input, width, height);
  const std::optional<TextFree> text_free = CO_TRY(std::move(loaded));
  const page::PageView view = CO_TRY(page::view(input.snapshot, input.page));
  const ::tovana::page::PageLayout layout = layout_of(view);

  // text_free is passed by address, so the loaded optional must stay alive while context is used.
  const ::tovana::page::clean::CleanPage context{
      rgb, layout, regions.regions, text_free ? &*text_free : nullptr, regions.clean_sound_effects};
  // Later regions are judged on the page as the local treatments before them left it.
  resize::Rgb8 work = rgb;
  std::vector<Block> out;
  // regions and text_regions are read in pairs by index; the extra entries of a longer list are
  // ignored.
  const std::size_t count = std::min(regions.regions.size(), regions.text_regions.size());
  for (std::size_t i = 0; i < count; ++i) {
    const ::tovana::page::clean::Region& region = regions.regions[i];
    const ::tovana::page::clean::Treatment treatment =
        ::tovana::page::clean::treat(context, region, work);
    std::optional<PixelRect> block;
    std::visit(
        base::Overloaded{
            [](const ::tovana::page::clean::Leave&) {},
            [&](const ::tovana::page::clean::Manual&) {
              const PixelRect inside = ::tovana::page::clean::inside(region.area, width, height);
              // plain is measured before the fill below, which would paint over the box and change
              // the answer.
              const bool plain = ::tovana::page::outline::plain_background(work, box_of(inside));
              if (!text_free || !text_free->covers(inside))
                ::tovana::page::outline::fill_box(work, region.area);
              if (!plain) block = inside;
            },
            [&](const ::tovana::page::clean::FillGrown& fill) {
              ::tovana::page::outline::fill_box(work, fill.box);
            },
            [&](const ::tovana::page::clean::Clean& clean) {
              const PixelRect inside = ::tovana::page::clean::inside(region.area, width, height);
              // Only kRestore yields a block, grown around the text. The other methods change the
              // working copy (kKeep changes nothing), so later regions are judged on the page as
              // cleaned.
              switch (clean.method) {
                case ::tovana::page::clean::Method::kKeep:
                  break;
                case ::tovana::page::clean::Method::kWhiteFill:
                  TOVANA_ASSERT(clean.text.bubble && *clean.text.bubble < layout.bubbles.size());
                  ::tovana::page::layout::fill_bubble(
                      work, layout.bubbles[*clean.text.bubble], inside,
                      ::tovana::page::clean::grown(inside, width, height));
                  break;
                case ::tovana::page::clean::Method::kRestore:
                  block = ::tovana::page::clean::grown(inside, width, height);
                  break;
                case ::tovana::page::clean::Method::kPlainFill:
                  ::tovana::page::outline::fill_box(work, region.area);
                  break;
              }
            },
        },
        treatment);
    // Regions that need no redraw stop here, before their source text is read.
    if (!block) continue;
    const scene::EntityId& id = regions.text_regions[i].first;
    std::string source_text = CO_TRY(clean::source_text(input.snapshot, id));
    // True only when a stored text-free image exists and already covers the block's area.
    const bool retouched = text_free && text_free->covers(*block);
    out.emplace_back(std::move(source_text), id, *block, retouched);
  }
  co_return out;
}

runtime::Task<tl::expected<std::vector<Block>, ErrorChain>> page_blocks(scene::Snapshot snapshot,
                                                                        scene::EntityId page,
                                                                        std::string language) {
  // The StageInput, with a fresh image cache, is owned by this coroutine frame, so it outlives the
  // awaits below, as blocks requires.
  const StageInput input(std::move(snapshot), page, std::make_shared<images::ImageCache>(),
                         std::move(language));
  auto read = co_await source_image(input);
  const images::SharedImage source = CO_TRY(std::move(read));
  co_return co_await blocks(input, *source);
}

PixelRect crop_area(const PixelRect& a, std::uint32_t width, std::uint32_t height) {
  // Grows by half the longer side: a block (500,300)-(600,340) is 100x40, so m=50 and the crop is
  // (450,250)-(650,390). A side near the edge stops at 0 or at the page size.
  const std::uint32_t m = std::max(a.width(), a.height()) / 2;
  const auto far = [m](std::uint32_t v, std::uint32_t limit) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{v} + m, limit));
  };
  return PixelRect{a.x0 > m ? a.x0 - m : 0, a.y0 > m ? a.y0 - m : 0, far(a.x1, width),
                   far(a.y1, height)};
}

std::pair<std::uint32_t, std::uint32_t> crop_size(std::uint32_t w32, std::uint32_t h32) {
  const double w = w32;
  const double h = h32;
  // Scales down only. For 6000x3000: 3840/6000=0.64, sqrt(8294400/18e6)≈0.68, so s=0.64, and down
  // gives 3840x1920.
  const double s =
      std::min({kMaxCropSide / std::max(w, h), 1.0, std::sqrt(kMaxCropPixels / (w * h))});
  // Too small even unscaled, so the crop is enlarged instead. For 400x200, k≈2.862, and up rounds
  // each side up to a multiple of 16: 1152x576, which is 663,552 pixels, at least the minimum.
  if (w * h * s * s < kMinCropPixels) {
    const double k = std::sqrt(kMinCropPixels / (w * h));
    const auto up = [k](double side) {
      return static_cast<std::uint32_t>(std::ceil(k * side / kCropStep)) * kCropStep;
    };
    return {up(w), up(h)};
  }
  const auto down = [s](double side) {
    const auto scaled = static_cast<std::uint32_t>(std::floor(s * side));
    const std::uint32_t stepped = scaled / kCropStep * kCropStep;
    // A side that would come to 16 or less is sent at 16, so no side is ever 0.
    return stepped <= kCropStep ? kCropStep : stepped;
  };
  return {down(w), down(h)};
}

tl::expected<CropJob, ErrorChain> prepare_crop(const resize::Rgb8& page, const PixelRect& area) {
  // An empty area has no size to scale by.
  if (area.empty()) return tl::make_unexpected(ErrorChain(std::string(kEmptyBlock)));
  // The copy uses the area clamped to the page; an area wholly off the page leaves cw or ch at 0
  // and fails as empty.
  const std::uint32_t x = std::min(area.x0, page.width());
  const std::uint32_t y = std::min(area.y0, page.height());
  const std::uint32_t cw = std::min(area.width(), page.width() - x);
  const std::uint32_t ch = std::min(area.height(), page.height() - y);
  if (cw == 0 || ch == 0) return tl::make_unexpected(ErrorChain(std::string(kEmptyBlock)));
  resize::Rgb8 crop(cw, ch);
  for (std::uint32_t row = 0; row < ch; ++row)
    std::copy_n(page.row(y + row) + std::size_t{x} * 3, crop.stride(), crop.row(row));

  // The target size is worked out from the area's own width and height.
  const auto [tw, th] = crop_size(area.width(), area.height());
  const resize::Rgb8 sized = resize::resample(crop, tw, th, resize::Filter::kLanczos3);
  auto png = encode::png_rgb(sized);
  if (!png) return tl::make_unexpected(ErrorChain(std::move(png).error()));
  return CropJob(std::move(*png), tw, th);
}

bool grey_page(const resize::Rgb8& page) {
  const auto& s = page.samples();
  for (std::size_t i = 0; i + 2 < s.size(); i += 3) {
    // Only red is compared with blue: (100, 200, 102) counts as grey, (100, 100, 103) does not.
    if (std::abs(int{s[i]} - int{s[i + 2]}) >= 3) return false;
  }
  return true;
}

tl::expected<void, ErrorChain> put_back(const resize::Rgb8& page, resize::Rgb8& text_free,
                                        const PixelRect& area,
                                        std::span<const PixelRect> block_areas,
                                        const resize::AnyImage& redrawn, bool grey) {
  const std::uint32_t width = page.width();
  const std::uint32_t height = page.height();
  if (text_free.width() != width || text_free.height() != height) {
    return tl::make_unexpected(
        ErrorChain(fmt::format("the text-free image is {}x{}, not the page's {}x{}",
                               text_free.width(), text_free.height(), width, height)));
  }
  if (resize::width_of(redrawn) == 0 || resize::height_of(redrawn) == 0) {
    return tl::make_unexpected(ErrorChain(std::string("the redrawn crop is empty")));
  }
  const PixelRect on_page = clipped(area, width, height);
  // An area wholly off the page pastes nothing and succeeds, leaving text_free as it was.
  if (area.empty() || on_page.empty()) return {};

  // The redrawn crop comes back at its sent size from crop_size, so it is resampled to the area's
  // size before pasting.
  const resize::AnyImage sized =
      resize::resample(redrawn, area.width(), area.height(), resize::Filter::kLanczos3);
  resize::Rgb8 crop = pixels::to_rgb8(sized);
  if (grey) {
    auto& s = crop.samples();
    for (std::size_t i = 0; i + 2 < s.size(); i += 3) {
      // Each pixel becomes its luma, so a grey page gets grey redraws.
      const std::uint8_t v = pixels::luma(s[i], s[i + 1], s[i + 2]);
      s[i] = s[i + 1] = s[i + 2] = v;
    }
  }

  // composite is the page with the crop pasted into its on-page part. The mask starts at 255
  // everywhere and is set to 0 over that part.
  resize::Rgb8 composite = page;
  resize::Grey8 mask(width, height);
  std::fill(mask.samples().begin(), mask.samples().end(), std::uint8_t{255});
  for (std::uint32_t y = on_page.y0; y < on_page.y1; ++y) {
    std::copy_n(crop.row(y - area.y0), std::size_t{on_page.width()} * 3,
                composite.row(y) + std::size_t{on_page.x0} * 3);
    std::fill_n(mask.row(y) + on_page.x0, on_page.width(), std::uint8_t{0});
  }
  // The text itself differs between the two on purpose; the artwork around it does not.
  for (const PixelRect& block : block_areas) {
    // Block areas go back to 255, leaving 0 only on the pasted pixels outside every block.
    const PixelRect b = clipped(block, width, height);
    for (std::uint32_t y = b.y0; y < b.y1; ++y)
      std::fill_n(mask.row(y) + b.x0, b.width(), std::uint8_t{255});
  }

  // Only the on_page pixels of the aligned image are copied; text_free keeps every other pixel,
  // including what earlier crops pasted.
  const resize::Rgb8 aligned = ::tovana::page::align::align(composite, page, mask);
  for (std::uint32_t y = on_page.y0; y < on_page.y1; ++y) {
    std::copy_n(aligned.row(y) + std::size_t{on_page.x0} * 3, std::size_t{on_page.width()} * 3,
                text_free.row(y) + std::size_t{on_page.x0} * 3);
  }
  return {};
}

runtime::Task<tl::expected<std::optional<TextFree>, ErrorChain>> retouch(
    const StageInput& input, images::SharedImage source) {
  if (!input.retouch) co_return tl::make_unexpected(ErrorChain(std::string(kNothingToRetouch)));
  const request::Retouch& request = *input.retouch;
  TOVANA_ASSERT(source != nullptr);

  auto listed = co_await blocks(input, *source);
  const std::vector<Block> all = CO_TRY(std::move(listed));
  std::vector<Block> chosen;
  // Every requested id must still be a block. A single missing one fails the whole run before
  // anything is sent.
  for (const scene::EntityId& id : request.blocks) {
    const auto found =
        std::find_if(all.begin(), all.end(), [&](const Block& b) { return b.region == id; });
    if (found == all.end()) co_return tl::make_unexpected(ErrorChain(std::string(kBlockGone)));
    chosen.push_back(*found);
  }
  if (chosen.empty()) co_return tl::make_unexpected(ErrorChain(std::string(kNoBlockChosen)));

  // Shared read-only by every job of the run.
  const auto rgb = std::make_shared<const resize::Rgb8>(pixels::to_rgb8(*source));
  const std::uint32_t width = rgb->width();
  const std::uint32_t height = rgb->height();
  // The service addresses the page by this id, looked up from the page and its image.
  auto looked_up = co_await detect::page_id(input.page, input.snapshot, source);
  const std::string cloud_page = CO_TRY(std::move(looked_up));

  auto loaded = co_await load_text_free(input, width, height);
  std::optional<TextFree> stored = CO_TRY(std::move(loaded));
  // Starts from the stored text-free image, or from the page itself with an empty list of redrawn
  // areas, so new redraws add to earlier ones.
  TextFree running = stored ? std::move(*stored)
                            : TextFree{*rgb, std::optional<std::vector<PixelRect>>(std::in_place)};
  // Decided once from the whole page, and applied to every crop's paste.
  const bool grey = grey_page(*rgb);

  std::vector<Crop> crops;
  // One crop per chosen block, in the order of the request.
  for (const Block& block : chosen)
    crops.emplace_back(crop_area(block.area, width, height), std::vector<Block>{block});

  const std::size_t total = chosen.size();
  std::size_t done = 0;
  // Reported at 0 first, then after each crop by its block count, skipped crops included, so done
  // always reaches total.
  report(request, done, total);

  const std::shared_ptr<TovanaContext> context = TovanaContext::installed();
  if (!context) co_return tl::make_unexpected(ErrorChain(std::string(kNotInstalled)));
  const cloud::Client client = co_await context->client();

  // came_back decides the result (none when false), and whether a stopping error fails the run or
  // only ends its requests.
  bool came_back = false;
  std::optional<std::string> stopped;
  for (const Crop& crop : crops) {
    const bool empty = std::any_of(crop.blocks.begin(), crop.blocks.end(),
                                   [](const Block& b) { return b.area.empty(); }) ||
                       crop.area.empty();
    // The order matters: once the run is stopped, even empty blocks are noted as refunded with the
    // stopping message.
    if (stopped) {
      note_blocks(input.page, crop, Reason::block_refunded, *stopped);
    } else if (empty) {
      // Nothing to crop or to scale by: the block is left as it is and nothing is charged.
      note_blocks(input.page, crop, Reason::no_area, std::string(kEmptyBlock));
    } else {
      const PixelRect area = crop.area;
      // The job captures the shared page and the area by value, so it does not depend on this
      // frame while it runs.
      auto prepare_job = [rgb, area] { return prepare_crop(*rgb, area); };
      auto prepared = co_await runtime::compute(prepare_job);
      CropJob job = CO_TRY(std::move(prepared));

      // The client holds one limiter slot for the whole redraw, polling included.
      auto outcome = co_await client.retouch(cloud_page, std::move(job.png), job.width, job.height);
      if (outcome) {
        // A Done with no image bytes falls through to the last branch, like a redraw with nothing
        // to show.
        if (auto* image = std::get_if<cloud::retouch_poll::Done>(&*outcome);
            image && !image->image.empty()) {
          std::vector<PixelRect> block_areas;
          for (const Block& b : crop.blocks)
            block_areas.push_back(b.area);
          // running.image is moved into the job and returned from it, so only the job holds the
          // image while it runs. A decode or paste error ends the run at the CO_TRY below.
          auto put_job = [rgb, area, block_areas, grey, bytes = std::move(image->image),
                          target = std::move(running.image)]() mutable -> PutBack {
            auto decoded = decode_redrawn(bytes);
            if (!decoded) return PutBack(tl::make_unexpected(std::move(decoded).error()));
            auto put = put_back(*rgb, target, area, block_areas, *decoded, grey);
            if (!put) return PutBack(tl::make_unexpected(std::move(put).error()));
            return PutBack(std::move(target));
          };
          PutBack put = co_await runtime::compute(put_job);
          running.image = CO_TRY(std::move(put.image));
          // Areas are appended only when the text-free image keeps a list; one loaded without a
          // list stays without.
          if (running.areas) {
            for (const PixelRect& a : block_areas)
              running.areas->push_back(a);
          }
          came_back = true;
        } else if (auto* failed = std::get_if<cloud::retouch_poll::Failed>(&*outcome)) {
          trace::warn(kCropFailed, {{"error", failed->message}, {"refunded", failed->refunded}});
          // refunded tells whether the service gave the credit back, and picks the note's reason.
          if (failed->refunded) {
            note_blocks(input.page, crop, Reason::block_refunded,
                        fmt::format("the retouch failed: {}", failed->message));
          } else {
            note_blocks(input.page, crop, Reason::block_used,
                        fmt::format("the retouch took too long: {}", failed->message));
          }
        } else {
          // A redraw that ended without an image to show for it.
          note_blocks(input.page, crop, Reason::block_used, "the retouch took too long");
        }
      } else {
        const cloud::ApiError& error = outcome.error();
        if (stops_requests(error)) {
          // Before any crop came back, the error fails the run. After one did, the pasted crops
          // are kept, and this crop and every later one are noted with the error's message.
          if (!came_back) co_return tl::make_unexpected(ErrorChain(error));
          stopped = error.message();
          note_blocks(input.page, crop, Reason::block_refunded, *stopped);
        } else {
          // Any other service error fails only this crop, which is noted as refunded, and the loop
          // goes on.
          trace::warn(kCropFailed, {{"error", error.message()}});
          note_blocks(input.page, crop, Reason::block_refunded,
                      fmt::format("the retouch failed: {}", error.message()));
        }
      }
    }
    done += crop.blocks.size();
    report(request, done, total);
  }
  // Even when every crop failed softly, the result is none rather than an unchanged image.
  if (!came_back) co_return std::nullopt;
  co_return std::optional<TextFree>(std::move(running));
}

}  // namespace tovana::pipeline::stages::service::clean
