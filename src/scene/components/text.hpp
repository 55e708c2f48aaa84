#pragma once
// The words of a page: language tags, the source text read from a line and its translation, the
// marker of a text-content entity and the role of its line.
//
// A line is a text-content entity (TextContent) carrying its SourceText and TextRole; the text
// layer that presents it carries the Translation. SourceText and Translation have no revision
// number of their own: their payload starts with the authored text (the text, then its origin),
// followed by the optional language.

#include "scene/component.hpp"
#include "scene/components/provenance.hpp"

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace tovana::scene {

// A language tag such as "ja", "ja-JP" or "zh-Hant", kept exactly as given: nothing is
// normalised, so "en" and "EN" are different tags. Valid: 2 to 63 bytes, "-"-separated non-empty
// segments of ASCII letters and digits.
class LanguageTag {
 public:
  // The tag, or Invalid "invalid language tag: {text}".
  static Result<LanguageTag> create(std::string_view text);

  const std::string& text() const { return text_; }
  std::string to_string() const { return text_; }
  // The rule of `create`, applied to a tag read from storage.
  Status validate() const;

  void write(base::Writer& w) const;
  // Takes the stored text without checking it.
  static base::Decoded<LanguageTag> read(base::Reader& r);

  friend auto operator<=>(const LanguageTag&, const LanguageTag&) = default;

 private:
  explicit LanguageTag(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The largest source or translated text, in bytes.
inline constexpr std::size_t kTextLimit = 16'777'216;

// Invalid "text is too large or contains NUL" for a text over the limit or holding NUL; otherwise
// the origin's validation.
Status validate_authored_text(const Authored<std::string>& text);

// A line's text as read from the page, with its source language when known.
struct SourceText {
  static constexpr std::string_view kKey = "dev.tovana.text.source";
  static constexpr std::uint32_t kSchema = 1;
  static constexpr bool kCarriesOrigin = true;

  Authored<std::string> text;
  std::optional<LanguageTag> language;

  // The language first, then the text.
  Status validate() const;
  bool set_origin(Origin origin) {
    text.origin = std::move(origin);
    return true;
  }
  void write(base::Writer& w) const;
  static base::Decoded<SourceText> read(base::Reader& r);

  friend bool operator==(const SourceText&, const SourceText&) = default;
};

// The translated text of a text layer, with its target language when known. Encoded exactly as
// SourceText; only the key tells them apart.
struct Translation {
  static constexpr std::string_view kKey = "dev.tovana.text.translation";
  static constexpr std::uint32_t kSchema = 1;
  static constexpr bool kCarriesOrigin = true;

  Authored<std::string> text;
  std::optional<LanguageTag> language;

  // The text first, then the language.
  Status validate() const;
  bool set_origin(Origin origin) {
    text.origin = std::move(origin);
    return true;
  }
  void write(base::Writer& w) const;
  static base::Decoded<Translation> read(base::Reader& r);

  friend bool operator==(const Translation&, const Translation&) = default;
};

// Marks a text-content entity: one line of source text on a page.
struct TextContent {
  static constexpr std::string_view kKey = "dev.tovana.text.content";
  static constexpr std::uint32_t kSchema = 1;
  static constexpr bool kCarriesOrigin = true;

  Origin origin;

  Status validate() const { return origin.validate(); }
  bool set_origin(Origin o) {
    origin = std::move(o);
    return true;
  }
  void write(base::Writer& w) const;
  static base::Decoded<TextContent> read(base::Reader& r);

  friend bool operator==(const TextContent&, const TextContent&) = default;
};

// What kind of text a line is, as a namespaced key (the reading stage writes
// "dev.tovana.text." followed by the service's label). The set of roles is open.
struct TextRole {
  static constexpr std::string_view kKey = "dev.tovana.text.role";
  static constexpr std::uint32_t kSchema = 1;
  static constexpr bool kCarriesOrigin = true;

  // Stored before the role.
  Origin origin;
  std::string role;

  // The origin, then the role as a namespaced name ("invalid text role: {}").
  Status validate() const;
  bool set_origin(Origin o) {
    origin = std::move(o);
    return true;
  }
  void write(base::Writer& w) const;
  static base::Decoded<TextRole> read(base::Reader& r);

  friend bool operator==(const TextRole&, const TextRole&) = default;
};

}  // namespace tovana::scene
