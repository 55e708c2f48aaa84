/*
 * Tests sign-in token storage: load, save and clear work on a secret store and on the path of an
 * older plain file, device-token. load reads the store first. Only when the store is empty does it
 * move a non-blank legacy file in, deleting the file only after the store write succeeds; save
 * writes the store and removes the legacy file. FileStore keeps the token in an owner-only file
 * inside an owner-only folder, while data_path and default_store pick locations from XDG_DATA_HOME
 * or HOME. Each TokenStoreTest works in its own temporary folder, removed afterwards.
 */
#include "cloud/token.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

namespace tovana::cloud::token {
namespace {

namespace fs = std::filesystem;

class TokenStoreTest : public ::testing::Test {
 protected:
  // A random number plus the test name keeps repeated or parallel runs from sharing a folder.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tovana-token-" + std::to_string(std::random_device{}()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    legacy_ = dir_ / "device-token";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write_legacy(std::string_view content) { std::ofstream(legacy_) << content; }

  fs::path dir_;
  fs::path legacy_;
  // An in-memory store; setting fail_get, fail_set or fail_remove makes the matching call fail
  // with that text.
  MemoryStore store_;
};

std::string text(const MaybeToken& t) {
  return t ? std::string(t->view()) : "<none>";
}

TEST_F(TokenStoreTest, NothingStoredAnywhere) {
  auto loaded = load(store_, legacy_);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  // Clearing when nothing is stored anywhere still succeeds.
  EXPECT_TRUE(clear(store_, legacy_));
}

TEST_F(TokenStoreTest, LegacyFileMovesOnceIntoTheStore) {
  write_legacy("abc123\n");
  auto loaded = load(store_, legacy_);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(text(*loaded), "abc123");
  EXPECT_EQ(text(store_.value()), "abc123");
  EXPECT_FALSE(fs::exists(legacy_));

  // The next start finds it in the store; a failing store write would show a second move.
  store_.fail_set = "should not be written again";
  auto again = load(store_, legacy_);
  ASSERT_TRUE(again);
  EXPECT_EQ(text(*again), "abc123");
}

// A legacy file holding only white space counts as no token, and it is left in place.
TEST_F(TokenStoreTest, LegacyFileOfWhiteSpaceIsNoTokenAndStays) {
  write_legacy(" \n\t");
  auto loaded = load(store_, legacy_);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  EXPECT_TRUE(fs::exists(legacy_));
}

// The legacy file is read as text: bytes that are not UTF-8 fail the load and are neither moved
// into the store nor deleted.
TEST_F(TokenStoreTest, LegacyFileThatIsNotTextStays) {
  write_legacy("tok\xFF\n");
  auto loaded = load(store_, legacy_);
  ASSERT_FALSE(loaded);
  EXPECT_FALSE(store_.value());
  EXPECT_TRUE(fs::exists(legacy_));
}

TEST_F(TokenStoreTest, FailedMoveLeavesTheLegacyFile) {
  write_legacy("abc");
  store_.fail_set = "locked";
  auto loaded = load(store_, legacy_);
  ASSERT_FALSE(loaded);
  // The store's own failure text is appended to a fixed prefix, and the legacy file survives the
  // failed move.
  EXPECT_EQ(loaded.error().message, "could not save the sign-in in the Keychain: locked");
  EXPECT_TRUE(fs::exists(legacy_));
}

// Loaded values are trimmed. Each store failure comes back behind a prefix naming the operation,
// and a stored value that is not UTF-8 makes keychain::get fail.
TEST_F(TokenStoreTest, StoredTokenIsTrimmedAndErrorsAreWorded) {
  ASSERT_TRUE(store_.set("  tok  "));
  EXPECT_EQ(text(*load(store_, legacy_)), "tok");

  store_.fail_get = "no bus";
  auto failed = load(store_, legacy_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "could not read the sign-in from the Keychain: no bus");

  store_.fail_get.reset();
  store_.fail_remove = "denied";
  EXPECT_EQ(clear(store_, legacy_).error().message,
            "could not remove the sign-in from the Keychain: denied");

  ASSERT_TRUE(store_.set("\xFF"));
  store_.fail_remove.reset();
  EXPECT_FALSE(keychain::get(store_));
}

TEST_F(TokenStoreTest, SaveReplacesTheLegacyFile) {
  write_legacy("old");
  // Saving writes the new token to the store and deletes the legacy file, so a later load cannot
  // revive "old".
  ASSERT_TRUE(save(store_, "new", legacy_));
  EXPECT_FALSE(fs::exists(legacy_));
  EXPECT_EQ(text(*load(store_, legacy_)), "new");
  ASSERT_TRUE(clear(store_, legacy_));
  EXPECT_FALSE(*load(store_, legacy_));
}

TEST_F(TokenStoreTest, MissingDataFolderIsReported) {
  // LegacyPath holds either a path or the Error from looking one up; load and save pass that Error
  // on as their own.
  LegacyPath none = tl::make_unexpected(Error{"no app data folder on this system"});
  EXPECT_EQ(load(store_, none).error().message, "no app data folder on this system");
  EXPECT_EQ(save(store_, "t", none).error().message, "no app data folder on this system");
  // The token reached the store before the legacy file was looked for, and is found there.
  EXPECT_EQ(text(*load(store_, none)), "t");
}

TEST_F(TokenStoreTest, FileStoreIsReadableOnlyByItsOwner) {
  ::umask(0);  // the store must not depend on the process's umask
  FileStore file(dir_ / "app" / "sign-in");
  ASSERT_TRUE(file.set("secret"));
  struct stat st;
  ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
  // The file is 0600 and its folder 0700, even with umask 0. The second set replaces the file
  // through sign-in.tmp, which must not be left behind, and removing an already missing file still
  // succeeds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(text(*file.get()), "secret");
  ASSERT_TRUE(file.set("other"));
  EXPECT_EQ(text(*file.get()), "other");
  EXPECT_FALSE(fs::exists(dir_ / "app" / "sign-in.tmp"));
  ASSERT_TRUE(file.remove());
  EXPECT_FALSE(*file.get());
  EXPECT_TRUE(file.remove());
}

// lstat does not follow a symlink, and masking with 07777 keeps the setuid, setgid and sticky bits
// in the comparison.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The application's folder may already exist as 0755 (made for the fonts); the token's folder is
// 0700 however it was found, and is checked again at every write.
TEST_F(TokenStoreTest, TheTokensFolderIsAlwaysPrivate) {
  const fs::path app = dir_ / "app";
  fs::create_directories(app / "fonts");
  ::chmod(app.c_str(), 0755);
  FileStore file(app / "private" / "sign-in");
  // Only the token's own folder is made 0700; the application folder keeps its 0755.
  ASSERT_TRUE(file.set("secret"));
  EXPECT_EQ(mode_of(app / "private"), 0700u);
  EXPECT_EQ(mode_of(app), 0755u);

  ::chmod((app / "private").c_str(), 0755);
  // A folder loosened to 0755 after the first write is tightened again on the next one.
  ASSERT_TRUE(file.set("again"));
  EXPECT_EQ(mode_of(app / "private"), 0700u);
  EXPECT_EQ(mode_of(file.path()), 0600u);
  EXPECT_EQ(text(*file.get()), "again");

  // A folder that is not a real folder is refused, not written through.
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, app / "linked");
  // A symlink where the folder should be is refused with "is not a folder", and nothing is written
  // into its target.
  auto linked = FileStore(app / "linked" / "sign-in").set("secret");
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message.find("is not a folder"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// XDG_DATA_HOME is used only when it is absolute. A relative value falls back to
// HOME/.local/share, and with neither variable set, data_path returns an error.
TEST(DataPathTest, FromTheEnvironment) {
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(*data_path("settings.json"),
            fs::path("/data/home") / std::string(kAppIdentifier) / "settings.json");
  ::setenv("XDG_DATA_HOME", "relative", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(*data_path("x"), fs::path("/home/u/.local/share") / std::string(kAppIdentifier) / "x");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(data_path("x").error().message, "no app data folder on this system");
}

// With no session bus variables, secret_service_available is false, and default_store keeps the
// token in the owner-only file at <data>/<app>/private/sign-in. The legacy file moves there, and a
// fresh default_store reads the same file. With the environment cleared, get reports the missing
// data folder.
TEST(DefaultStoreTest, WithoutASessionBusTheOwnerOnlyFileIsUsed) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  const fs::path data =
      fs::temp_directory_path() / ("tovana-default-" + std::to_string(::getpid()));
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  EXPECT_FALSE(secret_service_available());
  // The application's folder exists already, made for the fonts with the usual mode.
  const fs::path app = data / std::string(kAppIdentifier);
  fs::create_directories(app / "fonts");
  ::chmod(app.c_str(), 0755);
  std::ofstream(app / "device-token") << "legacy-tok\n";

  // The legacy file moves into the owner-only file, in a folder of its own.
  auto store = default_store();
  auto moved = load(*store, app / "device-token");
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(text(*moved), "legacy-tok");
  EXPECT_FALSE(fs::exists(app / "device-token"));
  const fs::path file = app / "private" / "sign-in";
  EXPECT_EQ(*file_store_path(), file);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(app), 0755u);

  ASSERT_TRUE(store->set("tok"));
  EXPECT_EQ(text(*store->get()), "tok");
  EXPECT_EQ(text(*default_store()->get()), "tok");
  fs::remove_all(data);

  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(default_store()->get().error().message, "no app data folder on this system");
}

}  // namespace
}  // namespace tovana::cloud::token
