/*
 * Changes one setting of the open project and commits it as an undo step. Three commands share
 * change_setting. It locks CurrentProject, lets commit_one check the argument and build the
 * commit, records the commit and builds the ProjectInfo. It then releases the lock before
 * publishing that info on ProjectChannel. set_source_language follows the same lock-then-publish
 * path with more steps. It needs no running job and no page already read. It commits the languages
 * and then the reading direction as two recorded steps, and then hands the new edition to the
 * desktop canvas.
 */
#include "app/commands/settings/settings_commands.hpp"

#include "app/interface/channel.hpp"
#include "app/interface/view_records.hpp"
#include "app/jobs/processing.hpp"
#include "app/project/current_project.hpp"
#include "app/project/project_settings.hpp"
#include "base/try.hpp"
#include "desktop/desktop.hpp"
#include "pipeline/context/context.hpp"
#include "pipeline/context/tier.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovana::app::settings {
namespace {

using Json = nlohmann::ordered_json;

// The string argument at `i`; the registry has checked its type.
std::string text_argument(const Arguments& args, std::size_t i) {
  return args.value(i).get<std::string>();
}

// What a settings command does between its check and its commit: the commit of one setting.
enum class Setting { kTranslationOrder, kNotes, kModel };

// Every check (setting_patch, translator_notes, check_model) runs before project.commit or
// set_model, so an argument that fails leaves the project unchanged.
runtime::Task<tl::expected<scene::Commit, Error>> commit_one(Project& project, Setting setting,
                                                             const Json& argument) {
  switch (setting) {
    case Setting::kTranslationOrder: {
      pipeline::tier::TranslationOrder order;
      order.in_order = argument.get<bool>();
      auto patch = setting_patch(project.snapshot(), order);
      if (!patch) co_return tl::unexpected(std::move(patch).error());
      auto done = co_await project.commit(*std::move(patch));
      co_return done;
    }
    case Setting::kNotes: {
      auto text = translator_notes(argument.get_ref<const std::string&>());
      if (!text) co_return tl::unexpected(std::move(text).error());
      pipeline::context::TranslatorNotes notes;
      notes.text = *std::move(text);
      auto patch = setting_patch(project.snapshot(), notes);
      if (!patch) co_return tl::unexpected(std::move(patch).error());
      auto done = co_await project.commit(*std::move(patch));
      co_return done;
    }
    case Setting::kModel: {
      std::string model = argument.get<std::string>();
      CO_TRY(check_model(model));
      auto done = co_await project.set_model(std::move(model));
      co_return done;
    }
  }
  // Reached only for a Setting value outside the three listed.
  co_return tl::unexpected(Error("unknown setting"));
}

void publish(AppHandle& app, ProjectInfo info) {
  managed<ProjectChannel>(app, "the project channel")->publish(std::optional(std::move(info)));
}

runtime::Task<CommandResult> change_setting(std::shared_ptr<AppHandle> app, Arguments args,
                                            Setting setting) {
  std::shared_ptr<CurrentProject> current = managed<CurrentProject>(*app, "the open project");
  // Held in an optional so the info can be built under the lock and still be used after the guard
  // goes out of scope.
  std::optional<ProjectInfo> info;
  {
    CurrentProject::Guard guard = co_await current->lock();
    // guard.project() fails when no project is open, and that error is the command's answer.
    Project* project = CO_TRY(guard.project());
    auto done = co_await commit_one(*project, setting, args.value(0));
    if (!done) co_return tl::unexpected(std::move(done).error());
    // Only a successful commit is recorded as an undo step.
    project->record_commit(*done);
    info = project->info();
  }
  // Publishing happens after the block so the project lock is already released when the channel is
  // called.
  publish(*app, *std::move(info));
  co_return Json(nullptr);
}

// Whether any page was read: its source language is then settled.
tl::expected<bool, Error> any_page_detected(const Project& project) {
  // Works on one snapshot, so every page's summary comes from the same state. An error from
  // page_summaries is passed up rather than read as "no page".
  const scene::Snapshot now = project.snapshot();
  const std::vector<scene::EntityId> pages = now.state().page_order();
  const std::vector<PageSummary> summaries =
      TRY(page_summaries(now, project.edition().text(), pages));
  return std::any_of(summaries.begin(), summaries.end(),
                     [](const PageSummary& page) { return page.detected; });
}

}  // namespace

runtime::Task<CommandResult> set_translate_in_order(std::shared_ptr<AppHandle> app,
                                                    Arguments args) {
  auto done = co_await change_setting(std::move(app), std::move(args), Setting::kTranslationOrder);
  co_return done;
}

runtime::Task<CommandResult> set_translator_notes(std::shared_ptr<AppHandle> app, Arguments args) {
  auto done = co_await change_setting(std::move(app), std::move(args), Setting::kNotes);
  co_return done;
}

runtime::Task<CommandResult> set_project_model(std::shared_ptr<AppHandle> app, Arguments args) {
  auto done = co_await change_setting(std::move(app), std::move(args), Setting::kModel);
  co_return done;
}

runtime::Task<CommandResult> set_source_language(std::shared_ptr<AppHandle> app, Arguments args) {
  // Checked before taking the project lock, so a running job refuses the command without waiting
  // on the lock.
  CO_TRY(ensure_idle(*app));
  const std::string source = text_argument(args, 0);
  std::shared_ptr<CurrentProject> current = managed<CurrentProject>(*app, "the open project");
  std::optional<ProjectInfo> info;
  {
    CurrentProject::Guard guard = co_await current->lock();
    Project* project = CO_TRY(guard.project());
    // Once any page reports its language as detected, the source can no longer change.
    const bool detected = CO_TRY(any_page_detected(*project));
    if (detected)
      co_return tl::unexpected(Error("a page was read already: the volume's language is set"));
    // The current edition is kept and passed as the one edition beside the new source.
    const std::string edition = project->edition().text();
    // Both languages are checked before the first commit, so a bad pair commits nothing.
    CO_TRY(check_languages(source, edition));

    auto languages = co_await project->set_languages(source, edition);
    if (!languages) co_return tl::unexpected(std::move(languages).error());
    project->record_commit(*languages);
    // A separate step: undoing it keeps the languages. When it fails, the languages stay
    // committed and recorded.
    auto direction = co_await project->set_reading_direction(reads_right_to_left(source));
    if (!direction) co_return tl::unexpected(std::move(direction).error());
    project->record_commit(*direction);

    // The canvas gets the edition only after both steps have been committed and recorded.
    managed<desktop::Desktop>(*app, "the desktop canvas")->set_edition(project->edition());
    info = project->info();
  }
  publish(*app, *std::move(info));
  co_return Json(nullptr);
}

}  // namespace tovana::app::settings
