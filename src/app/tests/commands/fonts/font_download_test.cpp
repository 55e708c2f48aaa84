/*
 * Checks the download_font command and ensure_lettering_font against a font folder whose set adds
 * "Test Face", made of a 300-byte A.ttf and a 700-byte B.ttf. Each test opens a Desktop over a
 * folder, has the service answer the face requests, and runs the command through the fixture's run
 * helper with a channel that records or drops progress messages. It then inspects the folder's
 * files, the service's recorded requests and the family's entry in get_fonts. open_desktop must
 * come before any run, because run works through the handle that open_desktop makes.
 */
#include "app/commands/fonts/font_commands.hpp"
#include "app/jobs/font_fetch.hpp"
#include "app/tests/commands/fonts/font_fixture.hpp"

#include <gtest/gtest.h>

namespace tovana::app::fonts {
namespace {

using cloud::testing::Reply;
using testing::as_text;
using testing::Json;
using testing::read_bytes;
namespace fs = std::filesystem;

// Adds to the font fixture two readers of what a download left behind in the folder and in the
// font list.
class FontDownload : public testing::FontCommandsFixture {
 protected:
  // Passed where a test checks only the answer or the error, not the progress messages.
  static std::shared_ptr<Channel> quiet() { return std::make_shared<app::testing::NullChannel>(); }

  // Part files left in the font folder.
  std::vector<std::string> part_files() const {
    // File names only, not paths, so tests can compare them with prefixes such as "A.ttf.".
    std::vector<std::string> out;
    // Not recursive, so the contents of a directory inside the folder are not scanned; a directory
    // named A.ttf has the extension .ttf and is not counted either.
    for (const auto& entry : fs::directory_iterator(folder()))
      if (entry.path().extension() == ".part") out.push_back(entry.path().filename().string());
    return out;
  }

  Json family_entry(const std::string& name) {
    // Runs get_fonts with no arguments; the entry is matched on its exact "name", with case
    // counted.
    auto fonts = run(get_fonts, {});
    EXPECT_TRUE(fonts) << fonts.error();
    for (const auto& f : fonts->json())
      if (f["name"] == name) return f;
    // A null Json, so a test's field checks on a missing family compare against null and fail
    // instead of matching.
    return nullptr;
  }
};

TEST_F(FontDownload, FacesArriveOneAfterTheOtherWithProgressOverTheWholeFamily) {
  open_desktop();
  serve("A.ttf", face_a_);
  serve("B.ttf", face_b_);
  // Before the command runs, the family can only be fetched: its one source is "available".
  EXPECT_EQ(family_entry("Test Face")["sources"], Json::array({"available"}));
  auto channel = std::make_shared<app::testing::RecordingChannel>();
  auto done = run(download_font, {"test face"}, channel);  // ASCII case aside
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, Json(nullptr));

  const auto messages = channel->messages();
  ASSERT_GE(messages.size(), 2u);
  std::optional<std::uint64_t> first_of_b;
  for (const auto& text : messages) {
    const Json m = Json::parse(text);
    // The family field echoes the name as the caller gave it, not the set's spelling.
    EXPECT_EQ(m["family"], "test face");
    // The total covers the whole family: 300 bytes of A plus 700 of B makes 1000, and it stays the
    // same in every message rather than restarting per file.
    EXPECT_EQ(m["total"], 1000);
    // Keeps the received count of B's first message only.
    if (m["file"] == "B.ttf" && !first_of_b) first_of_b = m["received"].get<std::uint64_t>();
  }
  EXPECT_EQ(Json::parse(messages.front())["file"], "A.ttf");
  ASSERT_TRUE(first_of_b);
  // Received counts run across the family, so B's first message comes after A's 300 bytes and must
  // exceed 300.
  EXPECT_GT(*first_of_b, 300u);
  // Parsing and dumping an ordered_json keeps the message's key order, so this also checks the
  // order of the fields.
  EXPECT_EQ(Json::parse(messages.back()).dump(),
            R"({"family":"test face","file":"B.ttf","received":1000,"total":1000})");

  EXPECT_EQ(read_bytes(folder() / "A.ttf"), face_a_);
  EXPECT_EQ(read_bytes(folder() / "B.ttf"), face_b_);
  // A successful download leaves no .part file behind.
  EXPECT_TRUE(part_files().empty());
  // Face downloads are sent without an Authorization header.
  for (const auto& request : service_.requests())
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
  // Registered with the renderer at once.
  const Json entry = family_entry("Test Face");
  EXPECT_EQ(entry["sources"], Json::array({"downloaded"}));
  // download_bytes counts what is still to be fetched: 1000 before the download, 0 now.
  EXPECT_EQ(entry["download_bytes"], 0);

