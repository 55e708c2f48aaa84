// The shelf cache in a real folder: the exact form of summary.json, what reads as damaged, the
// freshness rule against the state files' times, the opening stamp, and the cover files.

#include "app/library/shelf.hpp"
#include "app/library/project_summary.hpp"
#include "app/tests/warnings.hpp"
#include "storage/tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tovana::app {
namespace {

namespace fs = std::filesystem;
using storage::testing::bytes_of;
using storage::testing::read_file;

class ShelfTest : public ::testing::Test {
 protected:
  // The folder is built from dir_, which works because dir_ is declared before folder_ and so is
  // constructed first. Swapping the two declarations would make this read an unconstructed
  // TempDir.
  ShelfTest() : folder_(dir_ / "Vol 1.tovana") { fs::create_directory(folder_); }

  // Writes a state file with the given modification time.
  void state_file(const char* name, time_t seconds, long nanoseconds) {
    // The content does not matter. The temporary stream closes at the end of the statement, so the
    // file exists and is flushed before utimensat sets its times.
    std::ofstream(folder_ / name) << "state";
    // utimensat takes access time then modification time, and both get the same value. The tests
    // rely on the nanosecond part to show how it becomes milliseconds.
    struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    // An ASSERT failure here returns only from this helper, not from the calling test, which then
    // goes on with the file's old time.
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder_ / name).c_str(), times, 0), 0);
  }
  // Writes summary.json with raw text, so tests can plant damaged or oversized content that encode
  // would never produce.
  void summary_text(const std::string& text) { std::ofstream(folder_ / "summary.json") << text; }
  // Reads summary.json back byte for byte so the exact serialized form can be compared.
  std::string summary_file() {
    auto bytes = read_file(folder_ / "summary.json");
    return std::string(bytes.begin(), bytes.end());
  }

  storage::testing::TempDir dir_;
  fs::path folder_;
  // Collects warnings logged during the test. Later checks expect exactly one event for a failed
  // write and none when writes succeed.
  testing::CaptureWarnings warnings_;
};

// Every optional field is set, so a round trip covers every key. The same stats are used by the
// encode, freshness and ProjectSummary tests.
shelf::Stats sample_stats() {
  shelf::Stats s;
  s.pages = 12;
  s.done = 3;
  s.blocked = 1;
  s.target_lang = "pt-BR";
  s.editions = {shelf::EditionStats("pt-BR", 3), shelf::EditionStats("en", 0)};
  s.glossary = "pirates";
  s.bytes = 40960;
  s.cover_page = scene::EntityId::parse("01900000-0000-7000-8000-00000000abcd");
  s.webtoon = true;
  return s;
}

// The exact text encode must give for a Summary holding sample_stats: no spaces, a fixed key
// order, and stats nested last. state_modified and opened are milliseconds since the epoch.
constexpr const char* kSampleText =
    R"({"version":3,"state_modified":1767225600123,"opened":1767225601000,"stats":)"
    R"({"pages":12,"done":3,"blocked":1,"target_lang":"pt-BR",)"
    R"("editions":[{"lang":"pt-BR","done":3},{"lang":"en","done":0}],"glossary":"pirates",)"
    R"("bytes":40960,"cover_page":"01900000-0000-7000-8000-00000000abcd","webtoon":true}})";

