#pragma once
// The cleaning stage's processor: removes the source lettering of a page and letters the
// translation in its place, in one pipeline edit stamped "dev.tovana.pipeline.inpainting" /
// "tovana".
//
// It reads the page's text mask (inpainting_input.hpp); a page without text in scope is left as
// it is with a `no_text` note and an empty patch. Otherwise the page is cleaned and lettered
// (clean_page.hpp), and the edit writes back:
//   - the `ToRetouch` marks of the regions in scope: set where the cleaner left text on the art,
//     removed where it no longer does;
//   - the replacement texts of regions lettered as columns, over generated translations only;
//   - the typography and box of each lettered layer, unless the user set them;
//   - the cleanup layer, the page's first child, opaque exactly where the text mask is above
//     126: the one already there is reused, else one is added.
// What the user wrote is never changed. Nothing is written on failure.
//
// A run that retouches has the chosen blocks redrawn first and stores the page's new text-free
// image; the page's cleanup layer must then not be the user's.
#include "pipeline/run/processor.hpp"

namespace tovana::pipeline::stages::inpainting {

// The refusal of a retouch over the user's own cleanup layer.
inline constexpr std::string_view kUserCleanup =
    "the page's cleanup layer is the reader's (an earlier build's redraw); it must be removed "
    "before a retouch";

class Processor : public StageProcessor {
 public:
  std::string_view model() const override { return kModel; }
  // A page whose cleanup layer is the user's needs no cleaning, unless the run retouches it.
  tl::expected<bool, ErrorChain> skip(const StageInput& input) const override;
  runtime::Task<PatchResult> process(StageInput input) const override;
};

}  // namespace tovana::pipeline::stages::inpainting
