/*
 * Runs the translation stage on one page. For a page listed in the run's script, it places the
 * script's lines into the page's regions through a plain user edit and sends nothing to the
 * service. For any other page, it gathers the lines in scope, loads the page image, resolves the
 * model and calls the service. That happens either once for the page or once per line when
 * specific entities were requested. The answers are then written through an edit stamped with the
 * model the service reported. The file also defines the skip rules, which let script pages through
 * and skip pages with no line.
 */
#include "pipeline/stages/translation/translation_stage.hpp"

#include "base/try.hpp"
#include "pipeline/context/tier.hpp"
#include "pipeline/context/tovana_context.hpp"
#include "pipeline/images/pixels.hpp"
#include "pipeline/run/output.hpp"
#include "pipeline/stages/translation/script_place.hpp"
#include "pipeline/stages/translation/skip_rules.hpp"
#include "pipeline/stages/translation/translate.hpp"
#include "runtime/thread_pool.hpp"
#include "runtime/trace.hpp"
#include "scene/semantics.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tovana::pipeline::stages::translation {
namespace {

namespace translate = service::translate;

// Reached only when script_page holds, so the page's entry list is looked up with at, which
// expects the page to be present.
runtime::Task<PatchResult> place_script(StageInput input, scene::LanguageTag edition) {
  auto source = co_await source_image(input);
  if (!source) co_return tl::make_unexpected(std::move(source).error());
  const images::SharedImage image = *source;
  auto to_grey = [image] { return pixels::to_grey8(*image); };
  // The grey conversion runs through runtime::compute, and the grey image is used only for panel
  // finding in place.
  const resize::Grey8 grey = co_await runtime::compute(to_grey);
  const std::vector<::tovana::page::script::ScriptEntry>& entries =
      input.script->pages->at(input.page);
  const script::FromScript mark{input.script->file, input.script->day};
  // A user edit: the placed lines become the user's, which later runs leave alone.
  scene::Edit edit = input.snapshot.edit();
  auto placed = script::place(edit, input.snapshot, input.page, edition, entries, grey,
                              tier::right_to_left(input.snapshot), mark);
  if (!placed) co_return tl::make_unexpected(std::move(placed).error());
  runtime::trace::info("script placed", {{"page", input.page.to_string()},
                                         {"placed", placed->placed.size()},
                                         {"left", placed->not_placed.size()},
                                         {"check", placed->check_order.has_value()}});
  co_return finish(std::move(edit));
}

runtime::Task<PatchResult> run(StageInput input) {
  auto edition = scene::LanguageTag::create(input.language);
  // An invalid language tag fails the page before any reading or service call.
  if (!edition) co_return tl::make_unexpected(ErrorChain(edition.error()));
  // Script lines are placed into the page's regions rather than translated: nothing goes to
  // the service for such a page.
  if (script_page(input)) co_return co_await place_script(std::move(input), *edition);
  auto found = translate::lines(input.snapshot, input.page, *edition, input);
  if (!found) co_return tl::make_unexpected(std::move(found).error());
  const std::vector<translate::Line> lines = std::move(*found);
  // With no lines, an empty edit is finished, so the page completes without loading its image or
  // contacting the service.
  if (lines.empty()) co_return finish(input.snapshot.edit());

  auto source = co_await source_image(input);
  if (!source) co_return tl::make_unexpected(std::move(source).error());
  const images::SharedImage image = *source;
  auto installed = service::TovanaContext::get();
  if (!installed) co_return tl::make_unexpected(std::move(installed).error());
  const std::shared_ptr<service::TovanaContext> context = std::move(*installed);
  std::optional<std::string> requested;
  if (input.model) requested = *input.model;
  auto resolved = co_await context->translation_model(input.snapshot, std::move(requested));
  if (!resolved) co_return tl::make_unexpected(ErrorChain(std::move(resolved).error()));
  const std::string model = std::move(*resolved);
  // A page with no recorded agreement sends 0.
  const std::uint32_t agreed = context->agreed(input.page).value_or(0);

  // Starts as the resolved model and is replaced by the model each answer reports, so the stamp
  // names the model that actually translated.
  std::string translated_by = model;
  std::vector<std::optional<std::string>> texts;
  // When entities are given, each line is sent alone with line scope and without resume. texts
  // stays in the lines' order, so write pairs them by index. For example, three lines make three
  // calls, and an unanswered line becomes nullopt.
  if (input.entities) {
    for (const translate::Line& line : lines) {
      std::vector<translate::Line> one = {line};
      auto answer =
          co_await translate::translate(input.snapshot, context, input.page, *edition,
                                        std::move(one), model, image, agreed, true, false);
      if (!answer) co_return tl::make_unexpected(std::move(answer).error());
      // Each call overwrites the model, so the last line's answer names the model for the whole
      // write.
      translated_by = std::move(answer->model);
      texts.push_back(answer->texts.empty() ? std::nullopt : std::move(answer->texts.front()));
    }
  } else {
    auto answer = co_await translate::translate(input.snapshot, context, input.page, *edition,
                                                lines, model, image, agreed, false, input.reads);
    if (!answer) co_return tl::make_unexpected(std::move(answer).error());
    translated_by = std::move(answer->model);
    texts = std::move(answer->texts);
  }
  // An agreement covers one run of the stage over the page.
  (void)context->take_agreed(input.page);

  // The count feeds only the trace and has no effect on what is written.
  const auto got =
      std::count_if(texts.begin(), texts.end(), [](const auto& text) { return text.has_value(); });
  runtime::trace::info("translating", {{"page", input.page.to_string()},
                                       {"lines", std::to_string(lines.size())},
                                       {"translated", std::to_string(got)},
                                       {"model", translated_by}});

  // The same stamp makes the edit and marks every written translation, so both name one model.
  const scene::Generation stamp = translate::generation(translated_by);
  scene::Edit edit = input.snapshot.edit_as(stamp);
  auto written = translate::write(edit, input.snapshot, input.page, *edition, lines, texts, stamp);
  if (!written) co_return tl::make_unexpected(std::move(written).error());
  co_return finish(std::move(edit));
}

}  // namespace

tl::expected<bool, ErrorChain> Processor::skip(const StageInput& input) const {
  return translation::skip(input);
}

runtime::Task<PatchResult> Processor::process(StageInput input) const {
  return run(std::move(input));
}

// The skip rules (skip_rules.hpp).

tl::expected<bool, ErrorChain> covers(const StageInput& input, const scene::EntityId& entity) {
  const bool in = TRY(in_scope(input, entity));
  if (in) return true;
  const auto relation =
      TRY(input.snapshot.relation_from(scene::semantics::kRecognizedFrom, entity));
  if (!relation) return false;
  return in_scope(input, relation->value().target);
}

tl::expected<bool, ErrorChain> has_lines(const StageInput& input) {
  const auto edition = TRY(scene::LanguageTag::create(input.language));
  const auto found = TRY(service::translate::lines(input.snapshot, input.page, edition, input));
  return !found.empty();
}

tl::expected<bool, ErrorChain> skip(const StageInput& input) {
  // Script pages always run, because process places their lines even when none are in scope for
  // translation.
  if (script_page(input)) return false;
  const bool lines = TRY(has_lines(input));
  return !lines;
}

}  // namespace tovana::pipeline::stages::translation
