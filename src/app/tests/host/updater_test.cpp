// The updater against an update host on loopback, with packages signed here by minisign.
#include "app/host/updater.hpp"
#include "app/host/update_package.hpp"
#include "app/tests/channels.hpp"
#include "cloud/testing/stand_in.hpp"
#include "runtime/thread_pool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tovana::app {
namespace {

namespace fs = std::filesystem;
using cloud::testing::Reply;
using cloud::testing::StandIn;
using nlohmann::ordered_json;

// Returns the whole file as raw bytes, with no newline translation.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders first, so nested paths such as new/share/tovana/notes.txt can be
// written into a fresh root.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Fails the current test, naming the command, when the shell reports a non-zero status.
void run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Encodes the file with base64, with -w0 so the encoding is not wrapped into lines. The result is
// written beside the file as <name>.b64 and read back.
std::string base64_of(const fs::path& p) {
  const fs::path out = p.string() + ".b64";
  std::system(("base64 -w0 '" + p.string() + "' > '" + out.string() + "'").c_str());
  return read(out);
}

// Names of everything directly in `folder`.
std::set<std::string> listing(const fs::path& folder) {
  // Sorted names only, so tests compare the whole set regardless of directory order.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    names.insert(e.path().filename().string());
  return names;
}

// The two minisign signature kinds: kLegacy signs with the -l option, and kPrehashed uses
// minisign's default.
enum class Form { kLegacy, kPrehashed };

// Each test gets its own root holding an installed 1.0.21 tree and a 1.0.22 package. The update
// host answers on loopback, and the package is signed with one of two key pairs that the whole
// suite shares.
class UpdaterTest : public ::testing::Test {
 public:
  // Generates key pairs "a" and "b" once per suite, without a password (-W). The folder is keyed
  // by process id so parallel runs do not share keys.
  static void SetUpTestSuite() {
    keys_ = fs::temp_directory_path() / ("tovana-updater-keys-" + std::to_string(::getpid()));
    fs::create_directories(keys_);
    for (const char* name : {"a", "b"}) {
      run("minisign -G -W -q -p '" + (keys_ / name).string() + ".pub' -s '" +
          (keys_ / name).string() + ".key' > /dev/null");
    }
  }
  static void TearDownTestSuite() { fs::remove_all(keys_); }

  // The root is named by process id and test name. Wiping it first matters because looping tests
  // call SetUp again, and each pass must start from a clean tree and a freshly packed package.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tovana-updater-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // The installed tree, 1.0.21.
    write(tree() / "bin/tovana", "old program");
    // Exists only in 1.0.21, so a successful install must remove it rather than overlay the new
    // files.
    write(tree() / "only-in-1.0.21.txt", "old");
    // The new tree, packed as the update.
    write(root_ / "new/bin/tovana", "new program");
    write(root_ / "new/share/tovana/notes.txt", "release notes");
    // Marked executable so the install test can check that the mode survives unpacking.
    fs::permissions(root_ / "new/bin/tovana", fs::perms(0755));
    // Packing with -C new . stores entries relative to the new tree, so they unpack straight into
    // the install folder.
    run("tar -czf '" + package().string() + "' -C '" + (root_ / "new").string() + "' .");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path tree() const { return root_ / "install/tovana"; }
  fs::path package() const { return root_ / "tovana-1.0.22.tar.gz"; }
  fs::path signature() const { return root_ / "tovana-1.0.22.tar.gz.minisig"; }

  // Signs the current package bytes with the trusted comment "tovana 1.0.22", which
  // edit_trusted_comment later rewrites. A different key name signs with key "b", which the
  // updater does not trust.
  void sign(Form form, const char* key = "a") {
    run("minisign -S -q -s '" + (keys_ / key).string() + ".key' -m '" + package().string() +
        "' -x '" + signature().string() + "' -t 'tovana 1.0.22'" +
        (form == Form::kLegacy ? " -l" : ""));
  }

