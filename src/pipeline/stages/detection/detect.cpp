/*
 * Detects the texts, bubbles and panels of a page. detect runs a local detector and prepares a
 * scaled JPEG on the compute pool, then sends the JPEG to the cloud segmentation service. It
 * scales the returned polygons back to page pixels and hands them, with the local boxes, to the
 * layout planner on the compute pool; to_detections turns the plan into masked detections. The
 * context records the page's hash before the call, and the service page id and any overage after
 * it.
 */
#include "pipeline/stages/detection/detect.hpp"

#include "base/try.hpp"
#include "cloud/client.hpp"
#include "page/imaging.hpp"
#include "page/inputs.hpp"
#include "page/layout.hpp"
#include "pipeline/context/tier.hpp"
#include "pipeline/context/tovana_context.hpp"
#include "pipeline/images/image_encode.hpp"
#include "pipeline/images/pixels.hpp"
#include "pipeline/run/read.hpp"
#include "pipeline/stages/detection/mask.hpp"
#include "pipeline/stages/detection/webtoon.hpp"
#include "runtime/thread_pool.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tovana::pipeline::stages::service::detect {
namespace {

using detection::LayoutDetection;
using detection::LayoutDetections;
using detection::MaskBounds;

// Grey levels below this count as ink in the dark-pixel tests.
constexpr std::uint8_t kDark = 160;

float clamp_to(float v, float limit) {
  // Negative values and NaN both fail v > 0, so they become 0; values above the limit become the
  // limit.
  if (!(v > 0)) return 0;  // NaN as well
  return v > limit ? limit : v;
}

page::Box clamped(const page::Box& b, float w, float h) {
  return page::Box{clamp_to(b.x0, w), clamp_to(b.y0, h), clamp_to(b.x1, w), clamp_to(b.y1, h)};
}

// Floors the start and ceils the end, keeping at least one pixel on each axis. For example, x from
// 10.4 to 12.2 gives x = 10 and width = 3, and a zero-width box still gets width 1.
MaskBounds integer_box(const page::Box& b) {
  const float x0 = std::floor(b.x0);
  const float y0 = std::floor(b.y0);
  const float width = std::max(std::ceil(b.x1) - x0, 1.0F);
  const float height = std::max(std::ceil(b.y1) - y0, 1.0F);
  return MaskBounds{static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
                    static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

page::Box box_of(const page::Polygon& polygon) {
  // A polygon without points gives a default box.
  if (polygon.points.empty()) return page::Box{};
  page::Box b{polygon.points[0].x, polygon.points[0].y, polygon.points[0].x, polygon.points[0].y};
  for (const page::Point& p : polygon.points) {
    b.x0 = std::min(b.x0, p.x);
    b.y0 = std::min(b.y0, p.y);
    b.x1 = std::max(b.x1, p.x);
    b.y1 = std::max(b.y1, p.y);
  }
  return b;
}

// Fills the polygon into a mask the size of the box, placed at the box's page origin.
page::Mask filled(const page::Polygon& polygon, const MaskBounds& at) {
  page::Mask buffer(at.width, at.height);
  polygon.fill_at(buffer, at.x, at.y);
  return buffer;
}

bool dark_at(const resize::Grey8& grey, std::uint64_t x, std::uint64_t y) {
  // Pixels off the page count as not dark.
  return x < grey.width() && y < grey.height() &&
         grey.at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)) < kDark;
}

std::uint64_t count_set(const std::vector<std::uint8_t>& mask) {
  return static_cast<std::uint64_t>(
      std::count_if(mask.begin(), mask.end(), [](std::uint8_t v) { return v != 0; }));
}

// The dark pixels of the box, 0 off the page.
std::vector<std::uint8_t> dark_pixels(const resize::Grey8& grey, const MaskBounds& at) {
  std::vector<std::uint8_t> out(std::size_t{at.width} * at.height, 0);
  for (std::uint32_t k = 0; k < at.height; ++k)
    for (std::uint32_t c = 0; c < at.width; ++c)
      if (dark_at(grey, std::uint64_t{at.x} + c, std::uint64_t{at.y} + k))
        out[std::size_t{k} * at.width + c] = 255;
  return out;
}

LayoutDetection text_detection(const resize::Grey8& grey, const page::PageLayout& layout,
                               std::span<const page::Polygon> glyphs, const page::LayoutText& text,
                               float w, float h) {
  const page::Box rect = clamped(text.area, w, h);
  const MaskBounds at = integer_box(rect);
  std::vector<std::uint8_t> mask(std::size_t{at.width} * at.height, 0);
  // A bubble index beyond the layout's bubbles is treated as no bubble.
  const bool in_bubble = text.bubble && *text.bubble < layout.bubbles.size();
  if (in_bubble) {
    const page::Mask inside = page::erode(filled(layout.bubbles[*text.bubble], at), 3);
    for (std::uint32_t k = 0; k < at.height; ++k)
      for (std::uint32_t c = 0; c < at.width; ++c)
        if (inside.at(c, k) != 0 && dark_at(grey, std::uint64_t{at.x} + c, std::uint64_t{at.y} + k))
          mask[std::size_t{k} * at.width + c] = 255;
  } else {
    page::Mask drawn(at.width, at.height);
    for (const page::Polygon& glyph : glyphs) {
      const page::Box g = box_of(glyph);
      const float ow = std::min(g.x1, rect.x1) - std::max(g.x0, rect.x0);
      const float oh = std::min(g.y1, rect.y1) - std::max(g.y0, rect.y0);
      // The overlap must be positive on both axes, so a glyph that only touches the box is not
      // drawn.
      if (ow > 0 && oh > 0) glyph.fill_at(drawn, at.x, at.y);
    }
    mask = std::move(drawn.samples());
  }
  std::uint64_t count = count_set(mask);
  const double area =
      double{std::max(rect.x1 - rect.x0, 0.0F)} * double{std::max(rect.y1 - rect.y0, 0.0F)};
  if (!in_bubble) {
    const double c = static_cast<double>(count);
    // For a 100 x 50 box (area 5000), the glyph fill must set more than 100 and fewer than 3000
    // pixels. A fill of 3500 switches to the dark pixels of the box.
    if (!(0.02 * area < c && c < 0.6 * area)) {
      mask = dark_pixels(grey, at);
      count = count_set(mask);
    }
  }
  // This applies inside bubbles too: a mask this sparse is replaced by the whole box.
  if (static_cast<double>(count) <= 0.02 * area) std::fill(mask.begin(), mask.end(), 255);
  LayoutDetection d(std::string(detection::kTextKind), std::move(mask), at, rect);
  d.sfx = text.sfx;
  return d;
}

// The service's polygons are in the scaled image's pixels; dividing by the scale returns them to
// page pixels.
page::Polygon scaled_back(const cloud::Polygon& polygon, float scale) {
  page::Polygon out;
  out.points.reserve(polygon.size());
  for (const cloud::Point& p : polygon)
    out.points.push_back({p.x / scale, p.y / scale});
  return out;
}

std::vector<page::Polygon> scaled_back(const std::vector<cloud::Polygon>& polygons, float scale) {
  std::vector<page::Polygon> out;
  out.reserve(polygons.size());
  for (const cloud::Polygon& p : polygons)
    out.push_back(scaled_back(p, scale));
  return out;
}

std::string box_text(const page::Box& b) {
  return fmt::format("[{}, {}, {}, {}]", b.x0, b.y0, b.x1, b.y1);
}

// Builds the whole report first and writes it to stderr with a single call.
void print_debug(const std::vector<page::Box>& texts, const page::PageLayout& layout) {
  std::vector<std::string> boxes;
  for (const page::Box& b : texts)
    boxes.push_back(box_text(b));
  std::string out = fmt::format("texts: [{}]\n", fmt::join(boxes, ", "));
  for (std::size_t i = 0; i < layout.bubbles.size(); ++i) {
    out += fmt::format("bubble {}: {} area {}\n", i, box_text(box_of(layout.bubbles[i])),
                       layout.bubbles[i].area());
  }
  for (const page::LayoutText& t : layout.texts) {
    out += fmt::format("segment: Segment {{ rect: {}, bubble: {}, sfx: {} }}\n", box_text(t.area),
                       t.bubble ? fmt::format("Some({})", *t.bubble) : std::string("None"), t.sfx);
  }
  std::fputs(out.c_str(), stderr);
}

// The context's detector as a local detector.
class ContextDetector : public LocalDetector {
 public:
  explicit ContextDetector(std::shared_ptr<const detector::Detector> detector)
      : detector_(std::move(detector)) {}
  // Wraps the detector's error text in an ErrorChain and leaves the detections unchanged.
  tl::expected<std::vector<detector::Detection>, ErrorChain> detect(
      const resize::AnyImage& image) const override {
    auto detections = detector_->detect(image);
    if (!detections) return tl::make_unexpected(ErrorChain(detections.error().text()));
    return *std::move(detections);
  }

