#pragma once
// The cleaning stage's one pipeline edit: what cleaning and lettering a page gave, written back
// into the scene.
//
// In this order: the page's assets (and the cleanup layer's, when it has one) are observed; a
// retouch's new text-free image is stored; the
// `ToRetouch` marks of the text regions in scope follow the cleaner's areas (set, changed, or
// removed when it left nothing); each replacement text of a column layout replaces a generated
// translation's text (the user's translation stays); each lettered layer gets its typography and
// its box as a rectangle, unless the user set them; and the cleanup layer's "source" becomes the
// PNG, on the page's cleanup layer or on a new one put first among the page's children.
#include "page/clean.hpp"
#include "pipeline/run/error.hpp"
#include "pipeline/run/stage_input.hpp"
#include "pipeline/stages/cleaning/clean_page.hpp"
#include "pipeline/stages/cleaning/inpainting_input.hpp"
#include "resize/image.hpp"
#include "scene/components/provenance.hpp"
#include "scene/patch.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::pipeline::stages::inpainting {

// The name the stage's cleanup layer carries.
inline constexpr std::string_view kCleanupName = "Cleanup";

// The page's "text-free" asset as a retouch stores it: a JPEG (grey when the image is) with the
// image's size and the redrawn areas (text_free_encode.hpp). Not an aggregate: it crosses
// coroutines.
class TextFreeAsset {
 public:
  TextFreeAsset(std::vector<std::uint8_t> jpeg, std::uint32_t width, std::uint32_t height,
                std::map<std::string, std::string> attributes)
      : jpeg(std::move(jpeg)), width(width), height(height), attributes(std::move(attributes)) {}

  std::vector<std::uint8_t> jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::map<std::string, std::string> attributes;
};

// The encoder's errors are passed on.
tl::expected<TextFreeAsset, ErrorChain> text_free_asset(
    const ::tovana::page::clean::TextFree& text_free);

// The cleanup layer's PNG: the cleaned page under the text mask (cleanup_image.hpp). In a region
// run, `previous` (the page's cleanup layer so far, when it has the page's size) is kept outside
// the region. "inpainted image dimensions do not match page {}" unless the cleaned page, the mask
// and the page image have one size.
tl::expected<std::vector<std::uint8_t>, ErrorChain> cleanup_png(
    const StageInput& input, const InpaintInput& prepared, const resize::Rgb8& cleaned,
    const resize::AnyImage* previous = nullptr);

// The edit over the input's snapshot stamped with `generation`, finished; `text_free`, when a
// retouch made one, becomes the page's "text-free" asset (a page that was only cleaned keeps the
// one it has). Errors of the scene reads and writes end it and nothing is written.
tl::expected<scene::Patch, ErrorChain> write_back(const StageInput& input,
                                                  const InpaintInput& prepared,
                                                  const service::clean::CleanedPage& cleaned,
                                                  std::vector<std::uint8_t> png,
                                                  const scene::Generation& generation,
                                                  std::optional<TextFreeAsset> text_free = {});

}  // namespace tovana::pipeline::stages::inpainting