  // Serves the manifest of `version` and the package as it is now.
  void serve(const std::string& version, bool chunked = false) {
    // The manifest embeds the base64 of the .minisig file. The package bytes are read at this
    // call, so any tampering must happen before serve.
    ordered_json manifest = {{"version", version},
                             {"notes", "Faster lettering."},
                             {"url", host_.url() + "/tovana-1.0.22.tar.gz"},
                             {"signature", base64_of(signature())}};
    host_.answer("GET", "/latest.json", {Reply::json(manifest.dump())});
    Reply bytes = Reply::bytes(read(package()), "application/gzip");
    // With chunked set, the body is sent in chunks, and the Started event then carries no length.
    bytes.chunked = chunked;
    host_.answer("GET", "/tovana-1.0.22.tar.gz", {bytes});
  }

  // With no argument the updater trusts key "a". An explicit string, even an empty one, is used as
  // the key text as given.
  std::shared_ptr<Updater> updater(std::optional<std::string> pubkey = std::nullopt) {
    UpdaterSettings settings;
    settings.endpoint = host_.url() + "/latest.json";
    settings.pubkey = pubkey ? *pubkey : base64_of(keys_ / "a.pub");
    // Fixed at 1.0.21, the installed tree's version, so a manifest offering 1.0.22 counts as
    // newer.
    settings.current_version = "1.0.21";
    settings.tree = tree();
    settings.loopback = true;
    settings.user_agent = "Tovana/1.0.21";
    auto made = Updater::create(settings);
    EXPECT_TRUE(made);
    return *made;
  }

  // The installed tree is still 1.0.21, and nothing was left beside it.
  void expect_untouched() {
    EXPECT_EQ(read(tree() / "bin/tovana"), "old program");
    EXPECT_TRUE(fs::exists(tree() / "only-in-1.0.21.txt"));
    // Only "tovana" may remain in install/, so no staging, backup or download file is left beside
    // the tree.
    EXPECT_EQ(listing(tree().parent_path()), std::set<std::string>{"tovana"});
  }

  // Shared by every test in the suite and removed in TearDownTestSuite.
  static inline fs::path keys_;
  fs::path root_;
  StandIn host_;
};

TEST_F(UpdaterTest, ValidPackageInEitherFormInstallsAndAsksForARestart) {
  for (Form form : {Form::kLegacy, Form::kPrehashed}) {
    SCOPED_TRACE(form == Form::kLegacy ? "legacy" : "prehashed");
    // Rebuilds the root for each form, so the second pass does not see the tree already updated by
    // the first.
    SetUp();
    sign(form);
    serve("1.0.22");
    auto u = updater();
    auto offer = u->check();
    ASSERT_TRUE(offer) << offer.error().display();
    ASSERT_TRUE(offer->has_value());
    EXPECT_EQ((*offer)->version, "1.0.22");
    EXPECT_EQ((*offer)->current_version, "1.0.21");
    EXPECT_EQ((*offer)->notes, "Faster lettering.");

    std::vector<DownloadEvent> events;
    // The offer's rid names the update that check returned. The callback collects every download
    // event in order.
    auto installed = u->download_and_install((*offer)->rid,
                                             [&](const DownloadEvent& e) { events.push_back(e); });
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_TRUE(u->restart_pending());

    EXPECT_EQ(read(tree() / "bin/tovana"), "new program");
    EXPECT_EQ(read(tree() / "share/tovana/notes.txt"), "release notes");
    EXPECT_FALSE(fs::exists(tree() / "only-in-1.0.21.txt"));
    // Checks the owner execute bit set at packing time.
    EXPECT_NE(fs::status(tree() / "bin/tovana").permissions() & fs::perms::owner_exec,
              fs::perms::none);
    EXPECT_EQ(listing(tree().parent_path()), std::set<std::string>{"tovana"});

    // Started with the length, pieces adding up to it, then Finished.
    const auto size = fs::file_size(package());
    // At least Started, one progress piece and Finished.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(ordered_json(events.front()),
              (ordered_json{{"event", "Started"}, {"data", {{"contentLength", size}}}}));
    std::uintmax_t received = 0;
    // Everything between the first and last event must be DownloadProgress; std::get throws on any
    // other kind. For example, pieces of 4096 and 1000 bytes must add up to the package size
    // reported in Started.
    for (std::size_t i = 1; i + 1 < events.size(); ++i)
      received += std::get<DownloadProgress>(events[i]).chunk_length;
    EXPECT_EQ(received, size);
    EXPECT_EQ(ordered_json(events.back()), (ordered_json{{"event", "Finished"}}));
    // The offer is spent.
    EXPECT_FALSE(u->download_and_install((*offer)->rid, [](const DownloadEvent&) {}));
  }
}

