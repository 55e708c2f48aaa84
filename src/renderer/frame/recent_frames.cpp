/*
 * Holds up to eight frames, one per page and language. Each keeps the scene state it came from,
 * held weakly, and the typesetting it used; both are compared on lookup, and a logical clock
 * orders the entries for replacement.
 */
#include "renderer/frame/recent_frames.hpp"

#include <algorithm>

namespace tovana::renderer {

std::optional<Frame> RecentFrames::find(const scene::EntityId& page, std::string_view language,
                                        const std::shared_ptr<const scene::State>& state,
                                        const TypesettingConfig& typesetting) {
  for (Entry& entry : entries_) {
    // remember keeps one entry per page and language, so the first match decides. An expired or
    // different state, or other settings, is a miss that leaves the entry for remember to replace.
    if (entry.frame->page != page || entry.frame->language != language) continue;
    const std::shared_ptr<const scene::State> held = entry.state.lock();
    if (!held || held != state || !(entry.typesetting == typesetting)) return std::nullopt;
    const std::uint64_t layers = entry.frame.layers().size();
    const FrameStatistics warm{layers, layers, 0};
    // Relabelled once, so that every later hit hands out the same frame.
    if (!(entry.frame->statistics == warm))
      entry.frame = entry.frame.at_revision(entry.frame->revision, warm);
    entry.used = ++clock_;
    return entry.frame;
  }
  return std::nullopt;
}

std::optional<Frame> RecentFrames::remember(const Frame& frame,
                                            const std::shared_ptr<const scene::State>& state,
                                            const TypesettingConfig& typesetting) {
  auto same = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    return entry.frame->page == frame->page && entry.frame->language == frame->language;
  });
  Entry made{frame, state, typesetting, ++clock_};
  // An existing entry for the same page and language is replaced even when there is room for
  // another.
  if (same == entries_.end() && entries_.size() < kCapacity) {
    entries_.push_back(std::move(made));
    return std::nullopt;
  }
  if (same == entries_.end()) {
    same = std::min_element(entries_.begin(), entries_.end(),
                            [](const Entry& a, const Entry& b) { return a.used < b.used; });
  }
  // The displaced frame is moved out to the caller rather than released here.
  std::optional<Frame> dropped(std::move(same->frame));
  *same = std::move(made);
  return dropped;
}

}  // namespace tovana::renderer