 private:
  std::shared_ptr<const detector::Detector> detector_;
};

// What the compute job before the service call gives back.
class Local {
 public:
  Local() = default;
  // The masked image is shared, so the planning job can still read it after this job has ended.
  std::shared_ptr<const resize::AnyImage> masked;
  std::vector<detector::Detection> found;
  // Set on every successful run of the job, before it returns.
  std::optional<SegmentInput> input;
};

// What the planner's job gives back.
class Planned {
 public:
  Planned() = default;
  LayoutDetections detections;
};

}  // namespace

// Encodes at JPEG quality 75. The returned scale is what the service's polygons must later be
// divided by.
tl::expected<SegmentInput, ErrorChain> segment_input(const resize::AnyImage& image) {
  page::inputs::Scaled scaled = page::inputs::segment_image(image);
  const resize::Rgb8 rgb = pixels::to_rgb8(scaled.image);
  auto bytes = encode::jpeg(rgb, 75);
  if (!bytes) return tl::make_unexpected(ErrorChain(bytes.error()));
  return SegmentInput(std::move(*bytes), scaled.scale);
}

LayoutDetections to_detections(const resize::Grey8& grey, const page::PageLayout& layout,
                               std::span<const page::Polygon> glyphs,
                               std::span<const page::Box> panels) {
  const auto w = static_cast<float>(grey.width());
  const auto h = static_cast<float>(grey.height());
  // Marks each bubble that some text points at; a bubble without text produces no detection.
  std::vector<bool> used(layout.bubbles.size(), false);
  for (const page::LayoutText& t : layout.texts)
    if (t.bubble && *t.bubble < used.size()) used[*t.bubble] = true;

  std::vector<LayoutDetection> out;
  // Maps a bubble's index to its detection's position. Bubbles are pushed first, so each text's
  // parent refers to an entry already in out.
  std::vector<std::size_t> bubble_detection(layout.bubbles.size(), 0);
  for (std::size_t i = 0; i < layout.bubbles.size(); ++i) {
    if (!used[i]) continue;
    const page::Polygon& polygon = layout.bubbles[i];
    const page::Box rect = clamped(box_of(polygon), w, h);
    const MaskBounds at = integer_box(rect);
    LayoutDetection d(std::string(detection::kBubbleKind), std::move(filled(polygon, at).samples()),
                      at, rect);
    d.outline = polygon.points;
    bubble_detection[i] = out.size();
    out.push_back(std::move(d));
  }
  for (const page::LayoutText& t : layout.texts) {
    LayoutDetection d = text_detection(grey, layout, glyphs, t, w, h);
    if (t.bubble && *t.bubble < used.size()) d.parent = bubble_detection[*t.bubble];
    out.push_back(std::move(d));
  }
  for (const page::Box& panel : panels) {
    const page::Box rect = clamped(panel, w, h);
    const MaskBounds at = integer_box(rect);
    // A panel covers its whole box, with every mask byte set to 255.
    out.emplace_back(std::string(detection::kPanelKind),
                     std::vector<std::uint8_t>(std::size_t{at.width} * at.height, 255), at, rect);
  }
  return LayoutDetections(std::move(out), grey.width(), grey.height());
}