// Serving chunked drops Content-Length, so contentLength is null in Started while the install
// still succeeds.
TEST_F(UpdaterTest, WithoutContentLengthTheEventsHaveNoTotal) {
  sign(Form::kPrehashed);
  serve("1.0.22", /*chunked=*/true);
  auto u = updater();
  auto offer = u->check();
  ASSERT_TRUE(offer && offer->has_value());
  std::vector<DownloadEvent> events;
  auto installed =
      u->download_and_install((*offer)->rid, [&](const DownloadEvent& e) { events.push_back(e); });
  ASSERT_TRUE(installed) << installed.error().display();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(ordered_json(events.front()),
            (ordered_json{{"event", "Started"}, {"data", {{"contentLength", nullptr}}}}));
  EXPECT_EQ(read(tree() / "bin/tovana"), "new program");
}

TEST_F(UpdaterTest, TamperedOrForeignPackagesAreRefusedWithNothingInstalled) {
  struct Case {
    const char* name;
    Form form;
    const char* key;
    std::function<void(UpdaterTest&)> tamper;
    const char* error;
  };
  auto flip_byte = [](UpdaterTest& t) {
    std::string bytes = read(t.package());
    // Flips the lowest bit of the middle byte, so the package length stays the same but its
    // contents differ from what was signed.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    write(t.package(), bytes);
  };
  auto edit_trusted_comment = [](UpdaterTest& t) {
    std::string text = read(t.signature());
    const auto at = text.find("tovana 1.0.22");
    ASSERT_NE(at, std::string::npos);
    // 13 is the length of "tovana 1.0.22". The replacement has the same length, so only the
    // comment text changes.
    text.replace(at, 13, "tovana 9.9.99");
    write(t.signature(), text);
  };
  const std::vector<Case> cases = {
      {"flipped byte, legacy", Form::kLegacy, "a", flip_byte,
       "the update is refused: the update's signature does not match its contents"},
      {"flipped byte, prehashed", Form::kPrehashed, "a", flip_byte,
       "the update is refused: the update's signature does not match its contents"},
      {"another key", Form::kPrehashed, "b", nullptr,
       "the update is refused: the update is signed with another key"},
      {"tampered trusted comment", Form::kPrehashed, "a", edit_trusted_comment,
       "the update is refused: the update's trusted comment does not match its signature"},
      {"tampered trusted comment, legacy", Form::kLegacy, "a", edit_trusted_comment,
       "the update is refused: the update's trusted comment does not match its signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    sign(c.form, c.key);
    // Runs after signing and before serve, so the tampered bytes are what the host sends.
    if (c.tamper) c.tamper(*this);
    serve("1.0.22");
    auto u = updater();
    auto offer = u->check();
    ASSERT_TRUE(offer && offer->has_value());
    auto installed = u->download_and_install((*offer)->rid, [](const DownloadEvent&) {});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().display(), c.error);
    EXPECT_FALSE(u->restart_pending());
    // A refused package must leave neither a restart request nor any file beside or inside the
    // tree.
    expect_untouched();
  }
}

TEST_F(UpdaterTest, AFailedDownloadLeavesNothingBehind) {
  sign(Form::kPrehashed);
  serve("1.0.22");
  // Answers the package route with 404 in place of the bytes that serve registered, while the
  // manifest still offers 1.0.22.
  host_.answer("GET", "/tovana-1.0.22.tar.gz", {Reply::status_only(404)});
  auto u = updater();
  auto offer = u->check();
  ASSERT_TRUE(offer && offer->has_value());
  auto installed = u->download_and_install((*offer)->rid, [](const DownloadEvent&) {});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().display(),
            "could not download the update: the update host answered HTTP 404");
  expect_untouched();
}

