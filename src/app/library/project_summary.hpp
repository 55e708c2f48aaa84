#pragma once
// The shelf entries that `list_projects` returns: one project of the library as the library screen
// shows it. The numbers come from the project's statistics (shelf.hpp), the times from its folder.
// The cover is fetched on its own.
//
//   {"name":"Vol 1","pages":12,"done":3,"blocked":0,"bytes":40960,"target_lang":"en",
//    "glossary":null,"editions":[{"lang":"en","done":3}],"opened":1767225601234,
//    "created":1767225600000,"webtoon":false}

#include "app/library/shelf.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovana::app {

// One edition on the shelf.
class EditionSummary {
 public:
  EditionSummary(std::string lang, std::uint64_t done) : lang(std::move(lang)), done(done) {}

  std::string lang;
  std::uint64_t done = 0;

  friend bool operator==(const EditionSummary&, const EditionSummary&) = default;
};

class ProjectSummary {
 public:
  ProjectSummary() = default;
  // The entry of the project `name` from its statistics and its folder's times.
  ProjectSummary(std::string name, const shelf::Stats& stats, shelf::Millis opened,
                 shelf::Millis created);

  std::string name;  // the folder's name without its extension
  std::uint64_t pages = 0;
  std::uint64_t done = 0;     // pages finished: translated, or found without text to translate
  std::uint64_t blocked = 0;  // pages the content check refused (skipped, not done)
  std::uint64_t bytes = 0;    // space the project takes on disk
  std::string target_lang;    // the first edition's language
  std::optional<std::string> glossary;
  std::vector<EditionSummary> editions;  // every edition's pages done, in the project's order
  shelf::Millis opened = 0;              // last opened or changed
  shelf::Millis created = 0;
  bool webtoon = false;

  friend bool operator==(const ProjectSummary&, const ProjectSummary&) = default;
};

void to_json(nlohmann::ordered_json& j, const EditionSummary& e);
void to_json(nlohmann::ordered_json& j, const ProjectSummary& p);

}  // namespace tovana::app
