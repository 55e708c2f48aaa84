/*
 * Composes what the translator gets alongside a page: a free text and a term map, both built from
 * the project's stored story, its notes and the user's glossaries. story_text and characters_text
 * each turn the trimmed, nonblank values into labelled lines. translator_context joins those lines
 * with the notes line and cuts the result at kContextLimit code points. glossary_map takes the
 * story's glossary by id, then adds cast names. context_size rebuilds the same pieces to report
 * their code-point counts.
 */
#include "pipeline/context/context_text.hpp"

#include "pipeline/context/tier.hpp"
#include "pipeline/context/unicode_text.hpp"
#include "pipeline/run/read.hpp"

#include <fmt/format.h>

#include <utility>

namespace tovana::pipeline::context {

namespace {

using unicode_text::count;
using unicode_text::trim;

// Any other value, including empty, gives an empty phrase, so story_text leaves the Honorifics row
// out.
std::string_view honorifics_phrase(std::string_view value) {
  if (value == "keep") return "keep Japanese honorifics (-san, -sensei)";
  if (value == "translate") return "translate honorifics (Mr., Doctor)";
  if (value == "drop") return "leave honorifics out";
  return {};
}

// Empty parts add nothing, and a line feed goes only between two parts, never at the start or end.
void join(std::string& out, std::string_view part) {
  if (part.empty()) return;
  if (!out.empty()) out += '\n';
  out += part;
}

std::string notes_line(const scene::Snapshot& snapshot) {
  const std::string notes = tier::translator_notes(snapshot);
  const std::string_view trimmed = trim(notes);
  return trimmed.empty() ? std::string() : fmt::format("Notes: {}", trimmed);
}

}  // namespace

std::string story_text(const Story& story) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"Series", story.series},
      {"Genre", story.genre},
      {"Time and place", story.setting},
      {"Background", story.background},
      {"Tone", story.tone},
      {"Honorifics", honorifics_phrase(story.honorifics)},
  };
  std::string out;
  for (const auto& [label, value] : rows) {
    const std::string_view trimmed = trim(value);
    if (!trimmed.empty()) join(out, fmt::format("{}: {}", label, trimmed));
  }
  return out;
}

std::string characters_text(const std::vector<Character>& characters) {
  std::string lines;
  for (const Character& c : characters) {
    const std::string_view name = trim(c.name);
    // A character without a name is dropped even when its other fields are filled.
    if (name.empty()) continue;
    std::string line(name);
    // Example: name "Aoi", reading "A-o-i", translation "Aoi", pronouns "she" gives "- Aoi (A-o-i)
    // = Aoi; pronouns: she".
    if (auto reading = trim(c.reading); !reading.empty()) line += fmt::format(" ({})", reading);
    if (auto translation = trim(c.translation); !translation.empty()) {
      line += fmt::format(" = {}", translation);
    }
    const std::pair<std::string_view, std::string_view> details[] = {
        {"pronouns", c.pronouns}, {"who", c.role}, {"called", c.called}, {"speaks", c.speech}};
    for (const auto& [label, value] : details) {
      if (auto trimmed = trim(value); !trimmed.empty())
        line += fmt::format("; {}: {}", label, trimmed);
    }
    join(lines, fmt::format("- {}", line));
  }
  // The header appears only when at least one character line was made.
  return lines.empty() ? std::string() : fmt::format("Characters:\n{}", lines);
}

std::uint32_t story_chars(const Story& story) {
  // The line feed that translator_context puts between the two parts is not counted.
  return count(story_text(story)) + count(characters_text(story.characters));
}

std::string translator_context(const scene::Snapshot& snapshot) {
  const Story story = project_story(snapshot);
  std::string out;
  join(out, story_text(story));
  join(out, characters_text(story.characters));
  join(out, notes_line(snapshot));
  // unicode_text::first returns a prefix of `out`; resizing to its byte length keeps at most
  // kContextLimit code points.
  out.resize(unicode_text::first(out, kContextLimit).size());
  return out;
}

TermMap glossary_map(const scene::Snapshot& snapshot, const Story& story,
                     const std::vector<Glossary>& glossaries, std::string_view target_lang) {
  TermMap map;
  // With no glossary chosen, only the cast names go into the map.
  if (story.glossary) {
    const std::string source_lang = read::source_language(snapshot);
    for (const Glossary& g : glossaries) {
      // Ids are matched first and the loop stops at the first match. A glossary whose language
      // pair differs is ignored; no further glossary is searched.
      if (g.id != *story.glossary) continue;
      if (g.source_lang == source_lang && g.target_lang == target_lang) {
        for (const Term& term : g.terms) {
          const std::string_view source = trim(term.source);
          const std::string_view target = trim(term.target);
          // A later term with the same source overwrites an earlier one. Once the map holds
          // kMaxTerms entries, even such overwrites are skipped.
          if (source.empty() || target.empty() || map.size() >= kMaxTerms) continue;
          map[std::string(source)] = std::string(target);
        }
      }
      break;
    }
  }
  for (const Character& c : story.characters) {
    const std::string_view name = trim(c.name);
    const std::string_view translation = trim(c.translation);
    if (name.empty() || translation.empty() || map.size() >= kMaxTerms) continue;
    // emplace leaves an existing key alone, so a glossary term beats a cast member's translation
    // of the same name.
    map.emplace(std::string(name), std::string(translation));
  }
  return map;
}

ContextSize context_size(const scene::Snapshot& snapshot, const std::vector<Glossary>& glossaries,
                         std::string_view target_lang) {
  const Story story = project_story(snapshot);
  ContextSize size;
  size.story = count(story_text(story));
  size.characters = count(characters_text(story.characters));
  for (const auto& [source, target] : glossary_map(snapshot, story, glossaries, target_lang)) {
    size.glossary += count(source) + count(target) + 2;
  }
  const std::string notes = tier::translator_notes(snapshot);
  const std::string_view trimmed = trim(notes);
  // Seven is the length of the "Notes: " prefix that notes_line adds.
  size.notes = trimmed.empty() ? 0 : count(trimmed) + 7;
  // The total is taken before any cut, so it can exceed limit; the line feeds between parts are
  // not included.
  size.total = size.story + size.characters + size.glossary + size.notes;
  size.limit = kContextLimit;
  return size;
}

}  // namespace tovana::pipeline::context
