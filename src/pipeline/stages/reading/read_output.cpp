// GCC 12 takes the inactive alternative of a copied origin for uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "pipeline/stages/reading/read_output.hpp"

#include "base/try.hpp"
#include "pipeline/context/unicode_text.hpp"
#include "pipeline/run/read.hpp"
#include "scene/components/text.hpp"

#include <algorithm>
#include <string>

namespace tovana::pipeline::read {
namespace {

// Accepts only a non-empty run of ASCII letters, digits, "_" and "-". For example "dialogue" and
// "sfx-2" pass, while "" and "sound effect" (inner space) fail, so no role is written for them.
bool role_name(std::string_view role) {
  if (role.empty()) return false;
  return std::all_of(role.begin(), role.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// False for a user origin and for an origin with no generation. True only when the recorded
// producer's text equals this generation's producer, so a role from another producer is never
// replaced.
bool written_by(const scene::Origin& origin, const scene::Generation& generation) {
  const scene::Generation* by = origin.generation();
  return by != nullptr && by->producer.text() == generation.producer.text();
}

tl::expected<void, ErrorChain> write_source(scene::Edit& edit, const scene::Snapshot& snapshot,
                                            const scene::EntityId& line, const ReadLine& read,
                                            const scene::Generation& generation) {
  const auto current = TRY(snapshot.component<scene::SourceText>(line));
  // Only a user-authored source text is kept; generated text from any producer is overwritten by
  // the new read.
  if (current && current->text.origin.is_user()) return {};
  std::optional<scene::LanguageTag> language;
  // The present language wins even over the volume's language; creating the fallback tag can fail,
  // and that error ends the call.
  if (current && current->language) {
    language = current->language;
  } else {
    // A line read without a language is in the language the volume is written in.
    auto tag = TRY(scene::LanguageTag::create(source_language(snapshot)));
    language = std::move(tag);
  }
  const scene::SourceText value{{read.source, scene::Origin::generated(generation)},
                                std::move(language)};
  TRY(edit.set(line, value));
  return {};
}

tl::expected<void, ErrorChain> write_role(scene::Edit& edit, const scene::Snapshot& snapshot,
                                          const scene::EntityId& line, const ReadLine& read,
                                          const scene::Generation& generation) {
  const auto current = TRY(snapshot.component<scene::TextRole>(line));
  // An absent role is written, and a present one is replaced only if the same producer wrote it.
  if (current && !written_by(current->origin, generation)) return {};
  const std::string_view kind = unicode_text::trim(read.kind);
  if (!role_name(kind)) return {};
  std::string key = std::string(kRolePrefix) + std::string(kind);
  // The assembled key, e.g. "dev.tovana.text.dialogue", is checked again; a refusal ends the whole
  // call.
  TRY(scene::validate_namespaced(key, "text role"));
  const scene::TextRole value{scene::Origin::generated(generation), std::move(key)};
  TRY(edit.set(line, value));
  return {};
}

}  // namespace

tl::expected<void, ErrorChain> write_lines(scene::Edit& edit, const scene::Snapshot& snapshot,
                                           std::span<const ReadTarget> targets,
                                           const ReadLines& lines,
                                           const scene::Generation& generation) {
  // Pairs by position as far as the shorter list goes: 3 targets and 5 lines write only the first
  // 3.
  const std::size_t n = std::min(targets.size(), lines.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!lines[i]) continue;
    const scene::EntityId& line = targets[i].line;
    // Source is written before role, so a failing role write leaves the new source text in the
    // edit.
    TRY(write_source(edit, snapshot, line, *lines[i], generation));
    TRY(write_role(edit, snapshot, line, *lines[i], generation));
  }
  return {};
}

}  // namespace tovana::pipeline::read