TEST_F(UpdaterTest, OneInstallAtATime) {
  sign(Form::kPrehashed);
  serve("1.0.22");
  auto u = updater();
  auto offer = u->check();
  ASSERT_TRUE(offer && offer->has_value());
  std::optional<std::string> second;
  auto installed = u->download_and_install((*offer)->rid, [&](const DownloadEvent& e) {
    // Acts only on Started, so the nested attempt happens while the first install is under way.
    if (!std::holds_alternative<DownloadStarted>(e)) return;
    // Uses the same rid while the first install runs; it must be refused, and the outer install
    // still completes.
    auto again = u->download_and_install((*offer)->rid, [](const DownloadEvent&) {});
    second = again ? "installed" : again.error().display();
  });
  ASSERT_TRUE(installed) << installed.error().display();
  EXPECT_EQ(second, "an update is already being installed");
  EXPECT_EQ(read(tree() / "bin/tovana"), "new program");
}

TEST_F(UpdaterTest, AVersionNotNewerIsNoUpdate) {
  sign(Form::kPrehashed);
  // Equal, older, a pre-release of the current version, and the current version with build
  // metadata: none of these is newer than 1.0.21.
  for (const char* version : {"1.0.21", "1.0.20", "1.0.21-rc.1", "0.9.99", "1.0.21+rebuilt"}) {
    SCOPED_TRACE(version);
    serve(version);
    auto offer = updater()->check();
    ASSERT_TRUE(offer) << offer.error().display();
    // Not newer is a successful check with no offer, not an error.
    EXPECT_FALSE(offer->has_value());
  }
  // No offer means the package is never fetched.
  EXPECT_TRUE(host_.requests("GET", "/tovana-1.0.22.tar.gz").empty());
  expect_untouched();
}

TEST_F(UpdaterTest, FailsClosedWithoutAUsableKey) {
  sign(Form::kPrehashed);
  serve("1.0.22");
  // Base64 text cut from the package's encoding, so it is readable text but not a key.
  const std::string not_a_key = base64_of(package()).substr(0, 152);
  struct Case {
    std::string pubkey;
    const char* error;
  };
  for (const Case& c :
       {Case{"", "updates are off: no update key is configured"},
        Case{not_a_key, "updates are off: the update key is not a minisign public key"}}) {
    SCOPED_TRACE(c.error);
    auto u = updater(c.pubkey);
    auto offer = u->check();
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error().display(), c.error);
    // Uses rid 1 without any offer; the key error comes before any lookup of the offer.
    auto installed = u->download_and_install(1, [](const DownloadEvent&) {});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().display(), c.error);
  }
  // Neither call reaches the host at all.
  EXPECT_TRUE(host_.requests().empty());
  expect_untouched();
}

TEST_F(UpdaterTest, AnUnreadableManifestFailsTheCheck) {
  struct Case {
    Reply reply;
    const char* error;
  };
  const std::vector<Case> cases = {
      {Reply::json("{\"version\":", 200),
       "the update manifest is not readable: it is not a JSON object"},
      {Reply::json(R"({"version":"1.0.22","signature":"x"})"),
       "the update manifest is not readable: `url` is not a string"},
      {Reply::json(R"({"version":"next","url":"u","signature":"x"})"),
       "the update manifest is not readable: invalid version \"next\""},
      {Reply::status_only(404),
       "could not fetch the update manifest: the update host answered HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case replaces the manifest answer before a fresh updater checks.
    host_.answer("GET", "/latest.json", {c.reply});
    auto offer = updater()->check();
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error().display(), c.error);
  }
}

