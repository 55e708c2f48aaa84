// The project library: the name rules, the folders names resolve to, and opening, creating,
// renaming, deleting and finding project folders in a real library folder.

#include "app/library/project_library.hpp"

#include "base/quoted.hpp"
#include "runtime/runtime.hpp"
#include "storage/tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tovana::app {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary folder with a library made in its Documents subfolder, and a
// runtime on which the asynchronous open and create are run to completion.
class ProjectLibraryTest : public ::testing::Test {
 protected:
  ProjectLibraryTest() {
    auto made = ProjectLibrary::make_in(dir_ / "Documents");
    EXPECT_TRUE(made.has_value()) << made.error().display();
    library_.emplace(*std::move(made));
  }

  const ProjectLibrary& library() const { return *library_; }
  tl::expected<Project, Error> open(const std::string& name) {
    return rt_.block_on(library().open(name));
  }
  tl::expected<Project, Error> create(const std::string& name) {
    return rt_.block_on(library().create(name));
  }
  // Sorting makes the comparison independent of the order project_folders returns entries in. A
  // failure counts against the test and yields an empty list.
  std::vector<std::string> listed() {
    auto entries = library().project_folders();
    EXPECT_TRUE(entries.has_value()) << entries.error().display();
    std::vector<std::string> names;
    if (entries)
      for (const auto& e : *entries)
        names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
  }

  storage::testing::TempDir dir_;
  runtime::Runtime rt_{runtime::RuntimeOptions::small()};
  std::optional<ProjectLibrary> library_;
};

// These are the two refusal messages several tests compare against. Resolution failures are shown
// unwrapped, as exactly these texts.
constexpr const char* kCharacters =
    "project name contains characters that cannot be used in a file name";
constexpr const char* kReserved = "project name is reserved by Windows";

TEST_F(ProjectLibraryTest, MakesTheLibraryFolderInsideDocuments) {
  EXPECT_EQ(library().root(), dir_ / "Documents" / "Tovana");
  EXPECT_TRUE(fs::is_directory(library().root()));
  // An existing library folder is fine.
  EXPECT_TRUE(ProjectLibrary::make_in(dir_ / "Documents").has_value());

  // A plain file named blocked sits where the documents folder should be, so the library folder
  // cannot be created inside it. The error's first entry names the library path, and one more
  // entry follows beneath it.
  std::ofstream(dir_ / "blocked") << "a file where a folder should be";
  auto refused = ProjectLibrary::make_in(dir_ / "blocked");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().chain().front(),
            "failed to create " + (dir_ / "blocked" / "Tovana").string());
  EXPECT_EQ(refused.error().chain().size(), 2u);
}

