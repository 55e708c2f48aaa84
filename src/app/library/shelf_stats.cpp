// The statistics of one project, from a snapshot of it and its folder.

#include "app/interface/scene_result.hpp"
#include "app/library/shelf.hpp"
#include "app/project/project.hpp"
#include "base/try.hpp"
#include "pipeline/context/context.hpp"
#include "pipeline/run/read.hpp"
#include "pipeline/stages/detection/webtoon.hpp"
#include "scene/components/structure.hpp"

#include <algorithm>

namespace tovana::app::shelf {

namespace {

// Translated, or analysed and found without text to translate.
bool done(const PageSummary& page) {
  // A page with lines counts only once it is translated; a detected page with zero lines counts at
  // once. Example: translated=false and detected=true give true when texts=0 and false when
  // texts=3.
  return page.translated || (page.detected && page.texts == 0);
}

std::uint64_t count_done(const std::vector<PageSummary>& pages) {
  return static_cast<std::uint64_t>(std::count_if(pages.begin(), pages.end(), done));
}

}  // namespace

// The first edition's page summaries are built once and serve the page, done and blocked counts.
// Each other edition listed in the project component is summarised on its own. Any failed summary
// or unreadable project component fails the whole result; an absent component just leaves editions
// empty.
tl::expected<Stats, Error> stats(const scene::Snapshot& snapshot,
                                 const std::filesystem::path& folder) {
  const std::vector<scene::EntityId>& order = snapshot.state().page_order();
  const scene::LanguageTag target = pipeline::read::first_edition(snapshot);
  const std::vector<PageSummary> first = TRY(page_summaries(snapshot, target.text(), order));
  const std::optional<scene::Project> project =
      TRY(lift(snapshot.project_component<scene::Project>()));

  Stats s;
  if (project) {
    for (const scene::LanguageTag& edition : project->editions) {
      // The first edition's pages are summarised already.
      if (edition.text() == target.text()) {
        s.editions.emplace_back(edition.text(), count_done(first));
        continue;
      }
      const std::vector<PageSummary> pages = TRY(page_summaries(snapshot, edition.text(), order));
      s.editions.emplace_back(edition.text(), count_done(pages));
    }
  }
  s.pages = first.size();
  s.done = count_done(first);
  // Blocked, like pages and done, is counted over the first edition only.
  s.blocked = static_cast<std::uint64_t>(
      std::count_if(first.begin(), first.end(), [](const PageSummary& p) { return p.blocked; }));
  s.target_lang = target.text();
  s.glossary = pipeline::context::project_story(snapshot).glossary;
  s.bytes = folder_bytes(folder);
  // A project without pages has no cover page.
  if (!order.empty()) s.cover_page = order.front();
  s.webtoon = pipeline::webtoon::webtoon(snapshot).has_value();
  return s;
}

}  // namespace tovana::app::shelf
