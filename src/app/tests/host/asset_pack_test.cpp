/*
 * Checks the packing of interface files into one data block with an index: each file comes back
 * byte for byte through AssetTable, identical files share one stored copy, damaged data reads as
 * absent and falls back like a missing file, and a bad set of paths is refused. It also checks the
 * inline-script hashes gathered for the content policy, that the built-in asset set matches the
 * interface folder on disk, the debug trace of each fallback miss, and that the embedding tool
 * rewrites its outputs only when their content changes.
 */
#include "app/host/asset_pack.hpp"
#include "app/host/embedded_assets.hpp"
#include "runtime/trace.hpp"
#include "storage/tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace tovana::app {
namespace {

namespace fs = std::filesystem;

// Packs at quality 5 and dereferences the result; a failure is reported with its message first.
PackedAssets pack(std::vector<AssetFile> files) {
  auto packed = pack_assets(std::move(files), /*quality=*/5);
  EXPECT_TRUE(packed) << packed.error();
  return *std::move(packed);
}

// Reads the whole file in binary mode, so the bytes come back unchanged.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(AssetPack, EveryFileExpandsToItsBytesThroughTheIndex) {
  // Enough paths that buckets hold several and some collide; bytes of every kind, an empty file.
  std::vector<AssetFile> files;
  std::map<std::string, std::string> expected;
  // Multiplying i by 7919 keeps the 800 names distinct; each file is i % 97 bytes long, so i = 0
  // is empty and the longest has 96 bytes.
  for (int i = 0; i < 800; ++i) {
    std::string path = "/_next/static/chunks/" + std::to_string(i * 7919) + ".js";
    std::string bytes;
    for (int j = 0; j < i % 97; ++j)
      bytes += static_cast<char>((i * 31 + j * j) & 0xFF);
    expected[path] = bytes;
    files.push_back({path, bytes});
  }
  files.push_back({"/empty.txt", ""});
  expected["/empty.txt"] = "";
  PackedAssets packed = pack(files);
  AssetTable table = packed.table();
  // One displacement per five files, rounded up: 801 files give (801 + 4) / 5 = 161.
  EXPECT_EQ(packed.displacements.size(), (files.size() + 4) / 5);
  for (const auto& [path, bytes] : expected) {
    EXPECT_EQ(table.lookup(path), bytes) << path;
    // Appending "x" to any stored path must miss, so the index does not answer for names it was
    // not built from.
    EXPECT_EQ(table.find(path + "x"), nullptr) << path;
  }
  EXPECT_EQ(table.lookup("/_next/static/chunks/0.jsx"), std::nullopt);
}

TEST(AssetPack, IdenticalFilesShareOneStoredCopy) {
  const std::string page(5000, 'p');
  PackedAssets packed = pack({{"/404.html", page}, {"/_not-found.html", page}, {"/icon.png", "png"}});
  AssetTable table = packed.table();
  const AssetEntry* a = table.find("/404.html");
  const AssetEntry* b = table.find("/_not-found.html");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->offset, b->offset);
  EXPECT_EQ(a->size, b->size);
  // The data block holds the shared page once plus the icon, and nothing more for the second path.
  EXPECT_EQ(packed.data.size(), a->size + table.find("/icon.png")->size);
  EXPECT_EQ(table.lookup("/404.html"), page);
  EXPECT_EQ(table.lookup("/_not-found.html"), page);
}

TEST(AssetPack, DataThatDoesNotExpandIsAbsent) {
  const std::string script(4000, 's');
  struct Case {
    const char* what;
    void (*damage)(PackedAssets&, PackedEntry&);
  };
  // The flip lands mid-way in the stored bytes, "cut short" drops two of them, and the last two
  // move the recorded expanded size by one either way so the expansion no longer matches it.
  const Case cases[] = {
      {"a byte flipped", [](PackedAssets& p, PackedEntry& e) { p.data[e.offset + e.size / 2] ^= 0x5A; }},
      {"cut short", [](PackedAssets&, PackedEntry& e) { e.size -= 2; }},
      {"more than recorded", [](PackedAssets&, PackedEntry& e) { e.expanded_size -= 1; }},
      {"less than recorded", [](PackedAssets&, PackedEntry& e) { e.expanded_size += 1; }},
  };
  for (const auto& c : cases) {
    // Packing afresh each round keeps one case's damage out of the next; only /app.js is damaged,
    // so /index.html stays readable as the fallback.
    PackedAssets packed = pack({{"/index.html", "entry"}, {"/app.js", script}});
    for (auto& e : packed.entries) {
      if (e.path == "/app.js") c.damage(packed, e);
    }
    AssetTable table = packed.table();
    EXPECT_EQ(table.lookup("/app.js"), std::nullopt) << c.what;
    // Absent, it falls back as any missing file does.
    EXPECT_EQ(serve_asset(table, "/app.js").body, "entry") << c.what;
  }
}

TEST(AssetPack, RefusesWhatIsNotASetOfPaths) {
  auto relative = pack_assets({{"index.html", "x"}});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "index.html: a path must begin with \"/\"");
  auto twice = pack_assets({{"/a", "x"}, {"/a", "y"}});
  ASSERT_FALSE(twice);
  // Each refusal names the offending path; a repeated path is refused even with different
  // contents.
  EXPECT_EQ(twice.error(), "/a: the path is given twice");
}

