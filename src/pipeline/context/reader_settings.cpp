/*
 * Turns settings.json text into SavedSettings and back. Reading walks a strict JSON token cursor:
 * read_saved_settings hands the whole text to saved, which matches each key through a table of
 * field handlers, and the nested objects go through font_settings and string_map in the same way.
 * Any failure from a handler ends the read and is reported as an ArgumentError. Writing builds an
 * insertion-ordered nlohmann object, so the keys come out in one fixed order.
 */
#include "pipeline/context/reader_settings.hpp"

#include "cloud/strict_json.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace tovana::pipeline::stages::service {

namespace sj = cloud::strict_json;

namespace {

// Reads a JSON object whose values are all read as text; the cursor must stand on its opening
// brace.
sj::Result<std::map<std::string, std::string>> string_map(sj::Cursor& c) {
  if (c.peek().kind != sj::Token::Kind::ObjectBegin) {
    return tl::make_unexpected(sj::invalid_type(c.peek(), "a map"));
  }
  c.take();
  std::map<std::string, std::string> out;
  while (c.peek().kind != sj::Token::Kind::ObjectEnd) {
    std::string key = c.take().text;
    // A value that is not text fails here through TRY, which ends the whole read.
    std::string value = TRY(sj::text(c));
    // emplace refuses a key already present, so {"ja":"A","ja":"B"} fails rather than keeping
    // either value.
    if (!out.emplace(key, std::move(value)).second) {
      return tl::make_unexpected(sj::Failure("duplicate entry `" + key + "`"));
    }
  }
  // Consumes the closing brace so the caller's cursor stands after the object.
  c.take();
  return out;
}

sj::Result<FontSettings> font_settings(sj::Cursor& c) {
  // Keys the object leaves out keep the values of a default FontSettings.
  FontSettings out;
  std::array fields = {sj::Field{"added", false,
                                 [&out](sj::Cursor& cur) -> sj::Result<void> {
                                   out.added = TRY(sj::list(cur, sj::text));
                                   return {};
                                 }},
                       sj::Field{"defaults", false, [&out](sj::Cursor& cur) -> sj::Result<void> {
                                   out.defaults = TRY(string_map(cur));
                                   return {};
                                 }}};
  TRY(sj::object(c, "struct FontSettings", fields));
  return out;
}

sj::Result<SavedSettings> saved(sj::Cursor& c) {
  // Fields not given keep the struct defaults: concurrency stays 5 and default_model stays none.
  SavedSettings out;
  std::array fields = {sj::Field{"keep_sound_effects", false,
                                 [&out](sj::Cursor& cur) -> sj::Result<void> {
                                   out.keep_sound_effects = TRY(sj::boolean(cur));
                                   return {};
                                 }},
                       sj::Field{"concurrency", false,
                                 [&out](sj::Cursor& cur) -> sj::Result<void> {
                                   out.concurrency = TRY(sj::unsigned_integer(cur));
                                   return {};
                                 }},
                       sj::Field{"default_model", false,
                                 [&out](sj::Cursor& cur) -> sj::Result<void> {
                                   // Going through sj::optional lets the null that the writer puts
                                   // here read back as no model.
                                   out.default_model = TRY(sj::optional(cur, sj::text));
                                   return {};
                                 }},
                       sj::Field{"fonts", false, [&out](sj::Cursor& cur) -> sj::Result<void> {
                                   out.fonts = TRY(font_settings(cur));
                                   return {};
                                 }}};
  TRY(sj::object(c, "struct SavedSettings", fields));
  return out;
}

}  // namespace

Read<SavedSettings> read_saved_settings(std::string_view text) {
  auto out = sj::whole<SavedSettings>(text, saved);
  // The strict JSON failure is wrapped in the pipeline's ArgumentError.
  if (!out) return tl::make_unexpected(ArgumentError{out.error()});
  return std::move(*out);
}

std::string write_saved_settings(const SavedSettings& settings) {
  using Json = nlohmann::ordered_json;
  Json defaults = Json::object();
  // The map iterates in key order, so the output's "defaults" object is sorted by key.
  for (const auto& [language, family] : settings.fonts.defaults)
    defaults[language] = family;
  Json fonts = Json::object();
  fonts["added"] = settings.fonts.added;
  fonts["defaults"] = std::move(defaults);
  Json out = Json::object();
  out["keep_sound_effects"] = settings.keep_sound_effects;
  out["concurrency"] = settings.concurrency;
  // No model is written as null rather than leaving the key out, so every key is present.
  out["default_model"] = settings.default_model ? Json(*settings.default_model) : Json(nullptr);
  out["fonts"] = std::move(fonts);
  // An indent of -1 gives compact output without newlines; replace substitutes invalid UTF-8 in
  // the strings instead of throwing.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tovana::pipeline::stages::service
