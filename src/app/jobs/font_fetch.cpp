/*
 * Fetches the faces of a font-set family that are absent from the renderer's font folder and
 * registers each one with the renderer's font system. fetch_font_family finds the family and lists
 * its missing faces with missing_faces, then makes the folder. For each face it downloads the
 * bytes, has keep_face write and rename them on the blocking pool, then registers the file,
 * reporting progress summed over all faces. ensure_lettering_font picks a language's family from
 * the account's font settings or the compiled-in choice, then calls fetch_font_family with no
 * progress callback. A failure stops the loop at that face, and faces finished before it remain.
 */
#include "app/jobs/font_fetch.hpp"

#include "app/jobs/account_state.hpp"
#include "base/descriptor.hpp"
#include "base/hex.hpp"
#include "base/uuid.hpp"
#include "desktop/desktop.hpp"
#include "renderer/fonts/fontset.hpp"
#include "runtime/thread_pool.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace tovana::app::fonts {
namespace {

namespace fs = std::filesystem;

// Progress counts are 32-bit. Larger sums are reported at this cap rather than wrapping, so
// saturated(5000000000) gives 4294967295.
constexpr std::uint64_t kMaxReported = std::numeric_limits<std::uint32_t>::max();

std::uint32_t saturated(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::min(n, kMaxReported));
}

// A name for one fetch's part file that no other fetch of the face uses.
std::string part_name(const std::string& file) {
  // Eight random bytes become 16 hex digits in the name, so overlapping fetches of one face write
  // to different part files.
  std::array<std::uint8_t, 8> token{};
  base::fill_random(token);
  return fmt::format("{}.{}.part", file, base::to_hex(token));
}

// Missing: not compiled in, and no file of the set's size, or one the font system did not load.
// The family is the caller's, held while this runs.
runtime::Task<std::vector<renderer::SetFace>> missing_faces(const renderer::SetFamily& family,
                                                            const fs::path& folder,
                                                            renderer::Fonts& fonts) {
  // A file that cannot be sized, or whose size differs from the set's, counts as absent.
  auto sized = [&](const renderer::SetFace& face) {
    std::error_code ec;
    const auto size = fs::file_size(folder / face.file, ec);
    return !ec && size == face.bytes;
  };
  // Only a file of the right size can have been loaded, so the font system is asked only then.
  std::set<std::string, std::less<>> loaded;
  // The loaded list is awaited only when some non-bundled face has a right-sized file. Otherwise
  // it stays empty, and every non-bundled face is missing.
  if (std::any_of(family.faces.begin(), family.faces.end(),
                  [&](const renderer::SetFace& face) { return !face.bundled && sized(face); }))
    loaded = co_await fonts.loaded_files();
  std::vector<renderer::SetFace> missing;
  for (const auto& face : family.faces) {
    // Bundled faces are never missing. A right-sized file that the font system did not load is
    // fetched again.
    if (!face.bundled && !(sized(face) && loaded.contains(face.file))) missing.push_back(face);
  }
  co_return missing;
}

tl::expected<void, Error> write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  // O_TRUNC makes a leftover file of the same name start empty. O_CLOEXEC keeps the descriptor out
  // of child processes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return tl::make_unexpected(Error(base::system_message(errno)));
  const base::WriteResult written = base::write_all(
      fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // The descriptor is closed before either result is checked, so it does not leak when the write
  // fails. A write error is reported ahead of a close error.
  const int closed = ::close(fd);
  if (!written) return tl::make_unexpected(Error(base::system_message(written.error)));
  if (closed != 0) return tl::make_unexpected(Error(base::system_message(errno)));
  return {};
}

// Writes the part file and renames it to the face's own name, on the blocking pool.
runtime::Task<tl::expected<void, Error>> keep_face(
    fs::path folder, std::string file, std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
  auto job = [folder = std::move(folder), file = std::move(file),
              bytes = std::move(bytes)]() -> tl::expected<void, Error> {
    // The part file sits in the same folder as the face, so the rename stays within one file
    // system and replaces any older file of the face's name.
    const fs::path part = folder / part_name(file);
    if (auto written = write_file(part, *bytes); !written) {
      return tl::make_unexpected(
          std::move(written).error().context(fmt::format("could not write {}", part.string())));
    }
    const fs::path kept = folder / file;
    std::error_code ec;
    fs::rename(part, kept, ec);
    if (ec) {
      return tl::make_unexpected(
          Error(ec.message()).context(fmt::format("could not keep {}", kept.string())));
    }
    return {};
  };
  // The disk I/O runs on the blocking pool so that it does not hold the coroutine's thread.
  co_return co_await runtime::blocking(job);
}

}  // namespace

