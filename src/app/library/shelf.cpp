/*
 * Keeps the per-project `summary.json` cache and its cover file, and derives a folder's times and
 * size from the file system. Reading goes from `read_small_file` through `parse_strict` to
 * `read_summary` and `read_stats`, and any failure on that path becomes the empty `Summary`.
 * Writing goes from `encode` through `write_atomic` to `write_all`, and `write` and `save_cover`
 * only log their failures through `warn`. `save`, `fresh` and `mark_opened` each read the whole
 * summary again, change their fields and, apart from `fresh`, write it back. No state is kept
 * between calls.
 */
#include "app/library/shelf.hpp"

#include "base/descriptor.hpp"
#include "base/try.hpp"
#include "runtime/trace.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <string>
#include <system_error>
#include <unordered_set>

namespace tovana::app::shelf {

namespace {

namespace fs = std::filesystem;
namespace trace = runtime::trace;
using Json = nlohmann::ordered_json;

constexpr std::string_view kSummaryFile = "summary.json";
// The log target that `warn` reports under.
constexpr std::string_view kTarget = "tovana_app::shelf";
// A summary is a few hundred bytes; anything far larger is not one of ours and is not read.
constexpr std::uintmax_t kMaxSummaryBytes = 1 << 20;
// Covers are thumbnails; a larger file is treated as no cover, and is replaced when one is made.
constexpr std::uintmax_t kMaxCoverBytes = 16 << 20;
// Far deeper than any summary nests.
constexpr int kMaxDepth = 16;

// Makes an errno into an `Error` carrying the message of the generic category, wrapped in the
// given context.
Error os_error(int code, std::string context) {
  return Error(std::error_code(code, std::generic_category()).message())
      .context(std::move(context));
}

// Nanoseconds are truncated, so tv_sec 1 with tv_nsec 999999999 gives 1999. Any time before the
// epoch gives 0.
Millis millis(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<Millis>(t.tv_sec) * 1000 + static_cast<Millis>(t.tv_nsec) / 1'000'000;
}

Millis now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<Millis>(ms);
}

// ---- reading ----

// Parses one JSON value followed only by white space. A key given twice in one object, which the
// plain parser would resolve to its last value, and deep nesting are refused.
std::optional<Json> parse_strict(std::string_view text) {
  // The parser would step over a byte-order mark, which is not JSON.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // A stack of key sets, one for each object that is open, so only a repeat within the same object
  // is refused: {"a":{"a":1}} passes, {"a":1,"a":2} does not.
  std::vector<std::unordered_set<std::string>> keys;
  bool refused = false;
  // Returning false only drops the element from the result, so the `refused` flag is what rejects
  // the whole text.
  Json::parser_callback_t check = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth > kMaxDepth) {
      refused = true;
      return false;
    }
    switch (event) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        // At a key event `parsed` holds the key as a string.
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) refused = true;
        break;
      default:
        break;
    }
    return true;
  };
  // Without exceptions a syntax error, including text after the value, yields a discarded value.
  Json value = Json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
  if (refused || value.is_discarded()) return std::nullopt;
  return value;
}

