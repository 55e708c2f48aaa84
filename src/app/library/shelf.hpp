#pragma once
// The shelf cache: what the library screen shows of a project, kept in the project's own folder so
// that listing an unchanged library opens no project.
//
//   if (auto cached = shelf::fresh(folder)) use(*cached);       // a few metadata reads
//   else shelf::save(folder, TRY(shelf::stats(snapshot, folder)));
//
// Each project folder may hold `summary.json`, the statistics as they were when the project's
// state files last changed, and one cover image "cover-{first page id}.webp". The statistics are
// fresh while the newest state-file time still equals the `state_modified` they were stored with:
// every stored revision, from this program or another copy of it, makes them stale.
//
// `summary.json` is one compact JSON object, keys in this order (version 3):
//
//   {"version":3,"state_modified":1767225600000,"opened":1767225601234,
//    "stats":{"pages":12,"done":3,"blocked":0,"target_lang":"en",
//             "editions":[{"lang":"en","done":3}],"glossary":null,"bytes":40960,
//             "cover_page":"0190...","webtoon":false}}
//
// Reading never fails: a missing, damaged or oversized file, a duplicated key, a value of the wrong
// type, a missing required key or text after the object all read as the empty summary (version 0,
// times 0, no statistics), which is stale. Unknown keys are ignored; `opened`, `stats`,
// `editions`, `glossary`, `cover_page` and `webtoon` may be left out.
//
// The cache files are written to a sibling with the extension "tmp" and renamed into place,
// without flushing: a reader sees the old file or the new one, and a lost cache is recomputed.
// Their write failures only reach the log. Times are milliseconds since the UNIX epoch, 0 for
// none or for a time before it.

#include "app/interface/error.hpp"
#include "scene/id.hpp"
#include "scene/snapshot.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovana::app::shelf {

// Milliseconds since 1970-01-01 00:00 UTC.
using Millis = std::uint64_t;

inline constexpr std::uint32_t kVersion = 3;

// One edition's progress.
class EditionStats {
 public:
  EditionStats(std::string lang, std::uint64_t done) : lang(std::move(lang)), done(done) {}

  std::string lang;  // the edition's language tag
  std::uint64_t done = 0;

  friend bool operator==(const EditionStats&, const EditionStats&) = default;
};

// The statistics of one project.
class Stats {
 public:
  Stats() = default;

  std::uint64_t pages = 0;                    // pages in the page order
  std::uint64_t done = 0;                     // pages of the first edition that are done
  std::uint64_t blocked = 0;                  // pages the content check refused
  std::string target_lang;                    // the first edition's language tag
  std::vector<EditionStats> editions;         // every edition, in the project's order
  std::optional<std::string> glossary;        // the glossary of the project's story
  std::uint64_t bytes = 0;                    // the regular files under the project folder
  std::optional<scene::EntityId> cover_page;  // the first page
  bool webtoon = false;

  friend bool operator==(const Stats&, const Stats&) = default;
};

// The content of `summary.json`.
class Summary {
 public:
  Summary() = default;

  std::uint32_t version = 0;
  Millis state_modified = 0;  // the state-file time the statistics were computed at
  Millis opened = 0;          // when the project was last opened
  std::optional<Stats> stats;

  friend bool operator==(const Summary&, const Summary&) = default;
};

// ---- The file format ----
// The compact JSON text; "failed to encode the summary" when a text in it is not UTF-8.
tl::expected<std::string, Error> encode(const Summary& summary);
// The summary in `text`, or the empty summary when the text breaks any reading rule.
Summary parse(std::string_view text);

// ---- Reading and writing the cache ----
// The folder's summary; the empty summary on any error.
Summary read(const std::filesystem::path& folder);
// Writes `summary.json` through `summary.tmp`. A failure is logged ("could not save a project
// summary") and otherwise dropped.
void write(const std::filesystem::path& folder, const Summary& summary);
// Writes `bytes` to the target's sibling with the extension "tmp" and renames it over the target.
// "failed to write {temporary path}" when the temporary file cannot be written, "failed to write
// {target}" when the rename fails, each around the file system's error.
tl::expected<void, Error> write_atomic(const std::filesystem::path& target,
                                       std::span<const std::uint8_t> bytes);

// ---- Times ----
// The later modification time of "state-a.tvn" and "state-b.tvn"; 0 when neither has one.
Millis state_modified(const std::filesystem::path& folder);
// The folder's creation time, else its modification time; 0 when neither can be read.
Millis created(const std::filesystem::path& folder);
// The later of the stamped opening and the state-file time: a project changed (by processing,
// say) after it was last opened sorts by the change.
Millis last_used(const std::filesystem::path& folder);

// ---- Freshness ----
// Stores `stats` as computed at the folder's state-file time now, keeping the stamped opening.
void save(const std::filesystem::path& folder, const Stats& stats);
// The cached statistics when they are of this version and no state file was written since they
// were stored; none otherwise.
std::optional<Stats> fresh(const std::filesystem::path& folder);
// Stamps the opening time now, keeping the rest of the summary. A project without a readable
// summary gets one of version 0, which stays stale until the next save.
void mark_opened(const std::filesystem::path& folder);

// ---- Statistics ----
// The statistics of the project at `snapshot`: pages, the pages done and refused in the first
// edition, every edition's pages done, the glossary, the folder's size, the first page as the
// cover and whether it is a webtoon. A page is done when it is translated, or when it was
// detected and has no text. Fails with the first page summary that cannot be built or an
// unreadable project record.
tl::expected<Stats, Error> stats(const scene::Snapshot& snapshot,
                                 const std::filesystem::path& folder);
// The size of every regular file under `folder`; links are not followed, unreadable entries add
// nothing.
std::uint64_t folder_bytes(const std::filesystem::path& folder);

// ---- Covers ----
// "cover-{page id, hyphenated lower case}.webp".
std::string cover_name(const scene::EntityId& page);
// The cover image stored for `page`; the file system's error when there is none yet.
tl::expected<std::vector<std::uint8_t>, Error> cover(const std::filesystem::path& folder,
                                                     const scene::EntityId& page);
// Stores the cover of `page`, removing the covers of any other page first, so at most one is
// kept. Other files ("cover.webp", "cover-x.png") stay. A failed write is logged ("could not save
// a cover").
void save_cover(const std::filesystem::path& folder, const scene::EntityId& page,
                std::span<const std::uint8_t> image);

}  // namespace tovana::app::shelf
