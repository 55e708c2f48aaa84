#pragma once
// The project's own processing settings, each a project component, and their readers. A reader
// never fails: a component that is missing and one that cannot be decoded give the same default.

#include "base/encoding.hpp"
#include "scene/snapshot.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovana::pipeline::tier {

// The id of the model the project's pages are translated with.
struct ProjectModel {
  static constexpr std::string_view kKey = "dev.tovana.project.model";
  static constexpr std::uint32_t kSchema = 1;
  std::string id;
  void write(base::Writer& w) const;
  static base::Decoded<ProjectModel> read(base::Reader& r);
  friend bool operator==(const ProjectModel&, const ProjectModel&) = default;
};

// True: pages are translated one after another, each with the pages before it as context.
struct TranslationOrder {
  static constexpr std::string_view kKey = "dev.tovana.project.translation-order";
  static constexpr std::uint32_t kSchema = 1;
  bool in_order = true;
  void write(base::Writer& w) const;
  static base::Decoded<TranslationOrder> read(base::Reader& r);
  friend bool operator==(const TranslationOrder&, const TranslationOrder&) = default;
};

struct ReadingDirection {
  static constexpr std::string_view kKey = "dev.tovana.project.reading-direction";
  static constexpr std::uint32_t kSchema = 1;
  bool right_to_left = false;
  void write(base::Writer& w) const;
  static base::Decoded<ReadingDirection> read(base::Reader& r);
  friend bool operator==(const ReadingDirection&, const ReadingDirection&) = default;
};

// The stored model id as stored, unless it is only white space.
std::optional<std::string> project_model(const scene::Snapshot& snapshot);
// The stored direction; without one, right to left for sources in "ja" and "zh-Hant" only.
bool right_to_left(const scene::Snapshot& snapshot);
// The notes exactly as stored; empty without them.
std::string translator_notes(const scene::Snapshot& snapshot);
// False only when the project stores "several pages at once".
bool translate_in_order(const scene::Snapshot& snapshot);

}  // namespace tovana::pipeline::tier
