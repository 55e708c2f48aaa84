#pragma once
// The components of grouping entities: a named group of layers, and the page text group that
// holds the text layers of one language.

#include "scene/component.hpp"
#include "scene/components/provenance.hpp"
#include "scene/components/text.hpp"

#include <string>
#include <string_view>

namespace tovana::scene {

// An entity that groups layers; every page text group carries one too, named "Text · {tag}" when
// an edit makes it.
struct Group {
  static constexpr std::string_view kKey = "dev.tovana.group";
  static constexpr std::uint32_t kSchema = 1;
  static constexpr bool kCarriesOrigin = true;

  Origin origin;
  // At most 4096 bytes without NUL; may be empty.
  std::string name;

  // The origin, then "group name is invalid".
  Status validate() const;
  bool set_origin(Origin o) {
    origin = std::move(o);
    return true;
  }
  void write(base::Writer& w) const;
  static base::Decoded<Group> read(base::Reader& r);

  friend bool operator==(const Group&, const Group&) = default;
};

// The container of the text layers of one language on a page.
struct TextGroup {
  static constexpr std::string_view kKey = "dev.tovana.text.group";
  static constexpr std::uint32_t kSchema = 1;

  LanguageTag language;

  Status validate() const { return language.validate(); }
  void write(base::Writer& w) const;
  static base::Decoded<TextGroup> read(base::Reader& r);

  friend bool operator==(const TextGroup&, const TextGroup&) = default;
};

}  // namespace tovana::scene
