/*
 * Validates, encodes and decodes the group and text group components, each encoded as revision 1
 * followed by its fields in declaration order.
 */
#include "scene/components/groups.hpp"

#include "scene/components/wire.hpp"

namespace tovana::scene {

Status Group::validate() const {
  TRY(origin.validate());
  // The origin is checked first, so a bad origin is reported before a bad name.
  if (!wire::bounded_text(name, 4096))
    return make_unexpected(Error::invalid("group name is invalid"));
  return {};
}

void Group::write(base::Writer& w) const {
  w.revision(1);
  origin.write(w);
  w.string(name);
}

base::Decoded<Group> Group::read(base::Reader& r) {
  TRY(wire::expect_revision(r, 1, "Group"));
  Origin origin = TRY(Origin::read(r));
  std::string name = TRY(r.string());
  return Group{std::move(origin), std::move(name)};
}

void TextGroup::write(base::Writer& w) const {
  w.revision(1);
  // A text group carries no origin, so only the language tag follows the revision.
  language.write(w);
}

base::Decoded<TextGroup> TextGroup::read(base::Reader& r) {
  TRY(wire::expect_revision(r, 1, "TextGroup"));
  LanguageTag language = TRY(LanguageTag::read(r));
  return TextGroup{std::move(language)};
}

}  // namespace tovana::scene
