/*
 * Validates, encodes and decodes the text components of a scene: language tags, source and
 * translated text, the text-content marker and the text role. A tag made through `create` is
 * checked at once, while one read from storage is kept as stored until `validate` is called.
 * SourceText and Translation share one layout through `write_text` and `read_text`: the authored
 * text, then a presence byte and the optional tag. TextContent and TextRole each write revision 1
 * first and refuse any other revision on reading.
 */
#include "scene/components/text.hpp"

#include "scene/components/wire.hpp"

namespace tovana::scene {
namespace {

// Counts the characters of the current segment. A '-' seen while the count is zero rejects a
// leading or doubled hyphen, and the final check rejects a trailing one. For example, "ja-JP"
// gives segments of 2 and 2 and passes, "ja-" ends with a count of 0 and fails, and "j" fails the
// length check.
bool valid_tag(std::string_view text) {
  if (text.size() < 2 || text.size() > 63) return false;
  std::size_t segment = 0;
  for (char c : text) {
    if (c == '-') {
      if (segment == 0) return false;
      segment = 0;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      ++segment;
    } else {
      return false;
    }
  }
  return segment != 0;
}

Error invalid_tag(std::string_view text) {
  return Error::invalid("invalid language tag: " + std::string(text));
}

// An absent language is always valid.
Status validate_language(const std::optional<LanguageTag>& language) {
  if (language) return language->validate();
  return {};
}

// SourceText and Translation share their layout.
void write_text(base::Writer& w, const Authored<std::string>& text,
                const std::optional<LanguageTag>& language) {
  // The authored text comes first and the optional language second; `read_text` depends on this
  // order.
  text.write(w);
  wire::write_optional(w, language,
                       [](base::Writer& out, const LanguageTag& tag) { tag.write(out); });
}

// T is built from the text and the language in that order, so both SourceText and Translation must
// keep their fields in that order.
template <class T>
base::Decoded<T> read_text(base::Reader& r) {
  auto text = TRY(Authored<std::string>::read(r));
  auto language = TRY(wire::read_optional<LanguageTag>(r, LanguageTag::read));
  return T{std::move(text), std::move(language)};
}

}  // namespace

Result<LanguageTag> LanguageTag::create(std::string_view text) {
  if (!valid_tag(text)) return make_unexpected(invalid_tag(text));
  return LanguageTag(std::string(text));
}

Status LanguageTag::validate() const {
  if (!valid_tag(text_)) return make_unexpected(invalid_tag(text_));
  return {};
}

void LanguageTag::write(base::Writer& w) const {
  w.revision(1);
  w.string(text_);
}

// Nothing is checked here, so a stored tag such as "x" is accepted until `validate` runs.
base::Decoded<LanguageTag> LanguageTag::read(base::Reader& r) {
  TRY(wire::expect_revision(r, 1, "LanguageTag"));
  std::string text = TRY(r.string());
  return LanguageTag(std::move(text));
}

Status validate_authored_text(const Authored<std::string>& text) {
  // The size and NUL check runs before the origin check, so an oversized text is reported even
  // when its origin is also invalid.
  if (!wire::bounded_text(text.value, kTextLimit)) {
    return make_unexpected(Error::invalid("text is too large or contains NUL"));
  }
  return text.origin.validate();
}

Status SourceText::validate() const {
  // A bad tag is reported before a bad text here, while Translation::validate checks the text
  // first.
  TRY(validate_language(language));
  return validate_authored_text(text);
}

void SourceText::write(base::Writer& w) const {
  write_text(w, text, language);
}

base::Decoded<SourceText> SourceText::read(base::Reader& r) {
  return read_text<SourceText>(r);
}

Status Translation::validate() const {
  TRY(validate_authored_text(text));
  return validate_language(language);
}

void Translation::write(base::Writer& w) const {
  write_text(w, text, language);
}

base::Decoded<Translation> Translation::read(base::Reader& r) {
  return read_text<Translation>(r);
}

void TextContent::write(base::Writer& w) const {
  w.revision(1);
  origin.write(w);
}

base::Decoded<TextContent> TextContent::read(base::Reader& r) {
  TRY(wire::expect_revision(r, 1, "TextContent"));
  Origin origin = TRY(Origin::read(r));
  return TextContent{std::move(origin)};
}

Status TextRole::validate() const {
  TRY(origin.validate());
  return validate_namespaced(role, "text role");
}

void TextRole::write(base::Writer& w) const {
  w.revision(1);
  origin.write(w);
  w.string(role);
}

base::Decoded<TextRole> TextRole::read(base::Reader& r) {
  // The role is read after the origin, matching `write`, and is not checked as a namespaced name
  // until `validate` runs.
  TRY(wire::expect_revision(r, 1, "TextRole"));
  Origin origin = TRY(Origin::read(r));
  std::string role = TRY(r.string());
  return TextRole{std::move(origin), std::move(role)};
}

}  // namespace tovana::scene
