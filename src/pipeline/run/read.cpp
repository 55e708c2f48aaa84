/*
 * Reads the project component from a snapshot and turns it into the run's default edition and
 * source language, falling back to fixed defaults when the record is missing or unreadable.
 */
#include "pipeline/run/read.hpp"

#include "page/text.hpp"
#include "scene/components/structure.hpp"

#include <algorithm>
#include <optional>

namespace tovana::pipeline::read {
namespace {

std::optional<scene::Project> project_of(const scene::Snapshot& snapshot) {
  scene::Result<std::optional<scene::Project>> project =
      snapshot.project_component<scene::Project>();
  // A read error is dropped here, so both callers treat an unreadable record like a missing one.
  if (!project) return std::nullopt;
  return *std::move(project);
}

}  // namespace

scene::LanguageTag first_edition(const scene::Snapshot& snapshot) {
  const std::optional<scene::Project> project = project_of(snapshot);
  if (project && !project->editions.empty()) {
    const scene::LanguageTag& first = project->editions.front();
    if (std::find(kEditionLanguages.begin(), kEditionLanguages.end(), first.text()) !=
        kEditionLanguages.end()) {
      return first;
    }
  }
  // Reached for a missing or unreadable record, an empty edition list, or a first edition outside
  // the list. Later editions are not tried, so ["nl", "ko"] still yields "en".
  return scene::LanguageTag::create("en").value();
}

std::string source_language(const scene::Snapshot& snapshot) {
  const std::optional<scene::Project> project = project_of(snapshot);
  if (!project || !project->source_language) return "ja";
  return std::string(page::text::source_language(project->source_language->text()));
}

}  // namespace tovana::pipeline::read
