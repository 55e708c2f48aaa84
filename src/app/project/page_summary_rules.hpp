#pragma once
// The rules that turn what a page carries into the flags of its summary in the page list. The
// page summary builder gathers the facts; these decide.

#include <cstdint>
#include <optional>

namespace tovana::app {

// A text layer of the edition has a translation, or the page has lines and every one of them is a
// sound effect (those need no translation).
constexpr bool summary_translated(bool has_translation, std::uint64_t texts,
                                  std::uint64_t sound_effects) {
  return has_translation || (texts > 0 && sound_effects == texts);
}

// The page was read (detection always leaves a text mask) and no line is left. The segmentation
// mark says the reading itself found none; without it, the user deleted them.
constexpr bool summary_lines_deleted(std::uint64_t texts, bool has_text_mask, bool segmented) {
  return texts == 0 && has_text_mask && !segmented;
}

// Refused by the content check and not translated since; batch runs skip it.
constexpr bool summary_blocked(bool content_blocked, bool translated) {
  return content_blocked && !translated;
}

// The refused page's credit came back; a page never refused counts as refunded.
constexpr bool summary_blocked_refunded(std::optional<bool> refunded) {
  return refunded.value_or(true);
}

}  // namespace tovana::app