// Packages whose signature holds but whose entries would reach outside the tree, or are not plain
// files and folders: refused, and nothing is written anywhere.
TEST_F(UpdaterTest, PackagesThatLeaveTheTreeAreRefused) {
  struct Case {
    const char* name;
    // A Python statement that adds the hostile entry to the tarfile `t`.
    const char* python;  // adds the hostile entry to the tarfile `t`
    const char* error;
  };
  const std::vector<Case> cases = {
      {"dot-dot", "i=tarfile.TarInfo('../escaped.txt'); i.size=1; t.addfile(i, io.BytesIO(b'x'))",
       "the update package is refused: path ../escaped.txt leaves the tree"},
      {"absolute",
       "i=tarfile.TarInfo('/tmp/escaped.txt'); i.size=1; t.addfile(i, io.BytesIO(b'x'))",
       "the update package is refused: absolute path /tmp/escaped.txt"},
      {"symlink",
       "i=tarfile.TarInfo('bin/link'); i.type=tarfile.SYMTYPE; i.linkname='/etc'; t.addfile(i)",
       "the update package is refused: bin/link is neither a file nor a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Builds a gzip tar with the real bin folder plus the case's entry.
    const std::string script =
        "import io, tarfile\n"
        "t = tarfile.open('" +
        package().string() +
        "', 'w:gz')\n"
        "t.add('" +
        (root_ / "new/bin").string() + "', arcname='bin')\n" + c.python + "\nt.close()\n";
    write(root_ / "make.py", script);
    run("python3 '" + (root_ / "make.py").string() + "'");
    // Calls install_package directly on an unsigned package, so only the entry checks decide the
    // outcome.
    auto installed = install_package(package(), tree());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().display(), c.error);
    expect_untouched();
    // "../escaped.txt" from install/tovana would land in install/, so that path must not exist.
    EXPECT_FALSE(fs::exists(root_ / "install/escaped.txt"));
  }
}

// A Responder that turns whichever answer arrives into one string: a JSON dump, "error: " plus the
// message, or "bytes: " plus the count. The promise can be set only once.
class Answer final : public Responder {
 public:
  void resolve(const ordered_json& value) override { promise_.set_value(value.dump()); }
  void reject(const std::string& error) override { promise_.set_value("error: " + error); }
  void resolve_bytes(std::vector<std::uint8_t> bytes) override {
    promise_.set_value("bytes: " + std::to_string(bytes.size()));
  }
  // Waits up to 60 seconds and fails the test if no answer has come. A promise gives out only one
  // future, so get is called once per Answer.
  std::string get() {
    auto future = promise_.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
  }

 private:
  std::promise<std::string> promise_;
};

TEST_F(UpdaterTest, HandlersAnswerTheInterfacesCalls) {
  sign(Form::kLegacy);
  serve("1.0.22");
  runtime::ThreadPoolOptions options;
  options.max_threads = 2;
  // The handlers run their work on this pool and answer through the responder from there.
  runtime::ThreadPool pool(options);
  auto u = updater();
  auto check = make_check_handler(u, pool);
  auto install = make_download_and_install_handler(u, pool);

  auto checked = std::make_shared<Answer>();
  check(Call("check", ordered_json::object(), checked));
  // The check answer serialises the offer with rid 1 and a null date.
  EXPECT_EQ(checked->get(), R"({"rid":1,"currentVersion":"1.0.21","version":"1.0.22","date":null,)"
                            R"("notes":"Faster lettering."})");

  auto channel = std::make_shared<testing::RecordingChannel>();
  // Resolves only the handle {"channel": 7}. Any other handle gives no channel.
  ChannelResolver channels = [channel](const ordered_json& handle) -> std::shared_ptr<Channel> {
    if (handle == ordered_json{{"channel", 7}}) return channel;
    return nullptr;
  };
  auto bad = std::make_shared<Answer>();
  // Handle 8 does not resolve, so the call is rejected before rid is considered.
  install(Call("download_and_install", ordered_json{{"onEvent", {{"channel", 8}}}, {"rid", 1}}, bad,
               channels));
  EXPECT_EQ(bad->get(),
            "error: download_and_install needs `onEvent`, a channel of download events");
  auto no_rid = std::make_shared<Answer>();
  install(
      Call("download_and_install", ordered_json{{"onEvent", {{"channel", 7}}}}, no_rid, channels));
  EXPECT_EQ(no_rid->get(), "error: download_and_install needs `rid`, the update's id");

  auto done = std::make_shared<Answer>();
  install(Call("download_and_install", ordered_json{{"onEvent", {{"channel", 7}}}, {"rid", 1}},
               done, channels));
  // A finished install answers null, and the events went to the resolved channel.
  EXPECT_EQ(done->get(), "null");
  const auto messages = channel->messages();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(ordered_json::parse(messages.front())["event"], "Started");
  EXPECT_EQ(messages.back(), R"({"event":"Finished"})");
  EXPECT_EQ(read(tree() / "bin/tovana"), "new program");
}

}  // namespace
}  // namespace tovana::app
