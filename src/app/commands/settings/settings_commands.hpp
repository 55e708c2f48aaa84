#pragma once
// The four commands that change one setting of the open project and commit it as an undo step:
//
//   set_translate_in_order(inOrder)    dev.tovana.project.translation-order
//   set_translator_notes(notes)        dev.tovana.project.notes, trimmed, at most 600 characters
//   set_project_model(model)           dev.tovana.project.model, as given, never blank
//   set_source_language(sourceLanguage)
//       dev.tovana.project (the source, the shown edition as the one edition), then the reading
//       direction (right to left for "ja" and "zh-Hant"): two undo steps
//
// Each takes CurrentProject before it checks its argument and holds it through the commits and
// while it builds the project's ProjectInfo, which it publishes on ProjectChannel once the lock is
// released; each answers null. A check that fails commits nothing. Only set_source_language refuses to run while
// a processing job runs, and only before any page was read: once a page is, the volume's language
// is settled.
//
// The bodies reach CurrentProject, ProjectChannel, Desktop and Processing through the handle; they
// are managed from the setup step on, so a handle without one of them is a broken invariant.

#include "app/interface/registry.hpp"

#include <memory>

namespace tovana::app::settings {

runtime::Task<CommandResult> set_translate_in_order(std::shared_ptr<AppHandle> app, Arguments args);
runtime::Task<CommandResult> set_translator_notes(std::shared_ptr<AppHandle> app, Arguments args);
runtime::Task<CommandResult> set_project_model(std::shared_ptr<AppHandle> app, Arguments args);
runtime::Task<CommandResult> set_source_language(std::shared_ptr<AppHandle> app, Arguments args);

}  // namespace tovana::app::settings
