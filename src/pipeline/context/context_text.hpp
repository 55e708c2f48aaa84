#pragma once
// What the translator is told besides the page: a free text of at most 4000 code points (the
// story lines, the cast block, the notes line) and a term map of at most 200 entries (the chosen
// glossary's terms, then the cast's names). Nothing here fails: whatever is missing or unreadable
// counts as empty.
//
//   Series: Blue Harbor
//   Tone: dry
//   Honorifics: keep Japanese honorifics (-san, -sensei)
//   Characters:
//   - Aoi (A-o-i) = Aoi; pronouns: she
//   Notes: Short lines

#include "pipeline/context/context.hpp"
#include "scene/snapshot.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::pipeline::context {

// Source text to its fixed translation, in byte order of the sources.
using TermMap = std::map<std::string, std::string>;

// "Series: ...", "Genre: ...", ... joined by line feeds; rows with a blank value are left out.
std::string story_text(const Story& story);
// "Characters:" and one "- " line per named character; empty without any.
std::string characters_text(const std::vector<Character>& characters);
// Code points of the story lines plus those of the cast block.
std::uint32_t story_chars(const Story& story);

// The free text for the translator, cut to its first 4000 code points.
std::string translator_context(const scene::Snapshot& snapshot);
// The terms of the story's glossary when its language pair is the project's source language and
// `target_lang`, then the cast's names that no term already gives.
TermMap glossary_map(const scene::Snapshot& snapshot, const Story& story,
                     const std::vector<Glossary>& glossaries, std::string_view target_lang);
ContextSize context_size(const scene::Snapshot& snapshot, const std::vector<Glossary>& glossaries,
                         std::string_view target_lang);

}  // namespace tovana::pipeline::context
