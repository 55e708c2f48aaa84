/*
 * Runs the cleaning stage for one page. prepare reads the image and mask, and an optional retouch
 * redraws blocks. clean_page then cleans and letters the page, the cleanup PNG is encoded on the
 * compute pool, and write_back builds a single patch. Compute jobs hold shared pointers to their
 * inputs, so those inputs stay valid even if this frame ends first.
 */
#include "pipeline/stages/cleaning/inpainting_stage.hpp"

#include "pipeline/context/tovana_context.hpp"
#include "pipeline/run/output.hpp"
#include "pipeline/stages/cleaning/clean_page.hpp"
#include "pipeline/stages/cleaning/inpainting_input.hpp"
#include "pipeline/stages/cleaning/inpainting_write.hpp"
#include "pipeline/stages/cleaning/retouch.hpp"
#include "runtime/thread_pool.hpp"
#include "runtime/trace.hpp"
#include "scene/components/assets.hpp"

namespace tovana::pipeline::stages::inpainting {
namespace {

using ::tovana::page::clean::TextFree;
namespace clean = service::clean;

runtime::Task<PatchResult> run(StageInput input) {
  auto prepared = co_await prepare(input);
  if (!prepared) co_return tl::make_unexpected(std::move(prepared).error());
  // Shared with the compute jobs below, which outlive this frame when the run is cancelled.
  const auto page = std::make_shared<const InpaintInput>(*std::move(prepared));

  std::optional<TextFree> redrawn;
  if (!input.retouch) {
    // Only a run without a retouch stops early on an empty mask; a retouch goes on whatever the
    // mask holds.
    if (empty(page->mask)) {
      runtime::trace::info("cleaning: empty text mask, nothing to clean",
                           {{"page", input.page.to_string()}});
      service::note_why(input.page, std::nullopt, Reason::no_text, std::nullopt);
      // After noting the no_text reason, it finishes an edit in which nothing was set.
      co_return finish(input.snapshot.edit());
    }
  } else {
    auto users = user_cleanup(input);
    if (!users) co_return tl::make_unexpected(std::move(users).error());
    // This check runs before the retouch, so a refused page costs no redraw.
    if (*users) co_return tl::make_unexpected(ErrorChain(std::string(kUserCleanup)));
    auto retouched = co_await clean::retouch(input, page->source);
    if (!retouched) co_return tl::make_unexpected(std::move(retouched).error());
    redrawn = *std::move(retouched);
  }
  std::optional<TextFreeAsset> stored;
  if (redrawn) {
    // The redraw goes into a shared pointer so the encode job can read it, and it is moved back
    // out after the await for clean_page to use.
    auto held = std::make_shared<TextFree>(*std::move(redrawn));
    auto encode = [held] { return text_free_asset(*held); };
    auto encoded = co_await runtime::compute(encode);
    if (!encoded) co_return tl::make_unexpected(std::move(encoded).error());
    stored = *std::move(encoded);
    // The job has let go of its share by the time this task resumes.
    redrawn = std::move(*held);
  }

  auto stamp = generation(kInpaintingProducer, std::string(kModel));
  if (!stamp) co_return tl::make_unexpected(std::move(stamp).error());
  const scene::Generation made = *std::move(stamp);
  auto done = co_await clean::clean_page(input, *page->source, std::move(redrawn), made);
  if (!done) co_return tl::make_unexpected(std::move(done).error());
  const auto cleaned = std::make_shared<const clean::CleanedPage>(*std::move(done));

  // A region run redraws the cleanup layer only inside its region.
  images::SharedImage previous;
  // The earlier layer's pixels are read only in a region run that has a cleanup layer; otherwise
  // previous stays null and cleanup_png uses the whole new layer.
  if (input.region && page->cleanup) {
    auto read = co_await input.images->get(input.snapshot, std::string(scene::AssetRole::kSource),
                                           *page->cleanup);
    if (!read) co_return tl::make_unexpected(std::move(read).error());
    previous = *std::move(read);
  }
  // The input is copied into a shared pointer so the encode job never refers to this frame's
  // input.
  auto shared_input = std::make_shared<const StageInput>(input);
  auto encode = [shared_input, page, cleaned, previous] {
    return cleanup_png(*shared_input, *page, cleaned->image, previous.get());
  };
  auto png = co_await runtime::compute(encode);
  if (!png) co_return tl::make_unexpected(std::move(png).error());
  co_return write_back(input, *page, *cleaned, *std::move(png), made, std::move(stored));
}

}  // namespace

tl::expected<bool, ErrorChain> Processor::skip(const StageInput& input) const {
  if (input.retouch) return false;
  return user_cleanup(input);
}

runtime::Task<PatchResult> Processor::process(StageInput input) const {
  return run(std::move(input));
}

}  // namespace tovana::pipeline::stages::inpainting