// Sets an environment variable for the test's length and puts the old value back.
class ScopedEnv {
 public:
  // The old value is copied into a string because the pointer getenv returns may not survive the
  // setenv or unsetenv that follows. Only the name's pointer is kept, so the name must outlive the
  // object; the tests pass literals.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Objects are destroyed in reverse order, so nested ScopedEnvs on the same variable restore it
  // step by step to its first value.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(ProjectLibraryTest, FindsTheDocumentsFolderOfTheUser) {
  const std::string home = (dir_ / "home").string();
  // With XDG_CONFIG_HOME unset, the user-dirs file is looked up under HOME/.config; while that
  // file is absent, the documents folder is HOME/Documents.
  ScopedEnv set_home("HOME", home.c_str());
  ScopedEnv no_config("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(documents_dir(), fs::path(home) / "Documents");

  fs::create_directories(dir_ / "home" / ".config");
  // $HOME in XDG_DOCUMENTS_DIR is expanded to the home folder, giving home/Dokumente; the desktop
  // entry and the comment line do not affect the result.
  std::ofstream(dir_ / "home" / ".config" / "user-dirs.dirs")
      << "# written by the desktop\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
      << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
  EXPECT_EQ(documents_dir(), fs::path(home) / "Dokumente");

  // The home folder itself means no documents folder was chosen.
  std::ofstream(dir_ / "home" / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/\"\n";
  EXPECT_EQ(documents_dir(), fs::path(home) / "Documents");

  // Without HOME there is nothing to anchor a documents folder to. When the test ends, no_home is
  // destroyed first and puts HOME back to the temporary home, before set_home restores the
  // original.
  ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(documents_dir(), std::nullopt);
}

TEST_F(ProjectLibraryTest, AcceptsNamesThatAreSafeFileNames) {
  struct Case {
    std::string input, name;
  };
  // Trimming removes Unicode white space such as U+00A0 and U+3000, not only ASCII. The remaining
  // cases are near misses of reserved device names, and all are accepted, as is a leading full
  // stop.
  const Case cases[] = {
      {"  Vol 1  ", "Vol 1"}, {"\t\u00a0Vol 1\u3000\n", "Vol 1"},
      {"Vol.1", "Vol.1"},     {"Caf\u00e9 \u7b2c1\u5dfb", "Caf\u00e9 \u7b2c1\u5dfb"},
      {"com0", "com0"},       {"lpt10", "lpt10"},
      {"console", "console"}, {"nul .x", "nul .x"},
      {"CON-1", "CON-1"},     {".notes", ".notes"},
  };
  for (const auto& c : cases) {
    auto resolved = library().resolve(c.input);
    ASSERT_TRUE(resolved.has_value()) << c.input << ": " << resolved.error().display();
    EXPECT_EQ(resolved->name, c.name);
    EXPECT_EQ(resolved->folder, library().root() / (c.name + ".tovana"));
  }
}

TEST_F(ProjectLibraryTest, RefusesNamesWithTheirOwnMessages) {
  struct Case {
    std::string input;
    const char* message;
  };
  // A name is empty if nothing is left after trimming U+2003 and U+0085. Names are also refused
  // for a trailing full stop left after trimming, for separators and characters Windows forbids,
  // for control characters inside, and for device names in any case, with an extension or spaces.
  // The DEL literal is split because a b right after \x7f would extend the hex escape, and the NUL
  // case passes its length so the byte after NUL is kept.
  const Case cases[] = {
      {"", "project name cannot be empty"},
      {"   ", "project name cannot be empty"},
      {"\u2003\u0085", "project name cannot be empty"},
      {"Vol.", kCharacters},
      {"Vol. ", kCharacters},
      {"a/b", kCharacters},
      {"a\\b", kCharacters},
      {"a:b", kCharacters},
      {"a?b", kCharacters},
      {"a*b", kCharacters},
      {"a\"b", kCharacters},
      {"a<b>", kCharacters},
      {"a|b", kCharacters},
      {"a\tb", kCharacters},
      {"a\u0085b", kCharacters},
      {"a\x7f"
       "b",
       kCharacters},
      {std::string("a\0b", 3), kCharacters},
      {"con", kReserved},
      {"Con.txt", kReserved},
      {"lpt9", kReserved},
      {"COM1.backup", kReserved},
      {" aux ", kReserved},
      {"Nul", kReserved},
      {"prn.", kCharacters},  // the trailing full stop is checked first
  };
  for (const auto& c : cases) {
    auto resolved = library().resolve(c.input);
    ASSERT_FALSE(resolved.has_value()) << base::quoted(c.input);
    EXPECT_EQ(resolved.error().display(), c.message) << base::quoted(c.input);
  }
}

TEST_F(ProjectLibraryTest, AMissingProjectIsNamedInItsQuotedForm) {
  // project_missing puts quotes around the name and escapes the quotation marks, backslashes and
  // newlines inside them.
  EXPECT_EQ(project_missing("a\"b").display(), "project \"a\\\"b\" does not exist");
  EXPECT_EQ(project_missing("a\\b\n").display(), "project \"a\\\\b\\n\" does not exist");
  // A quotation mark can never name a folder of the library, so path() refuses it first.
  EXPECT_EQ(library().path("a\"b").error().display(), kCharacters);
  // The name as it was given, untrimmed.
  EXPECT_EQ(library().path(" x\t").error().display(), "project \" x\\t\" does not exist");
  // remove and rename first resolve a valid name, then report a folder that is not there with the
  // same message.
  EXPECT_EQ(library().remove("nothing").error().display(), "project \"nothing\" does not exist");
  EXPECT_EQ(library().rename("nothing", "else").error().display(),
            "project \"nothing\" does not exist");
  // Resolution comes first and is not wrapped.
  EXPECT_EQ(library().path("con").error().display(), kReserved);
}

TEST_F(ProjectLibraryTest, AFileIsTakenButIsNoProject) {
  // exists answers whether the name is taken, not whether a project is there. A plain file
  // X.tovana makes it true, while path and remove still report no project and remove leaves the
  // file in place.
  EXPECT_EQ(library().exists("X"), false);
  std::ofstream(library().root() / "X.tovana") << "not a folder";
  EXPECT_EQ(library().exists(" X "), true);
  EXPECT_EQ(library().path("X").error().display(), "project \"X\" does not exist");
  EXPECT_EQ(library().remove("X").error().display(), "project \"X\" does not exist");
  EXPECT_TRUE(fs::exists(library().root() / "X.tovana"));
  // An invalid name is an error from exists rather than false.
  EXPECT_EQ(library().exists("a/b").error().display(), kCharacters);
}

TEST_F(ProjectLibraryTest, CreatesOpensAndLocksAProject) {
  {
    // The project is kept alive for this block, so its lock is held during the second open.
    auto made = create("  Vol 1 ");
    ASSERT_TRUE(made.has_value()) << made.error().display();
    EXPECT_EQ(made->name(), "Vol 1");
    EXPECT_TRUE(fs::exists(library().root() / "Vol 1.tovana" / "state-a.tvn"));
    EXPECT_EQ(library().path("Vol 1"), library().root() / "Vol 1.tovana");

    // The open project holds the folder's lock.
    auto again = open("Vol 1");
    ASSERT_FALSE(again.has_value());
    const std::string folder = (library().root() / "Vol 1.tovana").string();
    EXPECT_EQ(again.error().display(),
              "failed to open " + folder + ": project is already open for writing");
    EXPECT_EQ(made->snapshot().revision(), made->scene().snapshot().revision());
  }
  // made was destroyed at the end of the block, which released the lock, and the trailing space is
  // trimmed before opening.
  auto reopened = open("Vol 1 ");
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  EXPECT_EQ(reopened->name(), "Vol 1");
}

TEST_F(ProjectLibraryTest, CreateRefusesAFolderThatHoldsAProject) {
  ASSERT_TRUE(create("Vol 1").has_value());
  const fs::path state = library().root() / "Vol 1.tovana" / "state-a.tvn";
  // The existing state file is read so the test can show the refused create leaves it byte for
  // byte unchanged.
  const auto before = storage::testing::read_file(state);

  auto second = create("Vol 1");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().chain().front(),
            "failed to create " + (library().root() / "Vol 1.tovana").string());
  EXPECT_EQ(storage::testing::read_file(state), before);

  // An empty folder of that name becomes the project.
  fs::create_directory(library().root() / "Empty.tovana");
  EXPECT_TRUE(create("Empty").has_value());

  // Resolution sets no length limit; the file system does.
  const std::string long_name(300, 'x');
  ASSERT_TRUE(library().resolve(long_name).has_value());
  // Three hundred x's resolve, yet creating a folder of that name fails in the file system, and
  // the error is reported with the folder path.
  auto too_long = create(long_name);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().chain().front(),
            "failed to create " + (library().root() / (long_name + ".tovana")).string());

