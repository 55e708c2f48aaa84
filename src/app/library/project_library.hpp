#pragma once
// The library of the user's projects: one folder, `Tovana` in the user's Documents folder, with
// one folder per project named after the project with the extension ".tovana". This is the only
// place where a project name becomes a path; every command that names a project goes through it.
//
//   auto library = TRY(ProjectLibrary::make());
//   auto project = co_await library.open("  Vol 1 ");   // the folder "Vol 1.tovana"
//
// Names arrive as the interface sent them, untrimmed. They are trimmed of Unicode white space and
// held to the file-name rules of Windows on every platform, so that a library can be moved between
// computers: no trailing full stop, no control character, none of < > : " / \ | ? *, and no stem
// (the part before the first full stop) that names a device (CON, PRN, AUX, NUL, COM1 to COM9,
// LPT1 to LPT9, in any ASCII case). Nothing inside a project folder records its name.
//
// The library is an immutable value shared by reference without a lock: it holds no cache, and
// each operation asks the file system anew. An open project keeps its folder's lock file, so a
// second open of the same folder fails until the project is dropped.

#include "app/interface/error.hpp"
#include "app/library/project_summary.hpp"
#include "app/project/project.hpp"
#include "runtime/task.hpp"

#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovana::app {

// A project name checked and turned into its folder; the folder need not exist.
class ResolvedName {
 public:
  ResolvedName(std::string name, std::filesystem::path folder)
      : name(std::move(name)), folder(std::move(folder)) {}

  std::string name;  // trimmed
  std::filesystem::path folder;
};

// A project folder found in the library and the name it is opened under.
class LibraryEntry {
 public:
  LibraryEntry(std::string name, std::filesystem::path folder)
      : name(std::move(name)), folder(std::move(folder)) {}

  std::string name;
  std::filesystem::path folder;
};

// The current user's Documents folder: the one the desktop's user-dirs file names
// (XDG_DOCUMENTS_DIR, in the user's config folder), else "Documents" in the home folder; none
// without a home folder.
std::optional<std::filesystem::path> documents_dir();

// "project {name} does not exist", the name as it was given in its quoted form (inner quotation
// marks and backslashes escaped, control characters written as escapes).
Error project_missing(std::string_view name);

class ProjectLibrary {
 public:
  // The library in the user's Documents folder, created when missing. "the Documents directory is
  // unavailable", or "failed to create {library folder}" around the file system's error.
  static tl::expected<ProjectLibrary, Error> make();
  // The library folder `Tovana` inside `documents`, created with any missing parents.
  static tl::expected<ProjectLibrary, Error> make_in(const std::filesystem::path& documents);

  const std::filesystem::path& root() const { return root_; }

  // Trims and checks the name; touches no file. "project name cannot be empty", "project name
  // contains characters that cannot be used in a file name", "project name is reserved by
  // Windows". No length limit: a name too long for the file system fails when its folder is made.
  tl::expected<ResolvedName, Error> resolve(std::string_view name) const;
  // The folder of an existing project: "project {name as given, quoted} does not exist" when the
  // folder is missing or is not a directory.
  tl::expected<std::filesystem::path, Error> path(std::string_view name) const;
  // Whether anything at all, folder or file, lies at the name's folder path. Only resolution
  // fails; a file system that cannot be asked counts as nothing there.
  tl::expected<bool, Error> exists(std::string_view name) const;

  // Opens the project folder, locking it until the project is dropped: "failed to open {folder}"
  // around the storage or scene error. Resolution errors come unwrapped.
  runtime::Task<tl::expected<Project, Error>> open(std::string name) const;
  // A new project with an empty scene at its first revision. An existing empty folder of that
  // name is used; one that already holds a project is refused. "failed to create {folder}" around
  // the storage error. Callers that must refuse a taken name ask exists() first.
  runtime::Task<tl::expected<Project, Error>> create(std::string name) const;

  // Moves the project folder to the new name and returns the new trimmed name. "project {name}
  // does not exist"; "a project named {new name, quoted} already exists" unless the new path is
  // the same folder under another spelling; "failed to rename {folder}". Blocks on the file
  // system.
  tl::expected<std::string, Error> rename(std::string_view name, std::string_view new_name) const;
  // Removes the project folder with everything in it: "project {name} does not exist", "failed
  // to delete {folder}" (which can leave part of the folder behind). Blocks on the file system.
  tl::expected<void, Error> remove(std::string_view name) const;

  // The project folders of the library, in no particular order: directories themselves (links
  // are not followed) whose name is a valid UTF-8 name followed by exactly ".tovana" and that
  // hold "state-a.tvn" or "state-b.tvn" as a regular file. A folder whose extension differs in
  // letter case is left out: opened by its name it would be looked for under ".tovana", which on
  // a case-sensitive file system is another folder. "failed to read {library folder}".
  tl::expected<std::vector<LibraryEntry>, Error> project_folders() const;

  // ---- The shelf ----
  // Stamps the project's opening time in its shelf cache. An invalid name does nothing; a failed
  // write is only logged.
  void mark_opened(std::string_view name) const;
  // Takes over the project being closed or replaced, stores its statistics from its last snapshot
  // in its shelf cache and releases it, freeing its folder. Never fails: a failure is logged
  // ("could not summarize a project") and the old cache stays.
  void remember(Project project) const;
  // The shelf: every project folder, latest used first, then by lower-cased name. Cached
  // statistics are used while fresh; a stale project is opened, summarised and its cache
  // refreshed, or left out with the warning "could not read a project" when that fails. The open
  // project, if any, is summarised from its snapshot and never reopened; its failure fails the
  // list. "failed to read {library folder}".
  runtime::Task<tl::expected<std::vector<ProjectSummary>, Error>> list(const Project* open) const;

 private:
  explicit ProjectLibrary(std::filesystem::path root) : root_(std::move(root)) {}

  std::filesystem::path root_;
};

}  // namespace tovana::app
