#pragma once
// Cleaning one page on the user's computer and lettering its translations into it.
//
//   auto done = co_await clean::clean_page(input, source, std::move(redrawn), generation);
//
// The page's text regions in scope go to the model-free cleaner of page analysis with the page's
// lettering plan (its text regions and their bubbles, as the scene holds them) and the page's
// text-free image: the one a retouch just made, else the stored one. Then the translations are
// lettered into the cleaned page; a region restored from the text-free image is lettered as its
// removed ink was set.
#include "page/clean.hpp"
#include "page/types.hpp"
#include "pipeline/run/error.hpp"
#include "pipeline/run/stage_input.hpp"
#include "pipeline/stages/lettering/clean_regions.hpp"
#include "pipeline/stages/lettering/lettering.hpp"
#include "resize/image.hpp"
#include "runtime/task.hpp"
#include "scene/components/provenance.hpp"
#include "scene/id.hpp"

#include <tl/expected.hpp>

#include <cstddef>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace tovana::pipeline::stages::service::clean {

// A text region whose text the cleaner left on the art, with the area a retouch would redraw.
struct RetouchArea {
  scene::EntityId region;
  ::tovana::page::PixelRect area;
  friend bool operator==(const RetouchArea&, const RetouchArea&) = default;
};

// What cleaning and lettering a page gave. Not an aggregate: it leaves a coroutine.
class CleanedPage {
 public:
  CleanedPage(resize::Rgb8 image, std::set<scene::EntityId> cleaned,
              std::vector<RetouchArea> to_retouch, LetteredPage lettered, std::size_t pasted)
      : image(std::move(image)),
        cleaned(std::move(cleaned)),
        to_retouch(std::move(to_retouch)),
        lettered(std::move(lettered)),
        pasted(pasted) {}

  // The page after cleaning, 8-bit RGB.
  resize::Rgb8 image;
  // The text regions restored from the text-free image.
  std::set<scene::EntityId> cleaned;
  // In the cleaner's region order.
  std::vector<RetouchArea> to_retouch;
  LetteredPage lettered;
  // How many rectangles the cleaner pasted from the text-free image.
  std::size_t pasted = 0;
};

// Cleans and letters the page of `input`. `source` is the page's image; `redrawn` the text-free
// image a retouch of this run made, if any (without one the page's stored one is read). A
// text-free image of another size than the page is not used. Every produced typography carries
// `generation` as its origin. Errors of the scene reads, of the region gathering, of the
// text-free image and of the lettering are passed on. The input and the source must outlive the
// await.
runtime::Task<tl::expected<CleanedPage, ErrorChain>> clean_page(
    const StageInput& input, const resize::AnyImage& source,
    std::optional<::tovana::page::clean::TextFree> redrawn, scene::Generation generation);

}  // namespace tovana::pipeline::stages::service::clean
