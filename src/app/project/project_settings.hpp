#pragma once
// The languages a project may have and its settings, each a project-level component committed by
// one user edit on the open project.
//
//   CO_TRY(check_languages("ja", "en"));                     // "Tovana doesn't read vi", ...
//   const pipeline::tier::TranslationOrder order{false};
//   scene::Patch patch = CO_TRY(setting_patch(project.snapshot(), order));
//   auto done = co_await project.commit(std::move(patch));
//
// Nothing here records an undo step or publishes; the commands do.

#include "app/interface/error.hpp"
#include "app/interface/scene_result.hpp"
#include "app/project/project.hpp"
#include "base/try.hpp"
#include "scene/edit.hpp"

#include <tl/expected.hpp>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tovana::app {

// The languages pages are read in and translated into, tags compared byte for byte.
inline constexpr std::array<std::string_view, 5> kSourceLanguages = {"zh-Hans", "zh-Hant", "ja",
                                                                     "ko", "en"};
inline constexpr std::array<std::string_view, 11> kTargetLanguages = {
    "en", "ko", "fr", "it", "de", "id", "ja", "pt-BR", "es-419", "zh-Hans", "zh-Hant"};

// "Tovana doesn't read {}", "Tovana doesn't translate into {}" (the tag as given), then "a volume
// is translated into another language than its own", in this order.
tl::expected<void, Error> check_languages(std::string_view source, std::string_view target);

// Pages in these languages are read right to left.
bool reads_right_to_left(std::string_view source);

// The longest translator notes, in characters (Unicode scalar values).
inline constexpr std::size_t kNotesLimit = 600;
// The notes as they are stored: trimmed of Unicode white space at both ends. "notes can be at most
// 600 characters" when the trimmed text is longer.
tl::expected<std::string, Error> translator_notes(std::string_view notes);
// "a model is named" when the model is only white space; the model itself is kept as given.
tl::expected<void, Error> check_model(std::string_view model);

// One user edit on the snapshot that sets one project-level component, finished. An equal value
// gives a patch without operations, whose commit does not advance.
template <class T>
tl::expected<scene::Patch, Error> setting_patch(const scene::Snapshot& snapshot, const T& value) {
  scene::Edit edit = snapshot.edit();
  TRY(lift(edit.set_project(value)));
  return lift(std::move(edit).finish());
}

}  // namespace tovana::app