// What a record's field reads from: none when the key is absent.
const Json* field(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> unsigned_number(const Json* v) {
  // The parser stores only non-negative integers as unsigned, so -1, 3.0 and "3" are all refused.
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

std::optional<std::string> text_value(const Json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A required unsigned number.
bool read_number(const Json& object, std::string_view key, std::uint64_t& out) {
  // On failure `out` is left as it was, and the caller gives up on the whole record.
  auto v = unsigned_number(field(object, key));
  if (!v) return false;
  out = *v;
  return true;
}

bool read_edition(const Json& value, std::vector<EditionStats>& out) {
  if (!value.is_object()) return false;
  auto lang = text_value(field(value, "lang"));
  auto done = unsigned_number(field(value, "done"));
  if (!lang || !done) return false;
  out.emplace_back(std::move(*lang), *done);
  return true;
}

// `pages`, `done`, `blocked`, `bytes` and `target_lang` are required. `glossary` and `cover_page`
// may also be null, but `editions` and `webtoon` must have their own type when present. A single
// bad edition rejects the whole statistics.
std::optional<Stats> read_stats(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Stats s;
  if (!read_number(value, "pages", s.pages) || !read_number(value, "done", s.done) ||
      !read_number(value, "blocked", s.blocked) || !read_number(value, "bytes", s.bytes))
    return std::nullopt;
  auto target = text_value(field(value, "target_lang"));
  if (!target) return std::nullopt;
  s.target_lang = std::move(*target);

  if (const Json* editions = field(value, "editions")) {
    if (!editions->is_array()) return std::nullopt;
    for (const Json& e : *editions)
      if (!read_edition(e, s.editions)) return std::nullopt;
  }
  if (const Json* glossary = field(value, "glossary"); glossary && !glossary->is_null()) {
    if (!glossary->is_string()) return std::nullopt;
    s.glossary = glossary->get<std::string>();
  }
  if (const Json* cover = field(value, "cover_page"); cover && !cover->is_null()) {
    if (!cover->is_string()) return std::nullopt;
    // An id that does not parse rejects the statistics rather than dropping only the cover.
    s.cover_page = scene::EntityId::parse(cover->get<std::string>());
    if (!s.cover_page) return std::nullopt;
  }
  if (const Json* webtoon = field(value, "webtoon")) {
    if (!webtoon->is_boolean()) return std::nullopt;
    s.webtoon = webtoon->get<bool>();
  }
  return s;
}

std::optional<Summary> read_summary(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Summary s;
  auto version = unsigned_number(field(value, "version"));
  // The range check comes before the narrowing cast: 4294967296 would otherwise become version 0.
  if (!version || *version > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  s.version = static_cast<std::uint32_t>(*version);
  if (!read_number(value, "state_modified", s.state_modified)) return std::nullopt;
  // An absent `opened` stays 0, while a present one must be unsigned, so null is refused.
  if (const Json* opened = field(value, "opened")) {
    auto v = unsigned_number(opened);
    if (!v) return std::nullopt;
    s.opened = *v;
  }
  if (const Json* stats = field(value, "stats"); stats && !stats->is_null()) {
    s.stats = read_stats(*stats);
    if (!s.stats) return std::nullopt;
  }
  return s;
}

// The whole regular file, or the errno that kept it from being read (EFBIG past `limit`).
tl::expected<std::string, int> read_small_file(const fs::path& path, std::uintmax_t limit) {
  // Non-blocking, so that a pipe in the file's place cannot stall the listing; it is refused below
  // as not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return tl::make_unexpected(errno);
  struct stat st {};
  int failure = 0;
  // Every kind of file that is not regular, such as a directory, pipe or device, reports EISDIR.
  if (::fstat(fd, &st) != 0)
    failure = errno;
  else if (!S_ISREG(st.st_mode))
    failure = EISDIR;
  else if (static_cast<std::uintmax_t>(st.st_size) > limit)
    failure = EFBIG;
  std::string bytes;
  if (failure == 0) {
    // A file that shrank while it was read is read as far as it went, and one that grew only as
    // far as it was when it was opened.
    const auto size = static_cast<std::size_t>(st.st_size);
    auto read = base::read_capped(fd, size);
    if (!read) {
      failure = read.error();
    } else {
      bytes = std::move(*read);
      // The result is capped at the size seen by `fstat`, so a file that grew after the check is
      // cut back to that size.
      if (bytes.size() > size) bytes.resize(size);
    }
  }
  ::close(fd);
  if (failure != 0) return tl::make_unexpected(failure);
  return bytes;
}

// ---- writing ----

Json stats_json(const Stats& s) {
  // The key order here is the file's key order, which `ordered_json` preserves.
  Json j = Json::object();
  j["pages"] = s.pages;
  j["done"] = s.done;
  j["blocked"] = s.blocked;
  j["target_lang"] = s.target_lang;
  Json editions = Json::array();
  for (const auto& e : s.editions) {
    Json edition = Json::object();
    edition["lang"] = e.lang;
    edition["done"] = e.done;
    editions.push_back(std::move(edition));
  }
  j["editions"] = std::move(editions);
  j["glossary"] = s.glossary ? Json(*s.glossary) : Json(nullptr);
  j["bytes"] = s.bytes;
  j["cover_page"] = s.cover_page ? Json(s.cover_page->to_string()) : Json(nullptr);
  j["webtoon"] = s.webtoon;
  return j;
}

tl::expected<void, Error> write_all(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const auto context = [&] { return fmt::format("failed to write {}", path.string()); };
  // A new file every time: a link left in the temporary file's place (a project folder can come
  // from anywhere) is removed rather than written through, so no file outside the folder changes.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return tl::make_unexpected(os_error(errno, context()));
  // O_EXCL together with O_NOFOLLOW makes the open fail, instead of writing elsewhere, if
  // something takes the name again between the unlink and the open. The mode 0666 is reduced by
  // the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return tl::make_unexpected(os_error(errno, context()));
  const base::WriteResult wrote = base::write_all(
      fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!wrote) {
    ::close(fd);
    // The write's errno is reported, not any error from the close before it.
    return tl::make_unexpected(os_error(wrote.error, context()));
  }
  // A failed close counts as a failed write.
  if (::close(fd) != 0) return tl::make_unexpected(os_error(errno, context()));
  return {};
}

void warn(std::string_view message, const fs::path& folder, const Error& error) {
  trace::event_in(kTarget, trace::Level::kWarn, message,
                  {{"dir", folder.string()}, {"error", error.display()}});
}

}  // namespace

// `dump` with its default arguments gives compact text and throws on a string that is not UTF-8.
tl::expected<std::string, Error> encode(const Summary& summary) {
  Json j = Json::object();
  j["version"] = summary.version;
  j["state_modified"] = summary.state_modified;
  j["opened"] = summary.opened;
  j["stats"] = summary.stats ? stats_json(*summary.stats) : Json(nullptr);
  try {
    return j.dump();
  } catch (const Json::exception&) {
    // The only way to fail here: a text that is not UTF-8.
    return tl::make_unexpected(Error("failed to encode the summary"));
  }
}

// Text that does not parse and a value that breaks a field rule fall back to the same empty
// summary.
Summary parse(std::string_view text) {
  auto value = parse_strict(text);
  if (!value) return Summary();
  return read_summary(*value).value_or(Summary());
}

Summary read(const fs::path& folder) {
  auto text = read_small_file(folder / kSummaryFile, kMaxSummaryBytes);
  if (!text) return Summary();
  return parse(*text);
}

tl::expected<void, Error> write_atomic(const fs::path& target,
                                       std::span<const std::uint8_t> bytes) {
  fs::path temporary = target;
  // "summary.json" becomes "summary.tmp" and "cover-{id}.webp" becomes "cover-{id}.tmp", so the
  // temporary file sits in the target's own folder and the rename stays within one directory.
  temporary.replace_extension("tmp");
  TRY(write_all(temporary, bytes));
  // The POSIX rename replaces the target in one step. If it fails, the temporary file is left in
  // place.
  if (::rename(temporary.c_str(), target.c_str()) != 0)
    return tl::make_unexpected(os_error(errno, fmt::format("failed to write {}", target.string())));
  return {};
}

void write(const fs::path& folder, const Summary& summary) {
  auto written = encode(summary).and_then([&](const std::string& text) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    return write_atomic(folder / kSummaryFile, std::span<const std::uint8_t>(data, text.size()));
  });
  if (!written) warn("could not save a project summary", folder, written.error());
}

Millis state_modified(const fs::path& folder) {
  Millis latest = 0;
  // `stat` follows links, and a state file that is missing adds nothing, so the result is 0 when
  // neither file exists.
  for (const char* name : {"state-a.tvn", "state-b.tvn"}) {
    struct stat st {};
    if (::stat((folder / name).c_str(), &st) == 0) latest = std::max(latest, millis(st.st_mtim));
  }
  return latest;
}

Millis created(const fs::path& folder) {
  struct statx st {};
  // With flags 0 statx follows links. `stx_mask` shows which of the requested times the file
  // system actually filled in, and the creation time is not always among them.
  if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_BTIME | STATX_MTIME, &st) != 0) return 0;
  const auto from = [](const struct statx_timestamp& t) {
    struct timespec ts {};
    ts.tv_sec = t.tv_sec;
    ts.tv_nsec = t.tv_nsec;
    return millis(ts);
  };
  if (st.stx_mask & STATX_BTIME) return from(st.stx_btime);
  if (st.stx_mask & STATX_MTIME) return from(st.stx_mtime);
  return 0;
}

