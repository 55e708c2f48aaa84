/*
 * Cleans one page and letters its translations in two phases. clean_page first awaits the page's
 * regions, view, panels and text-free image in that order, returning the first error it meets. It
 * then runs clean_and_letter as one compute job. clean_and_letter calls the cleaner, maps the
 * cleaner's region indices back to entity ids, builds the lettering from the page and the
 * text-free image, and typesets over the cleaned image. The compute job captures copies or moved
 * values of everything it reads, so it never refers back to the awaiting frame.
 */
#include "pipeline/stages/cleaning/clean_page.hpp"

#include "base/try.hpp"
#include "pipeline/images/pixels.hpp"
#include "pipeline/stages/cleaning/clean_layout.hpp"
#include "pipeline/stages/cleaning/text_free.hpp"
#include "pipeline/stages/translation/page_view.hpp"
#include "runtime/thread_pool.hpp"
#include "runtime/trace.hpp"

#include <string>

namespace tovana::pipeline::stages::service::clean {
namespace {

using ::tovana::page::clean::TextFree;

// The cleaner's and the lettering's work, done together on the compute pool.
tl::expected<CleanedPage, ErrorChain> clean_and_letter(
    const StageInput& input, const Regions& regions, const ::tovana::page::PageLayout& layout,
    resize::Rgb8 page, std::optional<TextFree> text_free, std::vector<RegionBox> panels,
    const scene::Generation& generation) {
  // The cleaner reads text_free through a pointer, so the text-free image may be moved out only
  // after clean returns.
  const ::tovana::page::clean::CleanPage in{page, layout, regions.regions,
                                            text_free ? &*text_free : nullptr,
                                            regions.clean_sound_effects};
  ::tovana::page::clean::Cleaned cleaned = ::tovana::page::clean::clean(in);

  std::set<scene::EntityId> restored;
  // The matched and left indices are looked up in regions.text_regions, and an index past its end
  // is dropped instead of being read.
  for (std::uint64_t index : cleaned.matched)
    if (index < regions.text_regions.size()) restored.insert(regions.text_regions[index].first);
  std::vector<RetouchArea> to_retouch;
  for (const ::tovana::page::clean::LeftRegion& left : cleaned.left)
    if (left.index < regions.text_regions.size())
      to_retouch.push_back(RetouchArea{regions.text_regions[left.index].first, left.rect});

  std::optional<::tovana::page::Rgb8> free_image;
  // This move comes after clean has finished using the image through the pointer above.
  if (text_free) free_image = std::move(text_free->image);
  const Lettering lettering(input.language, std::move(panels), std::move(page), restored,
                            std::move(free_image));
  const scene::Origin origin = scene::Origin::generated(generation);
  LetteredPage lettered =
      TRY(typeset_page(input, regions, layout, cleaned.image, origin, lettering));
  return CleanedPage(std::move(cleaned.image), std::move(restored), std::move(to_retouch),
                     std::move(lettered), cleaned.pasted);
}

}  // namespace

runtime::Task<tl::expected<CleanedPage, ErrorChain>> clean_page(const StageInput& input,
                                                                const resize::AnyImage& source,
                                                                std::optional<TextFree> redrawn,
                                                                scene::Generation generation) {
  auto gathered = co_await Regions::of(input, source);
  if (!gathered) co_return tl::make_unexpected(std::move(gathered).error());
  Regions regions = *std::move(gathered);
  auto view = page::view(input.snapshot, input.page);
  if (!view) co_return tl::make_unexpected(std::move(view).error());
  ::tovana::page::PageLayout layout = layout_of(*view);
  auto panels = panel_regions(input);
  if (!panels) co_return tl::make_unexpected(std::move(panels).error());

  resize::Rgb8 page = pixels::to_rgb8(source);
  std::optional<TextFree> text_free = std::move(redrawn);
  // Without a redraw from this run, the page's stored text-free image is read at the page's size.
  if (!text_free) {
    auto stored = co_await load_text_free(input, page.width(), page.height());
    if (!stored) co_return tl::make_unexpected(std::move(stored).error());
    text_free = *std::move(stored);
  }
  // A text-free image of another size would not line up with the page pixels, so it is dropped and
  // the cleaner works without one.
  if (text_free &&
      (text_free->image.width() != page.width() || text_free->image.height() != page.height()))
    text_free.reset();

  // The job owns all it reads: it runs to its end even when this task is cancelled.
  auto job = [input = StageInput(input), regions = std::move(regions), layout = std::move(layout),
              page = std::move(page), text_free = std::move(text_free), panels = std::move(*panels),
              generation = std::move(generation)]() mutable {
    return clean_and_letter(input, regions, layout, std::move(page), std::move(text_free),
                            std::move(panels), generation);
  };
  // done holds the job's own result, so a cleaning or lettering error is passed on unchanged.
  auto done = co_await runtime::compute(job);
  if (!done) co_return tl::make_unexpected(std::move(done).error());
  // Traces the page, how many layers were lettered and how many rectangles were pasted from the
  // text-free image.
  runtime::trace::info("cleaning", {{"page", input.page.to_string()},
                                    {"lettered", std::to_string(done->lettered.layers.size())},
                                    {"pasted", std::to_string(done->pasted)}});
  co_return *std::move(done);
}

}  // namespace tovana::pipeline::stages::service::clean
