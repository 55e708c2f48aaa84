#pragma once
// The body of `list_projects`: the shelf of the library, taken while the current-project slot is
// held, so that no command or job commit reaches the open project, and it cannot be closed or
// replaced, until the list is complete. Stale projects are opened one after another meanwhile.

#include "app/interface/error.hpp"
#include "app/interface/registry.hpp"
#include "app/library/project_library.hpp"
#include "app/library/project_summary.hpp"
#include "app/project/current_project.hpp"
#include "runtime/task.hpp"

#include <tl/expected.hpp>

#include <memory>
#include <vector>

namespace tovana::app {

runtime::Task<tl::expected<std::vector<ProjectSummary>, Error>> list_projects(
    const ProjectLibrary& library, CurrentProject& current);

// The command: the library's shelf as the JSON list of its summaries.
runtime::Task<CommandResult> list_projects_command(std::shared_ptr<AppHandle> app, Arguments args);

}  // namespace tovana::app
