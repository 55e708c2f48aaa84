/*
 * Brings a frame up to the snapshot's revision with the least work the change allows. The
 * revisions of frame, change and snapshot are checked first; then the frame is returned as it is
 * when no revision passed, relabelled when the affected set misses every dependency the frame
 * recorded, and otherwise given a new plan. The plan comes from recompiling the old one when page
 * and language still match, or else from a full compile. It is finished against the old frame so
 * unchanged nodes are reused, and only a successful frame is remembered.
 */
#include "renderer/frame/update.hpp"

#include "renderer/frame/affected_dependencies.hpp"
#include "renderer/frame/recompile.hpp"
#include "renderer/frame/render_pipeline.hpp"
#include "runtime/trace.hpp"
#include "scene/components/text.hpp"

#include <fmt/format.h>

namespace tovana::renderer {

runtime::Task<expected<Frame, Error>> update(Renderer renderer, Frame previous,
                                             const scene::Snapshot& snapshot,
                                             const scene::Change& change) {
  namespace trace = runtime::trace;
  const std::uint64_t from = previous->revision, to = snapshot.revision().value();
  trace::Span span("tovana_renderer::renderer", trace::Level::kInfo, "update",
                   {{"page", previous->page.to_string()}, {"from", from}, {"to", to}});
  // Example: a frame at 5, a change 5 -> 6 and a snapshot at 6 pass; a snapshot at 7 with the same
  // change fails here.
  if (from != change.base_revision.value() || to != change.revision.value()) {
    co_return tl::make_unexpected(Error::invalid_input(
        fmt::format("renderer update is not contiguous: frame {}, change {} -> {}, snapshot {}",
                    from, change.base_revision.value(), change.revision.value(), to)));
  }
  // The check above has passed, so the change is also empty in revisions; the frame is returned
  // untouched, without new statistics.
  if (from == to) co_return previous;
  expected<AffectedDependencies, Error> made = AffectedDependencies::create(snapshot, change);
  if (!made) co_return tl::make_unexpected(std::move(made).error());
  auto affected = std::make_shared<const AffectedDependencies>(*std::move(made));
  // The relabelled frame keeps every node and reports all of its layers in the statistics' second
  // count and zero in the other two.
  if (!affected->intersects(*previous->dependencies)) {
    const std::uint64_t layers = previous.layers().size();
    co_return previous.at_revision(to, FrameStatistics{0, layers, 0});
  }
  // Parsed before any recompile because the fallback compile needs it, so a stored language that
  // no longer parses fails the update even where a recompile could have succeeded.
  expected<scene::LanguageTag, Error> language = [&]() -> expected<scene::LanguageTag, Error> {
    auto tag = scene::LanguageTag::create(previous->language);
    if (!tag) return tl::make_unexpected(Error(std::move(tag).error()));
    return *std::move(tag);
  }();
  if (!language) co_return tl::make_unexpected(std::move(language).error());
  const std::shared_ptr<const TypesettingConfig> typesetting = renderer.typesetting();
  std::optional<CompiledPage> plan;
  // A plan made for another page or language cannot be patched, so only a matching one is offered
  // to recompile.
  if (previous->plan && previous->plan->page == previous->page &&
      previous->plan->language == previous->language) {
    // Any failure here is left to the full compile, whose error is the one to report.
    expected<std::optional<CompiledPage>, Error> partial =
        recompile(*previous->plan, *typesetting, snapshot, *affected);
    // Recompile may also succeed with no plan, declining the change; that case, like an error,
    // falls through to the full compile.
    if (partial && *partial) plan = std::move(**partial);
  }
  if (!plan) {
    expected<CompiledPage, Error> compiled =
        compile(*typesetting, snapshot, previous->page, *language);
    if (!compiled) co_return tl::make_unexpected(std::move(compiled).error());
    plan = std::move(*compiled);
  }
  std::optional<Frame> before(previous);
  expected<Frame, Error> frame = co_await finish(renderer, snapshot, *std::move(plan),
                                                 std::move(before), std::move(affected));
  if (frame) remember_frame(renderer, *frame, snapshot, *typesetting);
  co_return frame;
}

}  // namespace tovana::renderer