TEST_F(ShelfTest, SummaryIsCompactJsonInItsKeyOrder) {
  shelf::Summary summary;
  summary.version = 3;
  summary.state_modified = 1767225600123;
  summary.opened = 1767225601000;
  summary.stats = sample_stats();
  EXPECT_EQ(shelf::encode(summary), std::string(kSampleText));
  // Parsing the encoded text gives back an equal summary, so encode and parse agree on every key.
  EXPECT_EQ(shelf::parse(kSampleText), summary);

  // Absent values are written as null; the empty summary is all zeros.
  summary.stats->glossary.reset();
  summary.stats->cover_page.reset();
  summary.stats->editions.clear();
  const std::string bare =
      R"({"version":3,"state_modified":1767225600123,"opened":1767225601000,"stats":)"
      R"({"pages":12,"done":3,"blocked":1,"target_lang":"pt-BR","editions":[],"glossary":null,)"
      R"("bytes":40960,"cover_page":null,"webtoon":true}})";
  EXPECT_EQ(shelf::encode(summary), bare);
  EXPECT_EQ(shelf::parse(bare), summary);
  // A default Summary encodes with zeros and null stats. mark_opened writes this same shape, with
  // only opened filled, when no summary exists yet.
  EXPECT_EQ(shelf::encode(shelf::Summary()),
            std::string(R"({"version":0,"state_modified":0,"opened":0,"stats":null})"));

  // A text that is not UTF-8 cannot be written.
  summary.stats->target_lang = "\xff";
  // The byte 0xff is not UTF-8, so encode returns an error instead of text.
  EXPECT_EQ(shelf::encode(summary).error().display(), "failed to encode the summary");
}

TEST_F(ShelfTest, OptionalKeysMayBeLeftOutAndUnknownOnesAreIgnored) {
  shelf::Summary minimal;
  minimal.version = 2;
  minimal.state_modified = 5;
  // Whitespace around the object is accepted. A missing opened reads as 0, and a missing stats
  // reads as none.
  EXPECT_EQ(shelf::parse(R"( {"version":2,"state_modified":5} )"), minimal);
  // Null stats equals absent stats. Unknown keys are skipped whatever their value, nested arrays
  // and objects included.
  EXPECT_EQ(shelf::parse(R"({"version":2,"state_modified":5,"stats":null,"extra":[1,{}]})"),
            minimal);

  // A stats object without editions, glossary, cover or webtoon flag.
  auto read = shelf::parse(
      R"({"state_modified":5,"version":3,"opened":7,"stats":{"pages":1,"done":1,"blocked":0,)"
      R"("target_lang":"en","bytes":9,"new":true},"later":"x"})");
  // Keys may come in any order. Stats fields left out take their defaults: no editions, webtoon
  // false, and no glossary or cover page.
  ASSERT_TRUE(read.stats.has_value());
  EXPECT_EQ(read.opened, 7u);
  EXPECT_TRUE(read.stats->editions.empty());
  EXPECT_FALSE(read.stats->webtoon);
  EXPECT_FALSE(read.stats->glossary.has_value());
  EXPECT_FALSE(read.stats->cover_page.has_value());
}

