#pragma once
// The project session: the one open project, and the commands that open, create, close, rename
// and delete library projects, read the open one and choose its current page.
//
// Every change of the open project goes through replace_project or close_current_project. Both
// stop and forget every job first (Processing::stop_all, without waiting for the tasks), hand the
// project that leaves back to the library (which refreshes its shelf summary and releases its
// folder), and end by publishing the canvas state and then the project description, or null:
//
//   co_await close_current_project(app);   // canvas state, then null
//
// The project lock is held only to swap, take or read; never across the font download, the
// showing of a page, or the blocking rename and delete.

#include "app/interface/registry.hpp"
#include "app/project/project.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace tovana::app {

// Makes `project` the open one. The error of showing its page is answered with the project
// current and nothing published.
runtime::Task<tl::expected<void, Error>> replace_project(std::shared_ptr<AppHandle> app,
                                                         Project project);
// Leaves no project open; never fails.
runtime::Task<> close_current_project(std::shared_ptr<AppHandle> app);

// The resident memory of this process in bytes; 0 when it cannot be read.
std::uint64_t process_memory();

// A path's bytes as text, each malformed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

namespace lifecycle {

runtime::Task<CommandResult> open_project(std::shared_ptr<AppHandle> app, Arguments args);
runtime::Task<CommandResult> create_project(std::shared_ptr<AppHandle> app, Arguments args);
runtime::Task<CommandResult> close_project(std::shared_ptr<AppHandle> app, Arguments args);
runtime::Task<CommandResult> rename_project(std::shared_ptr<AppHandle> app, Arguments args);
runtime::Task<CommandResult> delete_project(std::shared_ptr<AppHandle> app, Arguments args);
runtime::Task<CommandResult> project_folder(std::shared_ptr<AppHandle> app, Arguments args);
runtime::Task<CommandResult> get_project(std::shared_ptr<AppHandle> app, Arguments args);
runtime::Task<CommandResult> get_pages(std::shared_ptr<AppHandle> app, Arguments args);
runtime::Task<CommandResult> get_page(std::shared_ptr<AppHandle> app, Arguments args);
runtime::Task<CommandResult> select_page(std::shared_ptr<AppHandle> app, Arguments args);

}  // namespace lifecycle
}  // namespace tovana::app
