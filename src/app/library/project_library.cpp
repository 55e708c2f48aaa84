/*
 * Maps project names to folders named "<name>.tovana" inside Documents/Tovana and carries out
 * open, create, rename, delete and listing there. Each by-name operation goes through resolve
 * first, which trims the name and rejects names unusable as file names. The Documents folder comes
 * from the desktop's user-dirs file, with ~/Documents as the fallback. File-system and scene
 * failures become Error values with the affected path added as context. project_folders lists only
 * UTF-8-named directories holding a state file.
 */
#include "app/library/project_library.hpp"

#include "base/encoding.hpp"
#include "base/quoted.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "scene/session.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <span>
#include <system_error>
#include <utility>

namespace tovana::app {

namespace {

constexpr std::string_view kExtension = ".tovana";
constexpr std::string_view kBadCharacters =
    "project name contains characters that cannot be used in a file name";

// C0 controls (0x00–0x1F), DEL (0x7F) and C1 controls (0x80–0x9F).
bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Characters refused in file names on common desktop file systems; a name with any of them is
// rejected by resolve.
bool is_forbidden(char32_t c) {
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return false;
  }
}

// Only the part before the first dot counts, upper-cased in ASCII. "con.txt" gives "CON"
// (reserved), "com7" is reserved, while "COM0" and "COM10" are not, since only four-letter stems
// ending in 1–9 qualify.
bool is_reserved_stem(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& ch : stem)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

Error file_system(const std::error_code& ec, std::string context) {
  return Error(ec.message()).context(std::move(context));
}

// A scene error keeps the cause behind it (the file system's, say) as a cause of its own.
Error scene_failure(const scene::Error& e, std::string context) {
  // With an underlying cause, that cause becomes the root error and the scene's message a context
  // above it; the caller's context goes on top.
  Error out = e.source() ? Error(*e.source()).context(e.message()) : Error(e.message());
  return std::move(out).context(std::move(context));
}

// Whether anything lies at the path. A missing path sets `ec` too, but reads as not_found.
std::filesystem::file_type type_at(const std::filesystem::path& p) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link reads as something present. Failures
  // other than not-found map to unknown.
  const auto status = std::filesystem::symlink_status(p, ec);
  if (ec && status.type() != std::filesystem::file_type::not_found)
    return std::filesystem::file_type::unknown;
  return status.type();
}

bool is_existing_directory(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

}  // namespace

Error project_missing(std::string_view name) {
  return Error(fmt::format("project {} does not exist", base::quoted(name)));
}

// Without HOME there is no Documents folder. A relative XDG_CONFIG_HOME is ignored in favour of
// ~/.config.
std::optional<std::filesystem::path> documents_dir() {
  const char* home_env = std::getenv("HOME");
  if (home_env == nullptr || *home_env == '\0') return std::nullopt;
  const std::string home(home_env);

  // The user's own folder names, as the desktop's user-dirs file records them:
  //   XDG_DOCUMENTS_DIR="$HOME/Dokumente"
  std::filesystem::path config = std::filesystem::path(home) / ".config";
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr) {
    std::filesystem::path p(xdg);
    if (p.is_absolute()) config = p;
  }
  const std::filesystem::path dirs = config / "user-dirs.dirs";
  // The file is opened only when its size is known and at most 64 KiB; otherwise the stream stays
  // closed and the loop below never runs.
  constexpr std::uintmax_t kMaxBytes = 64 * 1024;
  std::error_code ec;
  const auto size = std::filesystem::file_size(dirs, ec);
  std::ifstream in;
  if (!ec && size <= kMaxBytes) in.open(dirs);
  std::string line;
  while (in && std::getline(in, line)) {
    constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=\"";
    if (!line.starts_with(kKey)) continue;
    const auto end = line.find('"', kKey.size());
    if (end == std::string::npos) continue;
    std::string value = line.substr(kKey.size(), end - kKey.size());
    // Only a leading $HOME is expanded: with HOME=/home/u, "$HOME/Dokumente" becomes
    // /home/u/Dokumente. Relative results are ignored, and the first usable line wins.
    if (value.starts_with("$HOME")) value = home + value.substr(5);
    std::filesystem::path p(value);
    // A documents folder set to the home folder itself means none was chosen.
    if (p.is_absolute() &&
        (p / "").lexically_normal() != (std::filesystem::path(home) / "").lexically_normal())
      return p;
  }
  return std::filesystem::path(home) / "Documents";
}

tl::expected<ProjectLibrary, Error> ProjectLibrary::make() {
  auto documents = documents_dir();
  if (!documents) return tl::make_unexpected(Error("the Documents directory is unavailable"));
  return make_in(*documents);
}

tl::expected<ProjectLibrary, Error> ProjectLibrary::make_in(
    const std::filesystem::path& documents) {
  // create_directories succeeds when the folder exists already, so making the library twice is
  // harmless.
  std::filesystem::path root = documents / "Tovana";
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec)
    return tl::make_unexpected(file_system(ec, fmt::format("failed to create {}", root.string())));
  return ProjectLibrary(std::move(root));
}