// parse reports no error. Every rejected text becomes a default Summary, so a damaged cache reads
// the same as no cache.
TEST_F(ShelfTest, ADamagedSummaryReadsAsEmpty) {
  const std::string stats_ok = R"({"pages":1,"done":1,"blocked":0,"target_lang":"en","bytes":9})";
  // Each case breaks one rule, such as a missing required key, a duplicate key, trailing text, a
  // wrong type, a value past 32 bits, a null where a number is needed, an edition without done, a
  // cover page that is not an id, a byte-order mark, or nesting 100 deep.
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      R"({"version":3})",                      // no state_modified
      R"({"state_modified":5})",               // no version
      R"({"version":3,"state_modified":5}x)",  // text after the object
      R"({"version":3,"state_modified":5}{})",
      R"({"version":3,"version":3,"state_modified":5})",  // a key twice
      R"({"version":3.0,"state_modified":5})",            // not an unsigned integer
      R"({"version":-3,"state_modified":5})",
      R"({"version":4294967296,"state_modified":5})",  // past 32 bits
      R"({"version":"3","state_modified":5})",
      R"({"version":3,"state_modified":5,"opened":null})",
      R"({"version":3,"state_modified":5,"stats":[]})",
      R"({"version":3,"state_modified":5,"stats":{"pages":1}})",
      R"({"version":3,"state_modified":5,"stats":{"pages":1,"done":1,"blocked":0,"bytes":9}})",
      R"({"version":3,"state_modified":5,"stats":{"pages":1,"pages":1,"done":1,"blocked":0,)"
      R"("target_lang":"en","bytes":9}})",
      R"({"version":3,"state_modified":5,"stats":{"pages":1,"done":1,"blocked":0,)"
      R"("target_lang":"en","bytes":9,"editions":null}})",
      R"({"version":3,"state_modified":5,"stats":{"pages":1,"done":1,"blocked":0,)"
      R"("target_lang":"en","bytes":9,"editions":[{"lang":"en"}]}})",
      R"({"version":3,"state_modified":5,"stats":{"pages":1,"done":1,"blocked":0,)"
      R"("target_lang":"en","bytes":9,"editions":[{"lang":"en","done":1,"lang":"fr"}]}})",
      R"({"version":3,"state_modified":5,"stats":{"pages":1,"done":1,"blocked":0,)"
      R"("target_lang":"en","bytes":9,"cover_page":"page one"}})",
      R"({"version":3,"state_modified":5,"stats":{"pages":1,"done":1,"blocked":0,)"
      R"("target_lang":"en","bytes":9,"webtoon":1}})",
      "\xEF\xBB\xBF"
      R"({"version":3,"state_modified":5})",  // a byte-order mark
      std::string(R"({"version":3,"state_modified":5,"x":)") + std::string(100, '[') +
          std::string(100, ']') + "}",
  };
  for (const auto& text : cases)
    EXPECT_EQ(shelf::parse(text), shelf::Summary()) << text;
  // Control case: the same frame with a complete stats object parses to version 3. This shows the
  // cases above fail for their own reason.
  EXPECT_EQ(shelf::parse(R"({"version":3,"state_modified":5,"stats":)" + stats_ok + "}").version,
            3u);

  // From the folder: missing, damaged, a folder in its place, and a file too large to be ours.
  EXPECT_EQ(shelf::read(folder_), shelf::Summary());
  // An object cut off after a comma.
  summary_text(R"({"version":3,"state_modified":5,)");
  EXPECT_EQ(shelf::read(folder_), shelf::Summary());
  // 2 << 20 is 2 MiB of trailing spaces. Trailing whitespace alone is accepted by parse, so the
  // default result here comes from the file's size.
  summary_text(R"({"version":3,"state_modified":5})" + std::string(2 << 20, ' '));
  EXPECT_EQ(shelf::read(folder_), shelf::Summary());
  // The same object without padding reads back, so read parses the file once it is small enough.
  summary_text(R"({"version":3,"state_modified":5})");
  EXPECT_EQ(shelf::read(folder_).version, 3u);
  fs::remove(folder_ / "summary.json");
  // A directory named summary.json also reads as no summary.
  fs::create_directory(folder_ / "summary.json");
  EXPECT_EQ(shelf::read(folder_), shelf::Summary());
}

TEST_F(ShelfTest, StateTimeIsTheLaterStateFileInMilliseconds) {
  // With no state files the state time is 0.
  EXPECT_EQ(shelf::state_modified(folder_), 0u);
  state_file("state-b.tvn", 1767225600, 123'999'999);
  // 1767225600 s plus 123'999'999 ns gives 1767225600123 ms. The remaining 999'999 ns are dropped,
  // not rounded up.
  EXPECT_EQ(shelf::state_modified(folder_), 1767225600123u);
  state_file("state-a.tvn", 1767225500, 0);
  // An older state-a does not lower the result. The later of the two files counts.
  EXPECT_EQ(shelf::state_modified(folder_), 1767225600123u);
  state_file("state-a.tvn", 1767225700, 5'000'000);
  // 5'000'000 ns is 5 ms, so state-a now wins with 1767225700005.
  EXPECT_EQ(shelf::state_modified(folder_), 1767225700005u);
  // Before the epoch counts as none.
  state_file("state-a.tvn", -10, 0);
  state_file("state-b.tvn", -20, 0);
  // With both files before the epoch the result is 0, the same as having no state files.
  EXPECT_EQ(shelf::state_modified(folder_), 0u);

  // created gives a nonzero time for an existing folder and 0 for a missing path.
  EXPECT_GT(shelf::created(folder_), 0u);
  EXPECT_EQ(shelf::created(dir_ / "nothing"), 0u);
}