TEST(AssetPack, InlineScriptsAreHashedForThePolicy) {
  const std::string kX = "'sha256-LXEWQrcmsEQBYnyp+6wy9chTD7GQPMTbAiWHF5IaSIE='";
  const std::string kLet = "'sha256-xY6QKfH9PRsQnLz56nj6MBwiK5oHg+im1Jkpdp1x/Ck='";
  struct Case {
    const char* html;
    std::vector<std::string> hashes;
  };
  // Tag names match in any case, hashes come in document order, a src attribute in either quote
  // style means no hash even with a body, and neither a longer tag name nor noscript counts as a
  // script.
  const Case cases[] = {
      {"<head><script>x</script></head>", {kX}},
      {"<SCRIPT type=\"module\">let a = 1;</SCRIPT><script>x</script>", {kLet, kX}},
      {"<script src=\"/a.js\"></script><script async src='/b.js'>x</script>", {}},
      {"<script data-src=\"no\">x</script>", {kX}},  // not a src attribute
      {"<scripts>x</scripts><noscript>x</noscript>", {}},
      {"<script>x", {}},  // never closed
  };
  for (const auto& c : cases)
    EXPECT_EQ(inline_script_hashes(c.html), c.hashes) << c.html;

  // Pages only, each hash once.
  PackedAssets packed = pack({{"/index.html", "<script>x</script>"}, {"/404.html", "<script>x</script>"},
                              {"/notes.txt", "<script>let a = 1;</script>"}});
  EXPECT_EQ(packed.script_hashes, std::vector<std::string>{kX});
}

TEST(EmbeddedAssets, EveryFileOfTheInterfaceFolderIsInTheProgram) {
  AssetTable table = embedded_assets();
  std::size_t files = 0;
  // Each regular file's key is "/" plus its path relative to the folder with forward slashes, and
  // its content must match byte for byte.
  for (const auto& entry : fs::recursive_directory_iterator(TOVANA_INTERFACE_DIR)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::string path = "/" + fs::relative(entry.path(), TOVANA_INTERFACE_DIR).generic_string();
    EXPECT_EQ(table.lookup(path), read_file(entry.path())) << path;
  }
  // Equal counts mean the table holds no entry beyond the folder's files.
  EXPECT_EQ(table.entries().size(), files);
  EXPECT_FALSE(table.script_hashes().empty());
}

// Each fallback that misses says so at debug level, naming the key that comes next.
class Misses : public runtime::trace::Sink {
 public:
  void on_event(const runtime::trace::EventRecord& e) override {
    // Keeps only debug events, each written as the message followed by " name=value" for every
    // field in order.
    if (e.level != runtime::trace::Level::kDebug) return;
    std::string line(e.message);
    for (const auto& f : e.fields)
      line += " " + std::string(f.name) + "=" + f.value;
    // The mutex guards lines_ between the sink appending and lines() copying it out.
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(EmbeddedAssets, EachFallbackMissIsLoggedAtDebugLevel) {
  PackedAssets packed = pack({{"/index.html", "entry"}});
  auto misses = std::make_shared<Misses>();
  runtime::trace::set_sinks({misses}, nullptr);
  // /locales is tried as locales, locales.html, locales/index.html and then index.html, which
  // exists: three misses, then the entry page, with keys lacking the leading slash.
  AssetResponse r = serve_asset(packed.table(), "/locales");
  runtime::trace::reset_sinks();
  EXPECT_EQ(r.body, "entry");
  const std::vector<std::string> expected = {
      "asset not found, trying the next key key=locales next=locales.html",
      "asset not found, trying the next key key=locales.html next=locales/index.html",
      "asset not found, trying the next key key=locales/index.html next=index.html",
  };
  EXPECT_EQ(misses->lines(), expected);
}

// The build step leaves its outputs alone when the interface has not changed, so nothing that
// depends on them is built again.
TEST(EmbedAssets, RewritesOnlyWhatChanged) {
  storage::testing::TempDir dir;
  fs::path in = dir / "in", out = dir / "out";
  fs::create_directories(in / "chunks");
  std::ofstream(in / "index.html") << "<script>x</script>";
  std::ofstream(in / "chunks" / "a.js") << "a";
  // The tool runs as a separate program over an input and an output folder; a zero exit status
  // means success.
  const std::string run = std::string(TOVANA_EMBED_ASSETS) + " " + in.string() + " " + out.string();
  ASSERT_EQ(std::system(run.c_str()), 0);
  const char* outputs[] = {"interface_assets.bin", "interface_assets.S", "interface_assets.cpp"};
  // Output times are set an hour back, so any rewrite would show as a newer time.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  std::map<std::string, std::string> before;
  for (const char* name : outputs) {
    fs::last_write_time(out / name, old);
    before[name] = read_file(out / name);
  }

  ASSERT_EQ(std::system(run.c_str()), 0);
  for (const char* name : outputs)
    EXPECT_EQ(fs::last_write_time(out / name), old) << name;

  // "a" becomes "b", keeping the same size and place, so only the data outputs may change.
  std::ofstream(in / "chunks" / "a.js") << "b";
  ASSERT_EQ(std::system(run.c_str()), 0);
  for (const char* name : {"interface_assets.bin", "interface_assets.S"}) {
    EXPECT_NE(read_file(out / name), before[name]) << name;
  }
  // Same sizes and places: the index does not change.
  EXPECT_EQ(read_file(out / "interface_assets.cpp"), before["interface_assets.cpp"]);

  fs::remove(in / "index.html");
  EXPECT_NE(std::system(run.c_str()), 0);  // a set without its entry page is no interface
}

}  // namespace
}  // namespace tovana::app