// Whitespace is trimmed first, and the trimmed name is what gets stored. "  My Vol " resolves to
// "My Vol" in root/"My Vol.tovana". A trailing dot is rejected with the same message as bad
// characters.
tl::expected<ResolvedName, Error> ProjectLibrary::resolve(std::string_view name) const {
  const std::string_view trimmed = base::trim_white_space(name);
  if (trimmed.empty()) return tl::make_unexpected(Error("project name cannot be empty"));
  if (trimmed.back() == '.') return tl::make_unexpected(Error(std::string(kBadCharacters)));
  for (std::size_t i = 0; i < trimmed.size();) {
    // Decodes one code point at a time; n is the number of bytes it took.
    const auto [c, n] = base::utf8_decode_lossy(trimmed, i);
    if (is_control(c) || is_forbidden(c))
      return tl::make_unexpected(Error(std::string(kBadCharacters)));
    i += n;
  }
  if (is_reserved_stem(trimmed))
    return tl::make_unexpected(Error("project name is reserved by Windows"));
  std::string folder_name(trimmed);
  folder_name += kExtension;
  return ResolvedName(std::string(trimmed), root_ / folder_name);
}

// is_directory follows links, so a link to a project directory passes. The error quotes the name
// as given, untrimmed.
tl::expected<std::filesystem::path, Error> ProjectLibrary::path(std::string_view name) const {
  auto resolved = TRY(resolve(name));
  if (!is_existing_directory(resolved.folder)) return tl::make_unexpected(project_missing(name));
  return std::move(resolved.folder);
}

// Anything at the folder path counts, including a plain file or a dangling link. A path whose
// status cannot be read counts as absent.
tl::expected<bool, Error> ProjectLibrary::exists(std::string_view name) const {
  auto resolved = TRY(resolve(name));
  const auto type = type_at(resolved.folder);
  return type != std::filesystem::file_type::not_found &&
         type != std::filesystem::file_type::unknown;
}

// The Project gets the trimmed, resolved name, not the argument as typed.
runtime::Task<tl::expected<Project, Error>> ProjectLibrary::open(std::string name) const {
  auto resolved = CO_TRY(resolve(name));
  auto session = co_await scene::Session::open(resolved.folder);
  if (!session)
    co_return tl::make_unexpected(
        scene_failure(session.error(), fmt::format("failed to open {}", resolved.folder.string())));
  co_return Project(*std::move(session), std::move(resolved.name));
}

runtime::Task<tl::expected<Project, Error>> ProjectLibrary::create(std::string name) const {
  auto resolved = CO_TRY(resolve(name));
  auto session = co_await scene::Session::create(resolved.folder);
  if (!session)
    co_return tl::make_unexpected(scene_failure(
        session.error(), fmt::format("failed to create {}", resolved.folder.string())));
  co_return Project(*std::move(session), std::move(resolved.name));
}

// Both names must resolve and the source must be a directory. The target must be free unless both
// paths lead to the same folder. Renaming "Vol" to "vol" on a case-insensitive file system
// resolves to one canonical path and proceeds.
tl::expected<std::string, Error> ProjectLibrary::rename(std::string_view name,
                                                        std::string_view new_name) const {
  auto from = TRY(resolve(name));
  auto to = TRY(resolve(new_name));
  if (!is_existing_directory(from.folder)) return tl::make_unexpected(project_missing(name));

  if (type_at(to.folder) != std::filesystem::file_type::not_found) {
    // Only the same folder reached under another spelling (a change of letter case on a
    // case-insensitive file system, or the name itself) may be renamed onto.
    std::error_code from_ec, to_ec;
    const auto a = std::filesystem::canonical(from.folder, from_ec);
    const auto b = std::filesystem::canonical(to.folder, to_ec);
    if (from_ec || to_ec || a != b)
      return tl::make_unexpected(
          Error(fmt::format("a project named {} already exists", base::quoted(to.name))));
  }

  std::error_code ec;
  std::filesystem::rename(from.folder, to.folder, ec);
  if (ec)
    return tl::make_unexpected(
        file_system(ec, fmt::format("failed to rename {}", from.folder.string())));
  // Returns the new name as trimmed by resolve.
  return std::move(to.name);
}

tl::expected<void, Error> ProjectLibrary::remove(std::string_view name) const {
  auto resolved = TRY(resolve(name));
  if (!is_existing_directory(resolved.folder)) return tl::make_unexpected(project_missing(name));
  std::error_code ec;
  // Deletes the whole folder tree, including every state file.
  std::filesystem::remove_all(resolved.folder, ec);
  if (ec)
    return tl::make_unexpected(
        file_system(ec, fmt::format("failed to delete {}", resolved.folder.string())));
  return {};
}

// Reads only the top level of the library, in directory order. An error while advancing ends the
// scan and returns the entries found so far.
tl::expected<std::vector<LibraryEntry>, Error> ProjectLibrary::project_folders() const {
  std::error_code ec;
  std::filesystem::directory_iterator it(root_, ec);
  if (ec)
    return tl::make_unexpected(file_system(ec, fmt::format("failed to read {}", root_.string())));

  std::vector<LibraryEntry> found;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // is_directory follows links, so the is_symlink test is what keeps links to directories out.
    if (!it->is_directory(entry_ec) || it->is_symlink(entry_ec)) continue;
    const std::string file_name = it->path().filename().string();
    // Requires at least one character before ".tovana", so a folder named just ".tovana" is
    // skipped.
    if (file_name.size() <= kExtension.size() || !file_name.ends_with(kExtension)) continue;
    std::string name = file_name.substr(0, file_name.size() - kExtension.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    if (base::utf8_error(std::span<const std::uint8_t>(bytes, name.size()))) continue;
    bool has_state = false;
    // Either state file is enough for a folder to count as a project.
    for (const char* state : {"state-a.tvn", "state-b.tvn"}) {
      std::error_code state_ec;
      has_state = has_state || std::filesystem::is_regular_file(it->path() / state, state_ec);
    }
    if (!has_state) continue;
    found.emplace_back(std::move(name), it->path());
  }
  return found;
}

}  // namespace tovana::app