runtime::Task<tl::expected<LayoutDetections, ErrorChain>> detect(
    scene::EntityId page, scene::Snapshot snapshot, std::shared_ptr<const resize::AnyImage> image,
    bool script, std::shared_ptr<const LocalDetector> local) {
  auto installed = TovanaContext::get();
  if (!installed) co_return tl::make_unexpected(std::move(installed).error());
  const std::shared_ptr<TovanaContext> context = std::move(*installed);

  // The detector (loaded on first use), masking, the detector's run and the JPEG, all on the
  // compute pool. A load error passes on as it is; a failed run is the detection's failure.
  auto local_job = [snapshot, page, image, local,
                    context]() mutable -> tl::expected<Local, ErrorChain> {
    // With no detector given, the context's detector is loaded here, on the pool, the first time
    // it is needed.
    if (!local) {
      const std::shared_ptr<const detector::Detector> loaded = TRY(context->detector());
      local = std::make_shared<const ContextDetector>(loaded);
    }
    Local out;
    auto masked = mask::masked(snapshot, page, image);
    if (!masked) return tl::make_unexpected(ErrorChain(masked.error()));
    out.masked = std::move(*masked);
    auto found = local->detect(*out.masked);
    if (!found)
      return tl::make_unexpected(std::move(found).error().context("text detection failed"));
    out.found = std::move(*found);
    auto input = segment_input(*out.masked);
    if (!input) return tl::make_unexpected(std::move(input).error());
    out.input = std::move(*input);
    return out;
  };
  // An error from the local job ends detection before any service call is made.
  auto ran = co_await runtime::compute(local_job);
  if (!ran) co_return tl::make_unexpected(std::move(ran).error());
  Local found = std::move(*ran);
  // input is set on every success of the job, so it can be taken here.
  SegmentInput input = std::move(*found.input);

  // The hash is recorded before the service call, so it stays recorded even if the call fails.
  context->remember_page_hash(page, cloud::Client::image_hash(input.jpeg));
  const cloud::Client client = co_await context->client();
  const std::string language = read::source_language(snapshot);
  tl::expected<cloud::Segmentation, cloud::ApiError> answer;
  if (script) {
    answer = co_await client.segment_script(std::move(input.jpeg), language);
  } else {
    // Without a model list the page is segmented without naming a model.
    auto model = co_await context->translation_model(snapshot, std::nullopt);
    std::optional<std::string> named;
    if (model) named = std::move(*model);
    answer = co_await client.segment(std::move(input.jpeg), language, std::move(named));
  }
  if (!answer) co_return tl::make_unexpected(ErrorChain(std::move(answer).error()));
  cloud::Segmentation segmentation = std::move(*answer);

  const float scale = input.scale;
  std::vector<page::Box> texts;
  std::vector<page::Box> panels;
  // Boxes of the text kind go to texts; every other kind is treated as a panel.
  for (const detector::Detection& d : found.found) {
    const page::Box b{d.box[0], d.box[1], d.box[2], d.box[3]};
    (d.kind == detector::DetectionKind::kText ? texts : panels).push_back(b);
  }
  const bool right_to_left = tier::right_to_left(snapshot);
  // The search for missed text is off for Japanese and for webtoon pages.
  const bool find_missed = language != "ja" && !webtoon::webtoon(snapshot);
  const bool debug = std::getenv("TOVANA_DEBUG") != nullptr;
  // Everything the planner needs is captured by value, so the job refers to none of the
  // coroutine's locals.
  auto plan_job = [masked = found.masked, texts = std::move(texts), panels = std::move(panels),
                   bubbles = scaled_back(segmentation.polygons.bubbles, scale),
                   sfx = scaled_back(segmentation.polygons.sfx, scale),
                   glyphs = scaled_back(segmentation.polygons.glyphs, scale), right_to_left,
                   find_missed, debug]() {
    const resize::Grey8 grey = pixels::to_grey8(*masked);
    const page::PageLayout layout =
        page::layout::plan(texts, bubbles, sfx, glyphs, grey, right_to_left, find_missed);
    if (debug) print_debug(texts, layout);
    Planned out;
    out.detections = to_detections(grey, layout, glyphs, panels);
    return out;
  };
  // The plan job has no failure path, so its result is taken directly.
  Planned planned = co_await runtime::compute(plan_job);

  context->remember_page_id(page, segmentation.page_id);
  // When polygons.within is false, the context records the page as over, together with the
  // reported price.
  if (!segmentation.polygons.within) context->mark_over(page, segmentation.polygons.price);
  co_return std::move(planned.detections);
}

}  // namespace tovana::pipeline::stages::service::detect
