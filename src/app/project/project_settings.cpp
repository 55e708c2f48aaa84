/*
 * Validates project settings and commits them. The check functions test languages, notes and a
 * model name against fixed lists and limits. Each setter builds a one-component patch with
 * setting_patch on the current snapshot, awaits commit and returns its result. set_languages is
 * the only setter that validates first, and the only one that changes in-memory state: it switches
 * the active edition after a successful commit.
 */
#include "app/project/project_settings.hpp"

#include "pipeline/context/tier.hpp"
#include "pipeline/context/unicode_text.hpp"
#include "scene/components/structure.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace tovana::app {
namespace {

// A linear search that compares tags byte for byte, so case or spelling variants are not matched.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& tags, std::string_view tag) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

}  // namespace

tl::expected<void, Error> check_languages(std::string_view source, std::string_view target) {
  if (!listed(kSourceLanguages, source))
    return tl::make_unexpected(Error(fmt::format("Tovana doesn't read {}", source)));
  if (!listed(kTargetLanguages, target))
    return tl::make_unexpected(Error(fmt::format("Tovana doesn't translate into {}", target)));
  if (source == target)
    return tl::make_unexpected(Error("a volume is translated into another language than its own"));
  return {};
}

bool reads_right_to_left(std::string_view source) {
  // Only these two source tags read right to left; every other tag, including an unknown one,
  // gives false.
  return source == "ja" || source == "zh-Hant";
}

tl::expected<std::string, Error> translator_notes(std::string_view notes) {
  // The notes are trimmed first, so white space at the ends does not count toward the limit, and
  // the trimmed text is what is returned.
  const std::string_view trimmed = pipeline::unicode_text::trim(notes);
  if (pipeline::unicode_text::count(trimmed) > kNotesLimit)
    return tl::make_unexpected(
        Error(fmt::format("notes can be at most {} characters", kNotesLimit)));
  return std::string(trimmed);
}

tl::expected<void, Error> check_model(std::string_view model) {
  if (pipeline::unicode_text::trim(model).empty())
    return tl::make_unexpected(Error("a model is named"));
  return {};
}

runtime::Task<tl::expected<scene::Commit, Error>> Project::set_languages(std::string source,
                                                                         std::string target) {
  CO_TRY(check_languages(source, target));
  auto source_tag = lift(scene::LanguageTag::create(source));
  if (!source_tag) co_return tl::unexpected(std::move(source_tag).error());
  auto target_tag = lift(scene::LanguageTag::create(target));
  if (!target_tag) co_return tl::unexpected(std::move(target_tag).error());
  // The project component is rebuilt with the source language and exactly one edition, the target.
  scene::Project languages;
  languages.source_language = *source_tag;
  languages.editions = {*target_tag};
  auto patch = setting_patch(snapshot(), languages);
  if (!patch) co_return tl::unexpected(std::move(patch).error());
  // edition_ moves to the target only once the commit succeeds; a failed commit leaves the active
  // edition as it was.
  auto done = co_await commit(*std::move(patch));
  if (!done) co_return done;
  edition_ = *std::move(target_tag);
  co_return done;
}

runtime::Task<tl::expected<scene::Commit, Error>> Project::set_reading_direction(
    bool right_to_left) {
  pipeline::tier::ReadingDirection direction;
  direction.right_to_left = right_to_left;
  auto patch = setting_patch(snapshot(), direction);
  if (!patch) co_return tl::unexpected(std::move(patch).error());
  auto done = co_await commit(*std::move(patch));
  co_return done;
}

runtime::Task<tl::expected<scene::Commit, Error>> Project::set_model(std::string model) {
  pipeline::tier::ProjectModel stored;
  // The id is stored as given, without trimming.
  stored.id = std::move(model);
  auto patch = setting_patch(snapshot(), stored);
  if (!patch) co_return tl::unexpected(std::move(patch).error());
  auto done = co_await commit(*std::move(patch));
  co_return done;
}

}  // namespace tovana::app