Millis last_used(const fs::path& folder) {
  return std::max(read(folder).opened, state_modified(folder));
}

void save(const fs::path& folder, const Stats& stats) {
  // Read first so that the stamped `opened` time survives.
  Summary summary = read(folder);
  summary.version = kVersion;
  summary.state_modified = state_modified(folder);
  summary.stats = stats;
  write(folder, summary);
}

std::optional<Stats> fresh(const fs::path& folder) {
  Summary summary = read(folder);
  // The empty summary is version 0 and so always stale. The state-file time must match exactly; a
  // summary of version 3 stored with state_modified 0 is fresh while neither state file exists.
  if (summary.version != kVersion || summary.state_modified != state_modified(folder))
    return std::nullopt;
  // This can still be none when the fresh summary stored no statistics.
  return std::move(summary.stats);
}

void mark_opened(const fs::path& folder) {
  Summary summary = read(folder);
  // The version is kept as read, so a summary that was created here at version 0 stays stale.
  summary.opened = now();
  write(folder, summary);
}

std::uint64_t folder_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  // A work stack instead of recursion; each directory that cannot be opened is skipped on its own.
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // An error while moving through the entries ends that directory only; the sizes counted so
      // far are kept.
      if (ec) break;
      std::error_code entry_ec;
      // `symlink_status` makes a link count as neither a directory nor a regular file, so links
      // add nothing and are not descended into.
      const auto status = it->symlink_status(entry_ec);
      if (entry_ec) continue;
      if (fs::is_directory(status)) {
        pending.push_back(it->path());
      } else if (fs::is_regular_file(status)) {
        const auto size = it->file_size(entry_ec);
        if (!entry_ec) total += size;
      }
    }
  }
  return total;
}