  // Present now: nothing more is asked for or told.
  service_.clear_requests();
  auto again_channel = std::make_shared<app::testing::RecordingChannel>();
  ASSERT_TRUE(run(download_font, {"Test Face"}, again_channel));
  // A second run with both faces present and loadable sends no request and no progress message.
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(again_channel->messages().empty());
}

TEST_F(FontDownload, AFaceThatFailsItsChecksIsNeverKept) {
  open_desktop();
  std::vector<std::uint8_t> other = face_a_;
  // Same 300-byte size with a different last byte, so only the sha256 check can reject it.
  other[299] = 9;
  struct Case {
    Reply reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Reply::bytes(as_text(face_a_).substr(0, 299), "font/ttf"),
       "could not download A.ttf: A.ttf: 299 bytes came, the set says 300"},
      {Reply::bytes(as_text(face_a_) + "x", "font/ttf"),
       "could not download A.ttf: A.ttf: 301 bytes came, the set says 300"},
      {Reply::bytes(as_text(other), "font/ttf"),
       "could not download A.ttf: A.ttf is not the file Tovana's set names"},
      {Reply::json("gone", 404), "could not download A.ttf: Tovana returned 404: gone"},
  };
  for (const auto& c : cases) {
    // Each case sets A's answer before the run; B is served nothing, because the run never reaches
    // it.
    service_.answer("GET", "/fonts/A.ttf", {c.reply});
    auto channel = std::make_shared<app::testing::RecordingChannel>();
    auto done = run(download_font, {"Test Face"}, channel);
    ASSERT_FALSE(done) << c.error;
    EXPECT_EQ(done.error(), c.error);
    // Whichever check fails, neither the face nor a part file is left in the folder.
    EXPECT_FALSE(fs::exists(folder() / "A.ttf")) << c.error;
    EXPECT_TRUE(part_files().empty()) << c.error;
    EXPECT_TRUE(service_.requests("GET", "/fonts/B.ttf").empty());  // the first failure ends it
  }
}

TEST_F(FontDownload, FamiliesOutsideTheSetOrWithNothingToFetch) {
  const fs::path absent = folder() / "not" / "made";
  open_desktop(absent);  // the built-in set: nothing saved there
  // A name that matches no family of the set is refused.
  EXPECT_EQ(run(download_font, {"X"}, quiet()).error(), "X is not a font of Tovana's set");
  // A trailing space is not trimmed, so the name fails to match, and the error quotes it as given,
  // which is why two spaces appear.
  EXPECT_EQ(run(download_font, {"Comic Neue "}, quiet()).error(), "Comic Neue  is not a font of Tovana's set");
  // Every face compiled in: no request, no folder, no message.
  auto channel = std::make_shared<app::testing::RecordingChannel>();
  // Matches the built-in family with its case ignored; every face is compiled in, so the run
  // succeeds with nothing to do.
  ASSERT_TRUE(run(download_font, {"comic neue"}, channel));
  EXPECT_TRUE(channel->messages().empty());
  EXPECT_TRUE(service_.requests().empty());
  // The folder is not created when there is nothing to fetch.
  EXPECT_FALSE(fs::exists(absent));
}

TEST_F(FontDownload, WithoutAFolderOrAPlaceForOne) {
  // With no folder at all, the run fails before making any request.
  open_desktop(std::nullopt);
  EXPECT_EQ(run(download_font, {"Sniglet"}, quiet()).error(),
            "this computer has no folder for Tovana's fonts");

  const fs::path blocked = folder() / "file";
  // A regular file where the folder's parent should be, so creating the folder fails with the
  // system's "Not a directory" text.
  std::ofstream(blocked) << "a file where the folder's parent should be";
  open_desktop(blocked / "fonts");
  auto done = run(download_font, {"Sniglet"}, quiet());
  ASSERT_FALSE(done);
  // The error names the full path it tried to make.
  EXPECT_EQ(done.error(), fmt::format("could not make {}: Not a directory", (blocked / "fonts").string()));
  // The folder is made before any face is requested, so a failure to make it means no request was
  // sent.
  EXPECT_TRUE(service_.requests().empty());
}

