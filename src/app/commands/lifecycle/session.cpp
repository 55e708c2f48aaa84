/*
 * Opens, replaces, closes, renames and deletes the open project, and serves page reads and page
 * selection. The open project lives in the CurrentProject slot and is touched only under its
 * asynchronous lock. Each switch stops all jobs, swaps the slot under the lock, updates the
 * desktop outside the lock and, on success, hands the previous project back to the library with
 * remember. publish_change then sends the canvas state and the project info, so listeners hear of
 * a switch only after the desktop shows it. Rename and delete run the library's file work on the
 * blocking pool and turn a thrown exception into an Error.
 */
#include "app/commands/lifecycle/session.hpp"

#include "app/interface/channel.hpp"
#include "app/interface/view_records.hpp"
#include "app/jobs/lettering_font.hpp"
#include "app/jobs/processing.hpp"
#include "app/library/project_library.hpp"
#include "app/project/current_project.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "desktop/canvas_state.hpp"
#include "desktop/desktop.hpp"
#include "pipeline/run/read.hpp"
#include "pipeline/run/scope.hpp"
#include "runtime/clock.hpp"
#include "runtime/thread_pool.hpp"
#include "runtime/trace.hpp"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

namespace tovana::app {
namespace {

using Json = nlohmann::ordered_json;

// Argument i must hold a JSON string; nlohmann's get throws type_error for any other type.
std::string text_argument(const Arguments& args, std::size_t i) {
  return args.value(i).get<std::string>();
}

// The canvas state is published before the project info on every switch or close.
void publish_change(AppHandle& app, const desktop::CanvasState& canvas,
                    std::optional<ProjectInfo> info) {
  managed<CanvasChannel>(app, "the canvas channel")->publish(canvas);
  managed<ProjectChannel>(app, "the project channel")->publish(info);
}

// Whether the open project is called exactly `name`.
runtime::Task<bool> is_open(AppHandle& app, const std::string& name) {
  // The answer reflects the slot at the moment of the check; the lock is released when the
  // coroutine returns.
  std::shared_ptr<CurrentProject> current = managed<CurrentProject>(app, "the open project");
  CurrentProject::Guard guard = co_await current->lock();
  co_return guard.slot() && guard.slot()->name() == name;
}

// Opens the library's project and makes it the open one.
runtime::Task<tl::expected<void, Error>> open_and_replace(std::shared_ptr<AppHandle> app,
                                                          std::string name) {
  // If opening fails, the library's error is returned and the open project is left untouched.
  std::shared_ptr<ProjectLibrary> library = managed<ProjectLibrary>(*app, "the project library");
  auto opened = co_await library->open(name);
  if (!opened) co_return tl::unexpected(std::move(opened).error());
  auto replaced = co_await replace_project(app, *std::move(opened));
  co_return replaced;
}

}  // namespace

runtime::Task<tl::expected<void, Error>> replace_project(std::shared_ptr<AppHandle> app,
                                                         Project project) {
  // The snapshot, info and active page are read before `project` is moved into the slot, because
  // the local is left moved-from after the exchange.
  const scene::Snapshot snapshot = project.snapshot();
  std::optional<ProjectInfo> info = project.info();
  const std::optional<scene::EntityId> page = project.active_page();
  // All jobs are stopped before the swap, so none keep running against the project being replaced.
  managed<Processing>(*app, "the processing table")->stop_all();

  std::optional<Project> previous;
  {
    std::shared_ptr<CurrentProject> current = managed<CurrentProject>(*app, "the open project");
    CurrentProject::Guard guard = co_await current->lock();
    // std::exchange installs the new project and hands back the old one, if any, within a single
    // hold of the lock.
    previous = std::exchange(guard.slot(), std::move(project));
  }

  // The first edition of the snapshot picks both the lettering font and the edition the desktop
  // draws.
  const scene::LanguageTag edition = pipeline::read::first_edition(snapshot);
  auto font = co_await ensure_lettering_font(*app, edition.text());
  // A failure to prepare the lettering font only logs a warning; the switch goes on.
  if (!font) runtime::trace::warn("", {{"error", font.error().display()}});

  std::shared_ptr<desktop::Desktop> desktop = managed<desktop::Desktop>(*app, "Desktop");
  desktop->set_edition(edition);
  auto shown = co_await desktop->show_page(snapshot, page);
  // A failure releases the previous project as it is; the new one stays open.
  if (!shown) co_return tl::unexpected(Error(shown.error().full_text()));
  const desktop::CanvasState canvas = desktop->canvas_state();
  // The previous project is returned to the library only after show_page succeeds.
  if (previous) {
    managed<ProjectLibrary>(*app, "the project library")->remember(*std::move(previous));
  }
  publish_change(*app, canvas, std::move(info));
  co_return tl::expected<void, Error>();
}

// Follows the same order as replace_project: stop jobs, empty the slot under the lock, clear the
// desktop, return the old project, then publish with null project info.
runtime::Task<> close_current_project(std::shared_ptr<AppHandle> app) {
  managed<Processing>(*app, "the processing table")->stop_all();
  std::optional<Project> previous;
  {
    std::shared_ptr<CurrentProject> current = managed<CurrentProject>(*app, "the open project");
    CurrentProject::Guard guard = co_await current->lock();
    previous = std::exchange(guard.slot(), std::nullopt);
  }
  std::shared_ptr<desktop::Desktop> desktop = managed<desktop::Desktop>(*app, "Desktop");
  co_await desktop->clear();
  const desktop::CanvasState canvas = desktop->canvas_state();
  if (previous) {
    managed<ProjectLibrary>(*app, "the project library")->remember(*std::move(previous));
  }
  publish_change(*app, canvas, std::nullopt);
}

// Answers 0 when the file cannot be read or parsed, or when the page size is not positive. For
// example, 25600 resident pages of 4096 bytes give 104857600 bytes, which select_page logs as 100
// after shifting right by 20.
std::uint64_t process_memory() {
  // The second field of statm is the resident set, in pages.
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? resident * static_cast<std::uint64_t>(page) : 0;
}

// Copies each well-formed sequence unchanged and writes the three bytes of U+FFFD for each
// ill-formed one, advancing by the decoder's length n. For example, the bytes a, 0xFF, b become
// "a", then the replacement character, then "b".
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto [c, n] = base::utf8_decode_lossy(bytes, i);
    if (c == U'\uFFFD') {
      // A real U+FFFD in the input also takes this branch and produces the same three bytes.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(i, n));
    }
    i += n;
  }
  return out;
}