  // Resolution errors from create and open are the bare messages, without the failed to create or
  // failed to open prefix.
  EXPECT_EQ(create("a:b").error().display(), kCharacters);
  EXPECT_EQ(open("a:b").error().display(), kCharacters);
}

TEST_F(ProjectLibraryTest, OpeningAFolderThatIsNoProjectFails) {
  auto missing = open("Nobody");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().chain().front(),
            "failed to open " + (library().root() / "Nobody.tovana").string());
  EXPECT_FALSE(fs::exists(library().root() / "Nobody.tovana"));
}

TEST_F(ProjectLibraryTest, RenamesAndDeletesProjectFolders) {
  ASSERT_TRUE(create("Vol 1").has_value());
  ASSERT_TRUE(create("Vol 2").has_value());

  // The target is trimmed before it is compared, so " Vol 2 " collides with Vol 2 and neither
  // folder moves.
  auto taken = library().rename("Vol 1", " Vol 2 ");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().display(), "a project named \"Vol 2\" already exists");
  EXPECT_TRUE(fs::exists(library().root() / "Vol 1.tovana" / "state-a.tvn"));
  EXPECT_TRUE(fs::exists(library().root() / "Vol 2.tovana" / "state-a.tvn"));

  // Renaming to the same name succeeds and returns that name, rather than reporting it as taken.
  EXPECT_EQ(library().rename("Vol 1", "Vol 1"), std::string("Vol 1"));
  // Both names are trimmed. The result is the new resolved name, and the old folder is gone.
  auto renamed = library().rename(" Vol 1", "  Volume 1 ");
  ASSERT_TRUE(renamed.has_value()) << renamed.error().display();
  EXPECT_EQ(*renamed, "Volume 1");
  EXPECT_FALSE(fs::exists(library().root() / "Vol 1.tovana"));
  EXPECT_TRUE(open("Volume 1").has_value());
  EXPECT_EQ(library().rename("Volume 1", "lpt1").error().display(), kReserved);

  ASSERT_TRUE(library().remove("Vol 2").has_value());
  EXPECT_FALSE(fs::exists(library().root() / "Vol 2.tovana"));
  EXPECT_EQ(library().exists("Vol 2"), false);
}