TEST_F(ShelfTest, StatsAreFreshUntilAStateFileIsWritten) {
  state_file("state-a.tvn", 1767225600, 0);
  // A state file exists but there is no summary yet, so nothing is fresh.
  EXPECT_EQ(shelf::fresh(folder_), std::nullopt);

  // save stamps the summary with version 3 and the current state time: 1767225600 s becomes
  // 1767225600000 ms.
  shelf::save(folder_, sample_stats());
  EXPECT_EQ(shelf::fresh(folder_), sample_stats());
  const auto stored = shelf::read(folder_);
  EXPECT_EQ(stored.version, 3u);
  EXPECT_EQ(stored.state_modified, 1767225600000u);
  // The temporary file used for the write is gone after save.
  EXPECT_FALSE(fs::exists(folder_ / "summary.tmp"));

  // A save of the other slot makes them stale.
  state_file("state-b.tvn", 1767225600, 1'000'000);
  // state-b is only 1 ms later than the recorded time, and at millisecond resolution that is
  // enough to make the stats stale.
  EXPECT_EQ(shelf::fresh(folder_), std::nullopt);
  shelf::save(folder_, sample_stats());
  EXPECT_EQ(shelf::fresh(folder_), sample_stats());

  // An older format is stale whatever its times say.
  auto old = shelf::read(folder_);
  old.version = 2;
  // write stores the summary exactly as given, unlike save, so an old version can be planted here.
  shelf::write(folder_, old);
  EXPECT_EQ(shelf::fresh(folder_), std::nullopt);

  // Fresh without statistics gives none.
  old.version = 3;
  old.stats.reset();
  shelf::write(folder_, old);
  // Version and times match but stats is empty, and fresh gives none rather than empty stats.
  EXPECT_EQ(shelf::fresh(folder_), std::nullopt);
}

TEST_F(ShelfTest, TheOpeningStampSurvivesSavesAndSortsWithChanges) {
  // Stamped without a summary: version 0, so still stale.
  shelf::mark_opened(folder_);
  const auto stamped = shelf::read(folder_);
  // The version stays 0, which fresh never accepts, so the stamp alone cannot make stats look
  // fresh.
  EXPECT_EQ(stamped.version, 0u);
  EXPECT_EQ(stamped.state_modified, 0u);
  EXPECT_FALSE(stamped.stats.has_value());
  // opened is the wall-clock time in milliseconds, so it is later than the fixed test instant.
  EXPECT_GT(stamped.opened, 1767225600000u);
  EXPECT_EQ(summary_file(), R"({"version":0,"state_modified":0,"opened":)" +
                                std::to_string(stamped.opened) + R"(,"stats":null})");

  state_file("state-a.tvn", 1767225600, 0);
  // save keeps the stamp already in the file instead of clearing it.
  shelf::save(folder_, sample_stats());
  EXPECT_EQ(shelf::read(folder_).opened, stamped.opened);
  // While no state file is newer than the stamp, last_used is the stamp itself.
  EXPECT_EQ(shelf::last_used(folder_), stamped.opened);

  // Changed after it was opened (by processing, say): it sorts by the change.
  state_file("state-b.tvn", static_cast<time_t>(stamped.opened / 1000 + 60), 0);
  EXPECT_EQ(shelf::last_used(folder_), (stamped.opened / 1000 + 60) * 1000);

  // Stamping keeps the rest as it was read.
  auto before = shelf::read(folder_);
  shelf::mark_opened(folder_);
  auto after = shelf::read(folder_);
  EXPECT_GE(after.opened, before.opened);
  // With opened set back, equality shows mark_opened changed nothing else it read.
  after.opened = before.opened;
  EXPECT_EQ(after, before);
}

