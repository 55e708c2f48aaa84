#pragma once
// The project's languages as the stages use them: the edition a run letters by default, and the
// source language sent to the service. Neither fails: a project record that cannot be read counts
// as missing.

#include "scene/components/text.hpp"
#include "scene/snapshot.hpp"

#include <array>
#include <string>
#include <string_view>

namespace tovana::pipeline::read {

// The languages translated into, compared exactly.
inline constexpr std::array<std::string_view, 11> kEditionLanguages = {
    "en", "ko", "fr", "it", "de", "id", "ja", "pt-BR", "es-419", "zh-Hans", "zh-Hant"};

// The first edition's language when it is one of kEditionLanguages, otherwise "en".
scene::LanguageTag first_edition(const scene::Snapshot& snapshot);

// "ja", "ko", "en", "zh-Hans" or "zh-Hant"; "ja" for any other or no source language.
std::string source_language(const scene::Snapshot& snapshot);

}  // namespace tovana::pipeline::read