namespace lifecycle {

namespace {

// open_project and create_project: the library's folder, stamped as opened, made the open one.
runtime::Task<CommandResult> open_from_library(std::shared_ptr<AppHandle> app, Arguments args,
                                               bool create) {
  std::string name = text_argument(args, 0);
  std::shared_ptr<ProjectLibrary> library = managed<ProjectLibrary>(*app, "the project library");
  // The optional lets one variable hold the result of either branch.
  std::optional<tl::expected<Project, Error>> opened;
  if (create) {
    opened = co_await library->create(name);
  } else {
    opened = co_await library->open(name);
  }
  if (!*opened) co_return tl::unexpected(std::move(*opened).error());
  // mark_opened runs only after a successful open or create, and it is kept even if the replace
  // that follows fails.
  library->mark_opened(name);
  auto replaced = co_await replace_project(app, **std::move(opened));
  CO_TRY(std::move(replaced));
  co_return Json(nullptr);
}

}  // namespace

runtime::Task<CommandResult> open_project(std::shared_ptr<AppHandle> app, Arguments args) {
  return open_from_library(std::move(app), std::move(args), false);
}

runtime::Task<CommandResult> create_project(std::shared_ptr<AppHandle> app, Arguments args) {
  return open_from_library(std::move(app), std::move(args), true);
}

runtime::Task<CommandResult> close_project(std::shared_ptr<AppHandle> app, Arguments) {
  co_await close_current_project(app);
  co_return Json(nullptr);
}

runtime::Task<CommandResult> rename_project(std::shared_ptr<AppHandle> app, Arguments args) {
  std::string name = text_argument(args, 0);
  std::string new_name = text_argument(args, 1);
  const bool open = co_await is_open(*app, name);
  // Only a rename of the open project requires idle processing; that project is closed first and
  // reopened afterwards.
  if (open) {
    if (!managed<Processing>(*app, "the processing table")->idle()) {
      co_return tl::unexpected(Error("a project cannot be renamed while it is translating"));
    }
    co_await close_current_project(app);
  }

  std::shared_ptr<ProjectLibrary> library = managed<ProjectLibrary>(*app, "the project library");
  // The job captures copies of the library pointer and both names, because it runs on the blocking
  // pool after this frame suspends.
  auto job = [library, name, new_name] { return library->rename(name, new_name); };
  std::optional<tl::expected<std::string, Error>> renamed;
  try {
    renamed = co_await runtime::blocking(job);
  } catch (const std::exception& e) {
    renamed = tl::unexpected(Error(e.what()).context("project rename task failed"));
  }

  if (open) {
    // The project is open again, under its new name or, when the rename failed, its old one.
    auto reopened = co_await open_and_replace(app, *renamed ? **renamed : name);
    CO_TRY(std::move(reopened));
  }
  // The answer is the name the rename returned.
  std::string stored = CO_TRY(*std::move(renamed));
  co_return Json(std::move(stored));
}

runtime::Task<CommandResult> delete_project(std::shared_ptr<AppHandle> app, Arguments args) {
  std::string name = text_argument(args, 0);
  // Deletion closes the open project without checking for idle processing; closing stops all jobs
  // itself.
  if (co_await is_open(*app, name)) co_await close_current_project(app);
  std::shared_ptr<ProjectLibrary> library = managed<ProjectLibrary>(*app, "the project library");
  auto job = [library, name] { return library->remove(name); };
  std::optional<tl::expected<void, Error>> removed;
  try {
    removed = co_await runtime::blocking(job);
  } catch (const std::exception& e) {
    removed = tl::unexpected(Error(e.what()).context("project deletion task failed"));
  }
  CO_TRY(*std::move(removed));
  co_return Json(nullptr);
}

runtime::Task<CommandResult> project_folder(std::shared_ptr<AppHandle> app, Arguments args) {
  std::string name = text_argument(args, 0);
  auto path = managed<ProjectLibrary>(*app, "the project library")->path(name);
  std::filesystem::path folder = CO_TRY(std::move(path));
  // The folder's native path bytes are converted to UTF-8 lossily, so a path that is not valid
  // UTF-8 still answers as text.
  co_return Json(lossy_utf8(folder.native()));
}

runtime::Task<CommandResult> get_project(std::shared_ptr<AppHandle> app, Arguments) {
  std::shared_ptr<CurrentProject> current = managed<CurrentProject>(*app, "the open project");
  CurrentProject::Guard guard = co_await current->lock();
  // With no project open, the answer is null rather than an error.
  if (!guard.slot()) co_return Json(nullptr);
  co_return Json(guard.slot()->info());
}

runtime::Task<CommandResult> get_pages(std::shared_ptr<AppHandle> app, Arguments) {
  std::shared_ptr<CurrentProject> current = managed<CurrentProject>(*app, "the open project");
  CurrentProject::Guard guard = co_await current->lock();
  // guard.project() fails when no project is open, and CO_TRY answers that error.
  Project* project = CO_TRY(guard.project());
  const scene::Snapshot snapshot = project->snapshot();
  const auto& order = snapshot.state().page_order();
  // The page order is copied into a vector so the summaries follow the project's page order.
  const std::vector<scene::EntityId> pages(order.begin(), order.end());
  auto summaries = page_summaries(snapshot, project->edition().text(), pages);
  std::vector<PageSummary> list = CO_TRY(std::move(summaries));
  Json out = Json::array();
  for (const PageSummary& summary : list)
    out.push_back(summary);
  co_return out;
}

runtime::Task<CommandResult> get_page(std::shared_ptr<AppHandle> app, Arguments) {
  // The snapshot, page and edition are copied under the lock, and the page view is built after the
  // lock is released.
  std::optional<scene::Snapshot> snapshot;
  std::optional<scene::EntityId> page;
  std::string edition;
  {
    std::shared_ptr<CurrentProject> current = managed<CurrentProject>(*app, "the open project");
    CurrentProject::Guard guard = co_await current->lock();
    if (!guard.slot()) co_return Json(nullptr);
    snapshot = guard.slot()->snapshot();
    page = guard.slot()->active_page();
    edition = guard.slot()->edition().text();
  }
  // An open project with no active page also answers null.
  if (!page) co_return Json(nullptr);
  auto view = Project::page(*snapshot, *page, edition);
  project::Page built = CO_TRY(std::move(view));
  co_return Json(built);
}

runtime::Task<CommandResult> select_page(std::shared_ptr<AppHandle> app, Arguments args) {
  const auto started = std::chrono::steady_clock::now();
  // A malformed entity id fails with the reader's message before the lock is taken.
  auto id = pipeline::scope::read_entity_id(args.value(0));
  if (!id) co_return tl::unexpected(Error(id.error().message));
  const scene::EntityId page = *id;

  std::optional<scene::Snapshot> snapshot;
  std::optional<ProjectInfo> info;
  std::optional<project::Page> view;
  {
    std::shared_ptr<CurrentProject> current = managed<CurrentProject>(*app, "the open project");
    CurrentProject::Guard guard = co_await current->lock();
    Project* project = CO_TRY(guard.project());
    // Selection happens under the lock; an error, for example for a page the project does not
    // have, returns before the desktop is touched.
    CO_TRY(project->select_page(page));
    snapshot = project->snapshot();
    info = project->info();
    auto built = Project::page(*snapshot, page, project->edition().text());
    view = CO_TRY(std::move(built));
  }
  // `locked` measures from the start of the command until the lock is released, including argument
  // reading and building the page view.
  const auto locked = std::chrono::steady_clock::now() - started;

  std::shared_ptr<desktop::Desktop> desktop = managed<desktop::Desktop>(*app, "Desktop");
  auto shown = co_await desktop->show_page(*snapshot, page);
  if (!shown) co_return tl::unexpected(Error(shown.error().full_text()));
  // The canvas state is published only when show_page's value is true.
  if (*shown) managed<CanvasChannel>(*app, "the canvas channel")->publish(desktop->canvas_state());

  const auto total = std::chrono::steady_clock::now() - started;
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  runtime::trace::info(
      "page selected",
      {{"page", page.to_string()},
       {"locked", fmt::format("{}us", duration_cast<microseconds>(locked).count())},
       {"total", fmt::format("{}us", duration_cast<microseconds>(total).count())}});
  // Shifting the byte count right by 20 turns it into whole mebibytes.
  runtime::trace::info("memory",
                       {{"resident_mb", process_memory() >> 20}, {"kept", desktop->memory()}});
  // The answer pairs the project info with the selected page's view, both taken under the same
  // hold of the lock.
  Json out = Json::object();
  out["project"] = *info;
  out["page"] = *view;
  co_return out;
}

}  // namespace lifecycle
}  // namespace tovana::app