runtime::Task<tl::expected<void, Error>> fetch_font_family(cloud::Client client,
                                                           renderer::Renderer renderer,
                                                           std::string family,
                                                           FontProgress progress) {
  const std::shared_ptr<const renderer::FontSet> set = renderer.font_set();
  const std::optional<fs::path> folder = renderer.font_folder();
  if (!folder)
    co_return tl::make_unexpected(Error("this computer has no folder for Tovana's fonts"));
  const renderer::SetFamily* found = set->family(family);
  if (found == nullptr)
    co_return tl::make_unexpected(Error(fmt::format("{} is not a font of Tovana's set", family)));

  const std::vector<renderer::SetFace> missing =
      co_await missing_faces(*found, *folder, *renderer.fonts());
  // Returns before any folder is made or any request is sent.
  if (missing.empty()) co_return tl::expected<void, Error>();

  std::error_code ec;
  // create_directories succeeds when the folder already exists.
  fs::create_directories(*folder, ec);
  if (ec) {
    co_return tl::make_unexpected(
        Error(ec.message()).context(fmt::format("could not make {}", folder->string())));
  }

  // Example: faces of 3000000 and 2000000 bytes give a total of 5000000. With 500000 bytes of the
  // second face received, progress reports 3500000 of 5000000.
  std::uint64_t sum = 0;
  for (const auto& face : missing)
    sum += face.bytes;
  const std::uint32_t total = saturated(sum);
  std::uint64_t finished = 0;

  for (const auto& face : missing) {
    // finished and total are captured by value for each face. The callback can run on the
    // transport's thread, so it holds no reference to loop state.
    std::function<void(std::uint64_t)> on_received = [progress, finished, total,
                                                      file = face.file](std::uint64_t kept) {
      if (progress) progress(saturated(finished + kept), total, file);
    };
    auto downloaded =
        co_await client.download_font(face.file, face.bytes, face.sha256.value_or(""), on_received);
    if (!downloaded) {
      co_return tl::make_unexpected(Error(downloaded.error().message())
                                        .context(fmt::format("could not download {}", face.file)));
    }
    // Shared so that the blocking job and this coroutine use the same bytes without a copy.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(*downloaded));
    auto kept = co_await keep_face(*folder, face.file, bytes);
    if (!kept) co_return tl::make_unexpected(std::move(kept).error());
    // The write is done and the job let its share go: the bytes move on to the font system.
    auto registered = co_await renderer.fonts()->register_file(face.file, std::move(*bytes));
    if (!registered) co_return tl::make_unexpected(Error::from_chain(registered.error().chain()));
    // finished advances only once the face is kept and registered, so later progress counts only
    // whole faces.
    finished += face.bytes;
  }
  co_return tl::expected<void, Error>();
}

runtime::Task<tl::expected<void, Error>> ensure_lettering_font(std::shared_ptr<AppHandle> app,
                                                               std::string language) {
  // Both come with start-up; a project opened before it ends has its font ensured by its job.
  auto account = app->state().get<AccountState>();
  auto desktop = app->state().get<desktop::Desktop>();
  if (!account || !desktop) co_return tl::unexpected(Error(std::string(kNotSetUp)));
  cloud::Client client = co_await account->context()->client();

  const pipeline::stages::service::FontSettings fonts = account->context()->font_settings();
  // The user's default is looked up by the exact tag; otherwise renderer::font_for chooses.
  auto chosen = fonts.defaults.find(language);
  const std::string family =
      chosen != fonts.defaults.end() ? chosen->second : renderer::font_for(language);

  renderer::Renderer renderer = desktop->renderer();
  // A family outside the renderer's set, such as an installed font, needs no fetch and counts as
  // success.
  if (renderer.font_set()->family(family) == nullptr) co_return tl::expected<void, Error>();
  // An empty callback: fetch_font_family tests progress before each call, so nothing is reported.
  FontProgress quiet;
  co_return co_await fetch_font_family(std::move(client), std::move(renderer), family, quiet);
}

}  // namespace tovana::app::fonts
