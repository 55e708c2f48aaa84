/*
 * Defines the clean stage's retouch entry points: finding blocks for a stage input or a page,
 * preparing a crop and putting it back, testing for a grey page, retouching a shared image,
 * encoding the text-free result and building its attributes. Each body calls TOVANA_PANIC, so none
 * of them returns to its caller.
 */
#include "pipeline/retouch.hpp"

#include "base/panic.hpp"

namespace tovana::pipeline::stages::tovana::clean {

runtime::Task<tl::expected<std::vector<Block>, ErrorChain>> blocks(const StageInput&,
                                                                   const resize::AnyImage&) {
  TOVANA_PANIC("not built yet");
  co_return std::vector<Block>{};
}

runtime::Task<tl::expected<std::vector<Block>, ErrorChain>> page_blocks(scene::Snapshot,
                                                                        scene::EntityId,
                                                                        std::string) {
  TOVANA_PANIC("not built yet");
  co_return std::vector<Block>{};
}

tl::expected<CropJob, ErrorChain> prepare_crop(const resize::Rgb8&,
                                               const ::tovana::page::PixelRect&) {
  TOVANA_PANIC("not built yet");
}

tl::expected<void, ErrorChain> put_back(const resize::Rgb8&, resize::Rgb8&,
                                        const ::tovana::page::PixelRect&,
                                        std::span<const ::tovana::page::PixelRect>,
                                        const resize::AnyImage&, bool) {
  TOVANA_PANIC("not built yet");
}

bool grey_page(const resize::Rgb8&) { TOVANA_PANIC("not built yet"); }

runtime::Task<tl::expected<std::optional<::tovana::page::clean::TextFree>, ErrorChain>> retouch(
    const StageInput&, images::SharedImage) {
  TOVANA_PANIC("not built yet");
  co_return std::nullopt;
}

tl::expected<std::vector<std::uint8_t>, ErrorChain> encode_text_free(const resize::Rgb8&) {
  TOVANA_PANIC("not built yet");
}

tl::expected<std::map<std::string, std::string>, ErrorChain> text_free_attributes(
    const std::optional<std::vector<::tovana::page::PixelRect>>&) {
  TOVANA_PANIC("not built yet");
}

}  // namespace tovana::pipeline::stages::tovana::clean
