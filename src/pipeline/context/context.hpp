#pragma once
// The translation context of a project: its story and cast, the choice of a glossary, and the
// user's glossaries of names and terms (one per language pair, usually one per series).
//
// Every record has a JSON form whose keys are exactly the field names, in declaration order, all
// of them always written. Reading is lenient: a missing key takes its field's default and unknown
// keys are ignored, but a key given twice or a value of the wrong type fails ("duplicate field
// `name`", "invalid type: ...").

#include "base/encoding.hpp"
#include "pipeline/run/stage.hpp"
#include "scene/snapshot.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::pipeline::context {

struct Term {
  std::string source;
  std::string target;
  std::string kind;  // "name", "place" or "term"; stored as given
  std::string note;  // kept with the term, never sent to the translator
  friend bool operator==(const Term&, const Term&) = default;
};

struct Glossary {
  std::string id;           // "g" and lower-case hexadecimal digits, given by the store
  std::string name;         // usually the series
  std::string source_lang;  // empty reads as "ja"
  std::string target_lang;
  std::vector<Term> terms;  // at most kMaxTerms
  friend bool operator==(const Glossary&, const Glossary&) = default;
};

struct Character {
  std::string name;
  std::string reading;
  std::string translation;
  std::string called;
  std::string pronouns;
  std::string role;
  std::string speech;
  friend bool operator==(const Character&, const Character&) = default;
};

struct Story {
  std::string series;
  std::string genre;
  std::string setting;
  std::string background;
  std::string tone;
  std::string honorifics;  // "keep", "translate", "drop" or empty: the translator decides
  std::vector<Character> characters;
  std::optional<std::string> glossary;  // the Glossary::id the project uses
  friend bool operator==(const Story&, const Story&) = default;
};

// Characters of each part of what the translator gets.
struct ContextSize {
  std::uint32_t story = 0;
  std::uint32_t characters = 0;
  std::uint32_t glossary = 0;
  std::uint32_t notes = 0;
  std::uint32_t total = 0;
  std::uint32_t limit = 0;
  friend bool operator==(const ContextSize&, const ContextSize&) = default;
};

inline constexpr std::size_t kMaxTerms = 200;
inline constexpr std::uint32_t kContextLimit = 4000;

nlohmann::ordered_json to_json(const Term& term);
nlohmann::ordered_json to_json(const Glossary& glossary);
nlohmann::ordered_json to_json(const Character& character);
nlohmann::ordered_json to_json(const Story& story);
nlohmann::ordered_json to_json(const ContextSize& size);

// Readers of a whole JSON text (one value, then only white space).
Read<Term> read_term(std::string_view text);
Read<Glossary> read_glossary(std::string_view text);
Read<std::vector<Glossary>> read_glossaries(std::string_view text);
Read<Story> read_story(std::string_view text);

// The project's story, stored as its compact JSON text.
struct ProjectContext {
  static constexpr std::string_view kKey = "dev.tovana.project.context";
  static constexpr std::uint32_t kSchema = 1;
  std::string json;
  void write(base::Writer& w) const;
  static base::Decoded<ProjectContext> read(base::Reader& r);
  friend bool operator==(const ProjectContext&, const ProjectContext&) = default;
};

// The project's notes for the translator, as the user wrote them.
struct TranslatorNotes {
  static constexpr std::string_view kKey = "dev.tovana.project.notes";
  static constexpr std::uint32_t kSchema = 1;
  std::string text;
  void write(base::Writer& w) const;
  static base::Decoded<TranslatorNotes> read(base::Reader& r);
  friend bool operator==(const TranslatorNotes&, const TranslatorNotes&) = default;
};

// The project's story; the default story when none is stored or its text is not a story.
Story project_story(const scene::Snapshot& snapshot);
// The compact JSON text that ProjectContext stores. Text that is not UTF-8 is written with
// replacement characters rather than failing.
std::string story_component(const Story& story);

}  // namespace tovana::pipeline::context