// A file of the right size that the font system could not load is fetched again and replaced,
// where the size alone would call the family present while it stays unusable.
TEST_F(FontDownload, AnUnloadableFileOfTheRightSizeIsReplaced) {
  // Right size (300 bytes), wrong content, and nothing the font system can load.
  std::ofstream(folder() / "A.ttf", std::ios::binary) << std::string(300, 'z');
  std::ofstream(folder() / "B.ttf", std::ios::binary) << as_text(face_b_);
  open_desktop();
  // The unloadable A still counts as 300 bytes to fetch; B, which is correct, adds nothing.
  EXPECT_EQ(family_entry("Test Face")["download_bytes"], 300);
  serve("A.ttf", face_a_);
  auto channel = std::make_shared<app::testing::RecordingChannel>();
  ASSERT_TRUE(run(download_font, {"Test Face"}, channel));
  EXPECT_EQ(read_bytes(folder() / "A.ttf"), face_a_);
  // B is already correct and loadable, so it is not fetched again.
  EXPECT_TRUE(service_.requests("GET", "/fonts/B.ttf").empty());
  // The progress total covers only the faces being fetched: 300, not the family's 1000.
  EXPECT_EQ(Json::parse(channel->messages().back())["total"], 300);
  EXPECT_EQ(family_entry("Test Face")["sources"], Json::array({"downloaded"}));
}

// A wrong size is fetched again; the face reaches its name only by a rename, each fetch writing a
// part file of its own, so two fetches of one face never write into the same file.
TEST_F(FontDownload, FacesAreRenamedIntoPlaceFromAPartFileOfTheirOwnFetch) {
  // A short B has the wrong size, so it is fetched again.
  std::ofstream(folder() / "B.ttf", std::ios::binary) << "short";
  open_desktop();
  serve("A.ttf", face_a_);
  serve("B.ttf", face_b_);
  // A non-empty directory at A's name makes every rename onto it fail.
  fs::create_directories(folder() / "A.ttf" / "inside");  // nothing can be renamed onto it
  // Both runs fail while keeping A, and each leaves its own part file.
  for (int i = 0; i < 2; ++i) {
    auto done = run(download_font, {"Test Face"}, quiet());
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with(
        fmt::format("could not keep {}: ", (folder() / "A.ttf").string())))
        << done.error();
  }
  const auto parts = part_files();
  ASSERT_EQ(parts.size(), 2u);
  // Two fetches of the same face get different part names.
  EXPECT_NE(parts[0], parts[1]);
  for (const auto& part : parts) {
    // Part names begin with the face's file name and a dot, and each holds a whole, correct copy
    // of A.
    EXPECT_TRUE(part.starts_with("A.ttf.")) << part;
    EXPECT_EQ(read_bytes(folder() / part), face_a_);
  }

  // Once the obstacle is gone, a third run keeps both faces, replacing the short B.
  fs::remove_all(folder() / "A.ttf");
  ASSERT_TRUE(run(download_font, {"Test Face"}, quiet()));
  EXPECT_EQ(read_bytes(folder() / "A.ttf"), face_a_);
  EXPECT_EQ(read_bytes(folder() / "B.ttf"), face_b_);
}

TEST_F(FontDownload, TheLetteringFontIsFetchedOnlyWhenItIsTheSets) {
  open_desktop();
  serve("A.ttf", face_a_);
  serve("B.ttf", face_b_);
  // An installed family chosen for Korean: nothing to fetch.
  ASSERT_TRUE(rt_.block_on(context_->set_font_settings({{}, {{"ko", "DejaVu Sans"}}})));
  EXPECT_TRUE(rt_.block_on(ensure_lettering_font(app_, "ko")));
  // English is lettered in a compiled-in face.
  EXPECT_TRUE(rt_.block_on(ensure_lettering_font(app_, "en")));
  EXPECT_TRUE(service_.requests().empty());

  // The setting's case does not matter: "TEST FACE" selects the set's family for Korean, even
  // though that family lists only "en".
  ASSERT_TRUE(rt_.block_on(context_->set_font_settings({{}, {{"ko", "TEST FACE"}}})));
  auto done = rt_.block_on(ensure_lettering_font(app_, "ko"));
  ASSERT_TRUE(done) << done.error().display();
  // Two requests: one for each face of the family.
  EXPECT_EQ(service_.requests().size(), 2u);
  EXPECT_EQ(read_bytes(folder() / "B.ttf"), face_b_);
}

}  // namespace
}  // namespace tovana::app::fonts