std::string cover_name(const scene::EntityId& page) {
  return "cover-" + page.to_string() + ".webp";
}

tl::expected<std::vector<std::uint8_t>, Error> cover(const fs::path& folder,
                                                     const scene::EntityId& page) {
  const fs::path path = folder / cover_name(page);
  auto bytes = read_small_file(path, kMaxCoverBytes);
  // For example ENOENT when no cover exists yet, or EFBIG for a file over 16 MiB.
  if (!bytes)
    return tl::make_unexpected(
        os_error(bytes.error(), fmt::format("failed to read {}", path.string())));
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

void save_cover(const fs::path& folder, const scene::EntityId& page,
                std::span<const std::uint8_t> image) {
  const std::string name = cover_name(page);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // The prefix and suffix are ASCII, so raw bytes compare as their lossy text would.
      const std::string other = it->path().filename().string();
      // The cover being written is kept and replaced by the rename. Its temporary file ends in
      // ".tmp", so the ".webp" test never removes it.
      if (other != name && other.starts_with("cover-") && other.ends_with(".webp"))
        ::unlink(it->path().c_str());  // a file only; a failure leaves it
    }
  }
  // The new cover is written even if listing the folder failed, and then old covers may remain.
  auto written = write_atomic(folder / name, image);
  if (!written) warn("could not save a cover", folder, written.error());
}

}  // namespace tovana::app::shelf
