// GCC 12 takes the inactive alternative of an origin inside a copied geometry for uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "pipeline/stages/reading/ocr_stage.hpp"

#include "base/try.hpp"
#include "pipeline/run/output.hpp"
#include "pipeline/stages/detection/skip_rules.hpp"
#include "pipeline/stages/reading/read_call.hpp"
#include "pipeline/stages/reading/read_output.hpp"
#include "pipeline/stages/reading/skip_rules.hpp"
#include "runtime/trace.hpp"
#include "scene/components/text.hpp"
#include "scene/semantics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace tovana::pipeline::stages::ocr {
namespace {

using Bounds = std::array<double, 4>;

// Starts at +infinity and -infinity so the first point sets every edge. std::min and std::max keep
// the current edge when the coordinate is NaN, because comparisons with NaN are false. With no
// points the box stays inverted (x0 = +infinity > x1 = -infinity).
Bounds bounds_of(const scene::Geometry& geometry) {
  Bounds b = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
              -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (const scene::Point& p : geometry.points) {
    b[0] = std::min(b[0], p.x);
    b[1] = std::min(b[1], p.y);
    b[2] = std::max(b[2], p.x);
    b[3] = std::max(b[3], p.y);
  }
  return b;
}

// Whether the box, rounded outwards and clamped to the image, keeps any pixel of it.
bool overlaps(const Bounds& b, std::uint32_t width, std::uint32_t height) {
  // Example: box (-3.2, 10.5, 20.1, 5000) on a 100 by 200 image gives 0, 10, 21 and 200, so it
  // overlaps. A box wholly left of the image clamps x1 to 0, and 0 < 0 fails.
  const double x0 = std::max(std::floor(b[0]), 0.0);
  const double y0 = std::max(std::floor(b[1]), 0.0);
  const double x1 = std::min(std::max(std::ceil(b[2]), 0.0), double(width));
  const double y1 = std::min(std::max(std::ceil(b[3]), 0.0), double(height));
  return x0 < x1 && y0 < y1;
}

// Runs before anything is sent, and the first failing target ends the page. Empty geometry is
// tested first so it gets its own message; its inverted bounds would otherwise fail the overlap
// test.
tl::expected<void, ErrorChain> check(const std::vector<OcrTarget>& targets, std::uint32_t width,
                                     std::uint32_t height) {
  for (const OcrTarget& target : targets) {
    if (target.geometry.points.empty()) {
      return tl::make_unexpected(ErrorChain("geometry is empty")
                                     .context(fmt::format("text region {} has empty geometry",
                                                          target.region.to_string())));
    }
    if (!overlaps(bounds_of(target.geometry), width, height)) {
      return tl::make_unexpected(
          ErrorChain("geometry does not overlap the image")
              .context(fmt::format("text region {} is outside its source image",
                                   target.region.to_string())));
    }
  }
  return {};
}

// Records as read every component the write depends on: the page's assets, each target region's
// Region and Geometry, and each line's SourceText, Translation and TextRole.
tl::expected<void, ErrorChain> observe(scene::Edit& edit, const scene::EntityId& page,
                                       const std::vector<OcrTarget>& targets) {
  TRY(edit.observe_assets(page));
  for (const OcrTarget& target : targets) {
    TRY(edit.observe<scene::Region>(target.region));
    TRY(edit.observe<scene::Geometry>(target.region));
    TRY(edit.observe<scene::SourceText>(target.line));
    TRY(edit.observe<scene::Translation>(target.line));
    TRY(edit.observe<scene::TextRole>(target.line));
  }
  return {};
}

tl::expected<scene::Patch, ErrorChain> write(const StageInput& input,
                                             const std::vector<OcrTarget>& targets,
                                             const read::ReadLines& lines,
                                             const scene::Generation& stamp) {
  scene::Edit edit = input.snapshot.edit_as(stamp);
  TRY(observe(edit, input.page, targets));
  std::vector<read::ReadTarget> where;
  where.reserve(targets.size());
  // Boxes keyed by line, in target order, so they line up with the slots of `lines`.
  for (const OcrTarget& target : targets)
    where.emplace_back(bounds_of(target.geometry), target.line);
  TRY(read::write_lines(edit, input.snapshot, where, lines, stamp));
  // Every target's region gets an OcrAnalysis, even when its line came back unread; a region with
  // several targets is set once per target with the same value.
  for (const OcrTarget& target : targets) {
    const scene::OcrAnalysis analysis{
        scene::Origin::generated(stamp), direction_of(target.geometry), std::nullopt, {}};
    TRY(edit.set(target.region, analysis));
  }
  return finish(std::move(edit));
}

// Order: source image, targets, check, service read, stamp, write. Every failure returns before
// the edit is built, so nothing is written.
runtime::Task<PatchResult> run(StageInput input) {
  auto source = co_await source_image(input);
  if (!source) co_return tl::make_unexpected(std::move(source).error());
  const images::SharedImage image = *source;
  auto found = targets(input);
  if (!found) co_return tl::make_unexpected(std::move(found).error());
  const std::vector<OcrTarget> targets = std::move(*found);
  auto checked = check(targets, resize::width_of(*image), resize::height_of(*image));
  if (!checked) co_return tl::make_unexpected(std::move(checked).error());

  std::vector<read::ReadBox> boxes;
  boxes.reserve(targets.size());
  for (const OcrTarget& target : targets)
    boxes.emplace_back(bounds_of(target.geometry), target.region);
  // True when the input names its own entities, which the request passes on as line scope.
  const bool chosen_lines = input.entities != nullptr;
  const std::size_t regions = boxes.size();
  auto answer =
      co_await read::read(input.page, std::move(boxes), input.snapshot, image, chosen_lines);
  if (!answer) co_return tl::make_unexpected(std::move(answer).error());
  const read::ReadLines lines = std::move(*answer);
  // Counts the slots the service filled, for the trace only.
  const auto got =
      std::count_if(lines.begin(), lines.end(), [](const auto& line) { return line.has_value(); });
  runtime::trace::info("reading", {{"page", input.page.to_string()},
                                   {"regions", std::to_string(regions)},
                                   {"read", std::to_string(got)}});

  auto stamp = generation(kOcrProducer, std::string(kModel));
  if (!stamp) co_return tl::make_unexpected(std::move(stamp).error());
  co_return write(input, targets, lines, *stamp);
}

}  // namespace

