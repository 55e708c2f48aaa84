#pragma once
// The frames the renderer made last, so that rendering a page again from the very scene state
// and settings it was rendered from answers with that frame instead of compiling the page again.
//
// A scene State never changes once a snapshot holds it, and compiling reads nothing but the
// snapshot and the typesetting settings, so a frame made from the same State object (held
// weakly: a remembered frame keeps no old revision alive) with equal settings is the frame a
// fresh compile would finish into. Not locked itself: the renderer holds it behind a mutex.

#include "renderer/frame/config.hpp"
#include "renderer/frame/frame.hpp"
#include "scene/id.hpp"
#include "scene/state.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::renderer {

class RecentFrames {
 public:
  // One per page and language; the least recently used goes first.
  static constexpr std::size_t kCapacity = 8;

  // The remembered frame of the page in the language made from `state` with `typesetting`,
  // labelled as a pass that reused every node and built none.
  std::optional<Frame> find(const scene::EntityId& page, std::string_view language,
                            const std::shared_ptr<const scene::State>& state,
                            const TypesettingConfig& typesetting);
  // Replaces what was remembered of the frame's page and language, or the least recently used
  // entry when full, and hands back the frame it let go, so that the caller can drop it after
  // letting go of the lock.
  std::optional<Frame> remember(const Frame& frame,
                                const std::shared_ptr<const scene::State>& state,
                                const TypesettingConfig& typesetting);
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Frame frame;
    std::weak_ptr<const scene::State> state;
    TypesettingConfig typesetting;
    std::uint64_t used = 0;
  };
  std::vector<Entry> entries_;
  std::uint64_t clock_ = 0;
};

}  // namespace tovana::renderer
