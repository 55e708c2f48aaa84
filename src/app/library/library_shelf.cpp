// The library's side of the shelf: stamping openings, remembering closing projects and listing
// the library from the shelf cache.

#include "app/library/list_projects.hpp"
#include "app/library/project_library.hpp"
#include "app/library/shelf.hpp"
#include "runtime/trace.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace tovana::app {

namespace {

namespace trace = runtime::trace;

// The Unicode lower-case form (full mappings, no language's own rules), by which names of equal
// last use are ordered.
std::string lower_case(const std::string& name) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

class Candidate {
 public:
  Candidate(LibraryEntry entry, shelf::Millis last_use)
      : name(std::move(entry.name)),
        folder(std::move(entry.folder)),
        sort_name(lower_case(name)),
        last_use(last_use) {}

  std::string name;
  std::filesystem::path folder;
  std::string sort_name;
  shelf::Millis last_use = 0;
};

}  // namespace

void ProjectLibrary::mark_opened(std::string_view name) const {
  auto resolved = resolve(name);
  if (!resolved) return;
  shelf::mark_opened(resolved->folder);
}

void ProjectLibrary::remember(Project project) const {
  std::optional<Project> held(std::move(project));
  auto resolved = resolve(held->name());
  if (!resolved) return;
  tl::expected<shelf::Stats, Error> stats = tl::make_unexpected(Error("no statistics"));
  {
    const scene::Snapshot snapshot = held->snapshot();
    stats = shelf::stats(snapshot, resolved->folder);
  }
  // The snapshot first, then the project: its folder is free from here on, and the state-file
  // time the statistics are stored with is final.
  held.reset();
  if (!stats) {
    trace::event_in("tovana_app::project_library", trace::Level::kWarn,
                    "could not summarize a project", {{"error", stats.error().display()}});
    return;
  }
  shelf::save(resolved->folder, *stats);
}

runtime::Task<tl::expected<std::vector<ProjectSummary>, Error>> ProjectLibrary::list(
    const Project* open) const {
  auto entries = CO_TRY(project_folders());
  std::vector<Candidate> candidates;
  candidates.reserve(entries.size());
  for (auto& entry : entries) {
    const shelf::Millis last_use = shelf::last_used(entry.folder);
    candidates.emplace_back(std::move(entry), last_use);
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.last_use != b.last_use) return a.last_use > b.last_use;
    return a.sort_name < b.sort_name;
  });

  std::vector<ProjectSummary> shelf_entries;
  shelf_entries.reserve(candidates.size());
  for (const auto& candidate : candidates) {
    std::optional<shelf::Stats> stats;
    if (open != nullptr && open->name() == candidate.name) {
      // Its folder is locked by us; the statistics are stored when it is closed.
      const scene::Snapshot snapshot = open->snapshot();
      auto computed = CO_TRY(shelf::stats(snapshot, candidate.folder));
      stats = std::move(computed);
    } else {
      stats = shelf::fresh(candidate.folder);
    }
    if (!stats) {
      std::string name = candidate.name;
      tl::expected<shelf::Stats, Error> computed = tl::make_unexpected(Error("no statistics"));
      {
        auto reopened = co_await this->open(std::move(name));
        if (reopened) {
          const scene::Snapshot snapshot = reopened->snapshot();
          computed = shelf::stats(snapshot, candidate.folder);
        } else {
          computed = tl::make_unexpected(reopened.error());
        }
        // The snapshot goes before the project, and the project before the next candidate.
      }
      if (!computed) {
        trace::event_in("tovana_app::project_library", trace::Level::kWarn,
                        "could not read a project",
                        {{"name", candidate.name}, {"error", computed.error().display()}});
        continue;
      }
      shelf::save(candidate.folder, *computed);
      stats = std::move(*computed);
    }
    shelf_entries.emplace_back(candidate.name, *stats, candidate.last_use,
                               shelf::created(candidate.folder));
  }
  co_return shelf_entries;
}

runtime::Task<tl::expected<std::vector<ProjectSummary>, Error>> list_projects(
    const ProjectLibrary& library, CurrentProject& current) {
  auto guard = co_await current.lock();
  const std::optional<Project>& slot = guard.slot();
  const Project* open = slot ? &*slot : nullptr;
  auto listed = co_await library.list(open);
  co_return listed;
}

runtime::Task<CommandResult> list_projects_command(std::shared_ptr<AppHandle> app, Arguments) {
  std::shared_ptr<ProjectLibrary> library = managed<ProjectLibrary>(*app, "the project library");
  std::shared_ptr<CurrentProject> current = managed<CurrentProject>(*app, "the open project");
  auto listed = co_await list_projects(*library, *current);
  if (!listed) co_return tl::unexpected(std::move(listed).error());
  co_return nlohmann::ordered_json(*listed);
}

}  // namespace tovana::app