TEST_F(ProjectLibraryTest, FindsOnlyProjectFoldersWithTheExactExtension) {
  ASSERT_TRUE(create("Vol 1").has_value());
  ASSERT_TRUE(create(".notes").has_value());
  // A folder under another case of the extension would be opened as "Shouty.tovana", which is
  // a different folder here: it is not offered.
  ASSERT_TRUE(create("Shouty").has_value());
  fs::rename(library().root() / "Shouty.tovana", library().root() / "Shouty.TOVANA");
  // No state file yet, a file, a bare extension and a link are no projects.
  fs::create_directories(library().root() / "Half.tovana" / "blobs");
  std::ofstream(library().root() / "File.tovana") << "x";
  fs::create_directory(library().root() / ".tovana");
  std::ofstream(library().root() / ".tovana" / "state-a.tvn") << "x";
  fs::create_directory_symlink(library().root() / "Vol 1.tovana", library().root() / "Link.tovana");

  // .notes counts although its name begins with a full stop; the renamed Shouty, the link and the
  // other entries do not.
  EXPECT_EQ(listed(), (std::vector<std::string>{".notes", "Vol 1"}));
  auto entries = library().project_folders();
  ASSERT_TRUE(entries.has_value());
  for (const auto& e : *entries)
    EXPECT_EQ(e.folder, library().root() / (e.name + ".tovana"));
}

TEST_F(ProjectLibraryTest, AnUnreadableLibraryFailsToList) {
  // With the root removed, listing fails, and the error chain starts with the path it tried to
  // read.
  fs::remove_all(library().root());
  auto entries = library().project_folders();
  ASSERT_FALSE(entries.has_value());
  EXPECT_EQ(entries.error().chain().front(), "failed to read " + library().root().string());
}

}  // namespace
}  // namespace tovana::app
