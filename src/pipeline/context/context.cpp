/*
 * Reads and writes the JSON forms of the context records, and encodes the two project components.
 * Each reader fills a local record: it builds one strict_json Field per key, each holding a lambda
 * bound to a member, and sj::object runs them. read_whole makes the text one whole value and turns
 * a reader error into ArgumentError. Writers set keys one by one on ordered_json objects, and
 * list_json nests the lists. ProjectContext and TranslatorNotes are each a revision number
 * followed by one string; project_story turns the stored story text back into a Story.
 */
#include "pipeline/context/context.hpp"

#include "cloud/strict_json.hpp"

#include <array>

namespace tovana::pipeline::context {

namespace sj = cloud::strict_json;
using Json = nlohmann::ordered_json;

namespace {

// Text fields, lists and optionals read the same way for every record: a missing key keeps the
// default.
sj::Field text_field(std::string_view key, std::string& out) {
  // The lambda captures `out` by reference, so the Field is only usable while the record it writes
  // into lives; each reader below builds its fields and runs sj::object within one scope.
  return sj::Field{key, false, [&out](sj::Cursor& c) -> sj::Result<void> {
                     out = TRY(sj::text(c));
                     return {};
                   }};
}

sj::Result<Term> term(sj::Cursor& c) {
  Term t;
  std::array fields = {text_field("source", t.source), text_field("target", t.target),
                       text_field("kind", t.kind), text_field("note", t.note)};
  // On failure the partly filled Term is dropped and only the error goes back to the caller.
  TRY(sj::object(c, "struct Term", fields));
  return t;
}

sj::Result<Glossary> glossary(sj::Cursor& c) {
  Glossary g;
  std::array fields = {text_field("id", g.id), text_field("name", g.name),
                       text_field("source_lang", g.source_lang),
                       text_field("target_lang", g.target_lang),
                       sj::Field{"terms", false, [&g](sj::Cursor& cur) -> sj::Result<void> {
                                   // Each element is read with `term`, so one malformed term fails
                                   // the whole glossary.
                                   g.terms = TRY(sj::list(cur, term));
                                   return {};
                                 }}};
  TRY(sj::object(c, "struct Glossary", fields));
  return g;
}

sj::Result<Character> character(sj::Cursor& c) {
  Character ch;
  std::array fields = {text_field("name", ch.name),
                       text_field("reading", ch.reading),
                       text_field("translation", ch.translation),
                       text_field("called", ch.called),
                       text_field("pronouns", ch.pronouns),
                       text_field("role", ch.role),
                       text_field("speech", ch.speech)};
  TRY(sj::object(c, "struct Character", fields));
  return ch;
}

sj::Result<Story> story(sj::Cursor& c) {
  Story s;
  std::array fields = {text_field("series", s.series),
                       text_field("genre", s.genre),
                       text_field("setting", s.setting),
                       text_field("background", s.background),
                       text_field("tone", s.tone),
                       text_field("honorifics", s.honorifics),
                       sj::Field{"characters", false,
                                 [&s](sj::Cursor& cur) -> sj::Result<void> {
                                   s.characters = TRY(sj::list(cur, character));
                                   return {};
                                 }},
                       sj::Field{"glossary", false, [&s](sj::Cursor& cur) -> sj::Result<void> {
                                   // Pairs with to_json below, which writes null when no glossary
                                   // is chosen.
                                   s.glossary = TRY(sj::optional(cur, sj::text));
                                   return {};
                                 }}};
  TRY(sj::object(c, "struct Story", fields));
  return s;
}

template <class T, class F>
Read<T> read_whole(std::string_view text, F read) {
  // sj::whole takes one value and allows only white space after it, so "{} x" fails here.
  auto out = sj::whole<T>(text, read);
  // Wraps the strict_json error in ArgumentError, the error type of Read.
  if (!out) return tl::make_unexpected(ArgumentError{out.error()});
  return std::move(*out);
}

template <class T>
Json list_json(const std::vector<T>& items) {
  Json out = Json::array();
  for (const T& item : items)
    out.push_back(to_json(item));
  return out;
}

}  // namespace

Json to_json(const Term& t) {
  Json j = Json::object();
  j["source"] = t.source;
  j["target"] = t.target;
  j["kind"] = t.kind;
  j["note"] = t.note;
  return j;
}

Json to_json(const Glossary& g) {
  Json j = Json::object();
  j["id"] = g.id;
  j["name"] = g.name;
  j["source_lang"] = g.source_lang;
  j["target_lang"] = g.target_lang;
  j["terms"] = list_json(g.terms);
  return j;
}

Json to_json(const Character& c) {
  Json j = Json::object();
  j["name"] = c.name;
  j["reading"] = c.reading;
  j["translation"] = c.translation;
  j["called"] = c.called;
  j["pronouns"] = c.pronouns;
  j["role"] = c.role;
  j["speech"] = c.speech;
  return j;
}

Json to_json(const Story& s) {
  Json j = Json::object();
  j["series"] = s.series;
  j["genre"] = s.genre;
  j["setting"] = s.setting;
  j["background"] = s.background;
  j["tone"] = s.tone;
  j["honorifics"] = s.honorifics;
  j["characters"] = list_json(s.characters);
  // An absent glossary id is written as null rather than leaving the key out, keeping every key
  // present.
  j["glossary"] = s.glossary ? Json(*s.glossary) : Json(nullptr);
  return j;
}

Json to_json(const ContextSize& s) {
  Json j = Json::object();
  j["story"] = s.story;
  j["characters"] = s.characters;
  j["glossary"] = s.glossary;
  j["notes"] = s.notes;
  j["total"] = s.total;
  j["limit"] = s.limit;
  return j;
}

Read<Term> read_term(std::string_view text) {
  return read_whole<Term>(text, term);
}
Read<Glossary> read_glossary(std::string_view text) {
  return read_whole<Glossary>(text, glossary);
}
Read<std::vector<Glossary>> read_glossaries(std::string_view text) {
  // sj::whole takes a single reader, so the list of glossaries is wrapped in a lambda.
  return read_whole<std::vector<Glossary>>(text,
                                           [](sj::Cursor& c) { return sj::list(c, glossary); });
}
Read<Story> read_story(std::string_view text) {
  return read_whole<Story>(text, story);
}

void ProjectContext::write(base::Writer& w) const {
  // The revision goes first so that read can reject an encoding it doesn't know before reading the
  // string.
  w.revision(1);
  w.string(json);
}

base::Decoded<ProjectContext> ProjectContext::read(base::Reader& r) {
  const std::uint16_t revision = TRY(r.revision());
  // Any revision other than 1, later ones included, is refused with a codec error naming the
  // component.
  if (revision != 1) {
    return tl::make_unexpected(base::CodecError::invalid_revision(revision, "ProjectContext"));
  }
  ProjectContext out;
  out.json = TRY(r.string());
  return out;
}

void TranslatorNotes::write(base::Writer& w) const {
  w.revision(1);
  w.string(text);
}

base::Decoded<TranslatorNotes> TranslatorNotes::read(base::Reader& r) {
  const std::uint16_t revision = TRY(r.revision());
  if (revision != 1) {
    return tl::make_unexpected(base::CodecError::invalid_revision(revision, "TranslatorNotes"));
  }
  TranslatorNotes out;
  out.text = TRY(r.string());
  return out;
}

Story project_story(const scene::Snapshot& snapshot) {
  auto stored = snapshot.project_component<ProjectContext>();
  // If either level is empty the result is the default story. The same holds when the stored text
  // doesn't read as a story, so callers never see an error.
  if (!stored || !*stored) return Story{};
  auto read = read_story((*stored)->json);
  return read ? std::move(*read) : Story{};
}

std::string story_component(const Story& story) {
  // An indent of -1 gives compact output. The replace handler turns invalid UTF-8 into replacement
  // characters instead of throwing.
  return to_json(story).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tovana::pipeline::context