TEST_F(ShelfTest, WritesReplaceTheTargetOrReportWhereTheyFailed) {
  const auto bytes = bytes_of("hello");
  // The bytes go to a sibling file whose extension is replaced by .tmp, and that file is then
  // renamed over the target.
  ASSERT_TRUE(shelf::write_atomic(folder_ / "summary.json", bytes).has_value());
  EXPECT_EQ(read_file(folder_ / "summary.json"), bytes);
  EXPECT_FALSE(fs::exists(folder_ / "summary.tmp"));

  auto no_folder = shelf::write_atomic(dir_ / "gone" / "summary.json", bytes);
  ASSERT_FALSE(no_folder.has_value());
  // If the temporary cannot be created, the first error in the chain names the .tmp path, not the
  // target.
  EXPECT_EQ(no_folder.error().chain().front(),
            "failed to write " + (dir_ / "gone" / "summary.tmp").string());

  // A folder in the target's place cannot be renamed over.
  fs::create_directories(folder_ / "cover-x.webp" / "inside");
  // A non-empty directory in the target's place makes the final rename fail. The error then names
  // the target.
  auto blocked = shelf::write_atomic(folder_ / "cover-x.webp", bytes);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().chain().front(),
            "failed to write " + (folder_ / "cover-x.webp").string());
  // After a failed rename the temporary stays behind with the full content, here cover-x.tmp.
  EXPECT_EQ(read_file(folder_ / "cover-x.tmp"), bytes);

  // The summary's own writer only logs, and leaves the old file.
  fs::remove(folder_ / "summary.json");
  fs::create_directories(folder_ / "summary.json" / "inside");
  // write returns nothing. Its failure shows only as one logged warning that carries the folder
  // and the error chain.
  shelf::write(folder_, shelf::Summary());
  const auto events = warnings_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "could not save a project summary");
  EXPECT_EQ(events[0].dir, folder_.string());
  // rfind with position 0 tests that the error begins with this prefix.
  EXPECT_EQ(events[0].error.rfind("failed to write " + (folder_ / "summary.json").string(), 0), 0u);
}

TEST_F(ShelfTest, LinksInTheCacheFilesPlaceChangeNothingOutsideTheFolder) {
  const fs::path outside = dir_ / "outside";
  std::ofstream(outside) << "the user's own file";
  // summary.tmp starts as a symlink to a file outside the folder, and the write must not go
  // through it.
  fs::create_symlink(outside, folder_ / "summary.tmp");
  shelf::mark_opened(folder_);
  // create_hard_link throws if summary.tmp still exists, so this line also checks that the first
  // mark_opened did not leave the link in place.
  fs::create_hard_link(outside, folder_ / "summary.tmp");
  shelf::mark_opened(folder_);
  EXPECT_EQ(read_file(outside), bytes_of("the user's own file"));
  EXPECT_GT(shelf::read(folder_).opened, 0u);
  EXPECT_TRUE(warnings_.events().empty());

  // A pipe in the summary's place reads as no summary, at once.
  fs::remove(folder_ / "summary.json");
  // Opening a FIFO for reading normally blocks until a writer appears. read must return the
  // default summary without waiting.
  ASSERT_EQ(::mkfifo((folder_ / "summary.json").c_str(), 0600), 0);
  EXPECT_EQ(shelf::read(folder_), shelf::Summary());
}