// Example: 100 wide and 114 high gives 114 < 115, horizontal; 116 high gives vertical.
scene::TextDirection direction_of(const scene::Geometry& geometry) {
  const Bounds b = bounds_of(geometry);
  const double w = b[2] - b[0];
  const double h = b[3] - b[1];
  return h < 1.15 * w ? scene::TextDirection::Horizontal : scene::TextDirection::Vertical;
}

tl::expected<bool, ErrorChain> Processor::skip(const StageInput& input) const {
  return ocr::skip(input);
}

runtime::Task<PatchResult> Processor::process(StageInput input) const {
  return run(std::move(input));
}

// The targets and the skip rule (skip_rules.hpp).

tl::expected<std::vector<OcrTarget>, ErrorChain> targets(const StageInput& input) {
  // One target for each line recognised from an in-scope text region that has no source text yet;
  // a text region without geometry fails the whole search, and a region whose lines are all read
  // gives none.
  const scene::Snapshot& snapshot = input.snapshot;
  std::vector<OcrTarget> found;
  const auto below = TRY(snapshot.descendants(input.page));
  for (const scene::EntityId& entity : below) {
    const bool in = TRY(in_scope(input, entity));
    if (!in) continue;
    const bool text = TRY(detection::is_text_region(snapshot, entity));
    if (!text) continue;
    const auto geometry = TRY(snapshot.component<scene::Geometry>(entity));
    if (!geometry) {
      return tl::make_unexpected(
          ErrorChain(fmt::format("text region {} has no geometry", entity.to_string())));
    }
    for (const auto& relation :
         snapshot.relations_to_as(scene::semantics::kRecognizedFrom, entity)) {
      const scene::EntityId line = relation.value().source;
      const auto source = TRY(snapshot.component<scene::SourceText>(line));
      // Lines already read are skipped, so a later run reads only new lines.
      if (source) continue;
      found.push_back(OcrTarget{entity, line, *geometry});
    }
  }
  return found;
}

tl::expected<bool, ErrorChain> skip(const StageInput& input) {
  const auto found = TRY(targets(input));
  // Nothing to read means the stage is skipped; errors of the search pass through.
  return found.empty();
}

}  // namespace tovana::pipeline::stages::ocr