TEST_F(ShelfTest, SaveCoverLeavesExactlyOneCover) {
  const auto p = *scene::EntityId::parse("01900000-0000-7000-8000-0000000000aa");
  const auto q = *scene::EntityId::parse("01900000-0000-7000-8000-0000000000bb");
  // The cover file name is "cover-", then the page id text, then ".webp".
  EXPECT_EQ(shelf::cover_name(p), "cover-01900000-0000-7000-8000-0000000000aa.webp");
  EXPECT_FALSE(shelf::cover(folder_, p).has_value());

  // Besides q's cover, these files test which names count as old covers. cover.webp has no dash
  // after "cover", cover-q.png has another extension, and cover-folder.webp is a directory.
  shelf::save_cover(folder_, q, bytes_of("Q"));
  std::ofstream(folder_ / "cover.webp") << "keep";
  std::ofstream(folder_ / "cover-q.png") << "keep";
  std::ofstream(folder_ / "cover-old.webp") << "an older cover";
  fs::create_directory(folder_ / "cover-folder.webp");

  // Saving p's cover removes q's cover and cover-old.webp. The comparison below shows the three
  // unmatched entries are kept.
  shelf::save_cover(folder_, p, bytes_of("P"));
  EXPECT_EQ(shelf::cover(folder_, p), bytes_of("P"));
  EXPECT_FALSE(shelf::cover(folder_, q).has_value());
  std::vector<std::string> covers;
  for (const auto& e : fs::directory_iterator(folder_))
    if (e.is_regular_file() && e.path().extension() == ".webp")
      covers.push_back(e.path().filename().string());
  std::sort(covers.begin(), covers.end());
  EXPECT_EQ(covers, (std::vector<std::string>{shelf::cover_name(p), "cover.webp"}));
  EXPECT_TRUE(fs::exists(folder_ / "cover-q.png"));
  EXPECT_TRUE(fs::is_directory(folder_ / "cover-folder.webp"));
  // The temporary for a cover is the same name with .tmp and is gone after the save.
  EXPECT_FALSE(fs::exists(folder_ / ("cover-" + p.to_string() + ".tmp")));

  // Saving the same page again replaces its image.
  shelf::save_cover(folder_, p, bytes_of("P2"));
  EXPECT_EQ(shelf::cover(folder_, p), bytes_of("P2"));
  EXPECT_TRUE(warnings_.events().empty());

  // A missing folder does not throw. It logs exactly one warning.
  shelf::save_cover(dir_ / "gone", p, bytes_of("P"));
  ASSERT_EQ(warnings_.events().size(), 1u);
  EXPECT_EQ(warnings_.events()[0].message, "could not save a cover");
}

TEST_F(ShelfTest, FolderSizeCountsRegularFilesAndFollowsNoLinks) {
  std::ofstream(folder_ / "state-a.tvn") << std::string(100, 'a');
  fs::create_directories(folder_ / "blobs" / "ab");
  std::ofstream(folder_ / "blobs" / "ab" / "cd") << std::string(23, 'b');
  fs::create_directory(dir_ / "elsewhere");
  std::ofstream(dir_ / "elsewhere" / "big") << std::string(1000, 'c');
  fs::create_directory_symlink(dir_ / "elsewhere", folder_ / "link");
  fs::create_symlink(dir_ / "elsewhere" / "big", folder_ / "file-link");
  // 100 bytes in state-a.tvn plus 23 in blobs/ab/cd gives 123. The 1000-byte file reached through
  // both links is not counted.
  EXPECT_EQ(shelf::folder_bytes(folder_), 123u);
  // A missing folder counts as 0 bytes.
  EXPECT_EQ(shelf::folder_bytes(dir_ / "gone"), 0u);
}

TEST(ProjectSummaryJson, WritesEveryKeyInOrder) {
  // The arguments are name, stats, then the opened and created times in milliseconds.
  ProjectSummary entry("Vol 1", sample_stats(), 1767225601000, 1767225600000);
  // ordered_json keeps insertion order, so this checks the key order written. It differs from the
  // summary file: bytes comes before target_lang, and the cover page does not appear.
  EXPECT_EQ(nlohmann::ordered_json(entry).dump(),
            R"({"name":"Vol 1","pages":12,"done":3,"blocked":1,"bytes":40960,)"
            R"("target_lang":"pt-BR","glossary":"pirates",)"
            R"("editions":[{"lang":"pt-BR","done":3},{"lang":"en","done":0}],)"
            R"("opened":1767225601000,"created":1767225600000,"webtoon":true})");
  // Without glossary and editions, the keys stay in place as null and an empty array.
  entry.glossary.reset();
  entry.editions.clear();
  EXPECT_EQ(nlohmann::ordered_json(entry).dump(),
            R"({"name":"Vol 1","pages":12,"done":3,"blocked":1,"bytes":40960,)"
            R"("target_lang":"pt-BR","glossary":null,"editions":[],)"
            R"("opened":1767225601000,"created":1767225600000,"webtoon":true})");
}

}  // namespace
}  // namespace tovana::app
