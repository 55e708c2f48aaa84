/*
 * Tests the Fonts object, whose font system is built lazily by a builder function that these tests
 * swap to count builds, delay them or fail once. resolve fails until prepare or ensure_system has
 * built a system, and prepare with an empty request list builds nothing. Overlapping ensure_system
 * calls share one build and one system. A thrown build leaves nothing stored, so the next call
 * builds again. replace_set swaps set and system while readers keep resolving. Later tests check
 * the family listing with its sources, download sizes and register_file, and the default
 * typesetting config.
 */
#include "renderer/fonts/fonts.hpp"

#include "config/config.hpp"
#include "renderer/frame/config.hpp"
#include "renderer/tests/font_fixture.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace tovana::renderer {
namespace {

// Small runtime sizes for the fixture's rt_.
runtime::RuntimeOptions small() {
  runtime::RuntimeOptions o;
  o.worker_threads = 4;
  o.compute_threads = 2;
  o.max_blocking_threads = 2;
  return o;
}

// Keeps the resolution order, so tests can compare the whole fallback chain at once.
std::vector<std::string> families_of(const std::vector<Font>& fonts) {
  std::vector<std::string> out;
  for (const auto& f : fonts)
    out.push_back(f.family());
  return out;
}

class FontsTest : public ::testing::Test {
 protected:
  // Builds systems over the private installed fonts, counting the builds; each build waits a
  // little so that concurrent callers really overlap.
  Fonts::Builder counting_builder(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    return [this, delay](std::shared_ptr<const FontSet> set,
                         std::optional<std::filesystem::path> folder) {
      ++builds_;
      std::this_thread::sleep_for(delay);
      // Builds over whatever set and folder Fonts hands in, with faces supplied through
      // installed_'s factory.
      return FontSystem::with_set(std::move(set), std::move(folder), installed_.factory());
    };
  }

  runtime::Runtime rt_{small()};
  testing::PrivateFonts installed_;
  // Atomic because the builder may run on runtime threads while the test thread reads the count.
  std::atomic<int> builds_{0};
};

TEST_F(FontsTest, ResolveNeedsAPreparedSystem) {
  auto fonts = Fonts::with_set(FontSet::builtin(), std::nullopt, counting_builder());
  // The arguments are family, weight, style, fallback families, sample text and language.
  auto before = fonts->resolve("Comic Neue", std::nullopt, std::nullopt, {}, "Hi", "en");
  ASSERT_FALSE(before);
  // Before any system exists, resolve reports this exact message instead of guessing a font.
  EXPECT_EQ(before.error().text(), "font system was not prepared before shaping");
  EXPECT_TRUE(fonts->has_family("Nowhere Grotesk"));  // assumed usable until the system exists

  rt_.block_on(fonts->prepare({}));  // an empty list prepares nothing
  // Still unprepared, and the counting builder confirms no build ran.
  EXPECT_FALSE(fonts->resolve("Comic Neue", std::nullopt, std::nullopt, {}, "Hi", "en"));
  EXPECT_EQ(builds_.load(), 0);

  // A single request is enough to trigger exactly one build.
  rt_.block_on(fonts->prepare({FontRequest{"Comic Neue", std::nullopt, std::nullopt}}));
  EXPECT_EQ(builds_.load(), 1);
  // The fallback "comic neue" matches the requested family regardless of case, so Comic Neue
  // appears only once in the expected list. The CJK in the sample text brings the Source Han Sans
  // faces in after Playpen Sans.
  auto after = fonts->resolve("Comic Neue", 700, FontStyle::kItalic, {"comic neue", "DejaVu Sans"},
                              "Hi 漢字", "en");
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(families_of(*after),
            (std::vector<std::string>{"Comic Neue", "DejaVu Sans", "Playpen Sans",
                                      "Source Han Sans CN", "Source Han Sans TW"}));
  // Weight 700 with italic selects the bold italic face. Its bytes are the same memory as the
  // compiled face, not a copy.
  EXPECT_EQ(after->front().data().data(), compiled_face("ComicNeue-BoldItalic.ttf")->bytes.data());

  // A family name of only spaces is passed over, so the first fallback leads.
  auto blank = fonts->resolve("   ", std::nullopt, std::nullopt, {"DejaVu Sans"}, "Hi", "en");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->front().family(), "DejaVu Sans");

  // Once the system is built, an unknown family is no longer assumed usable.
  EXPECT_FALSE(fonts->has_family("Nowhere Grotesk"));
  EXPECT_TRUE(fonts->has_family("sniglet"));  // in the set, even though not downloaded
  EXPECT_TRUE(fonts->has_family("DejaVu Sans"));
}

// With a 50 ms build delay, the two spawned calls overlap. One build serves both, and a later call
// returns the same system pointer.
TEST_F(FontsTest, ConcurrentCallersBuildOnce) {
  auto fonts = Fonts::with_set(FontSet::builtin(), std::nullopt,
                               counting_builder(std::chrono::milliseconds(50)));
  auto a = rt_.spawn(fonts->ensure_system());
  auto b = rt_.spawn(fonts->ensure_system());
  auto first = a.wait();
  auto second = b.wait();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(builds_.load(), 1);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(rt_.block_on(fonts->ensure_system()).get(), first->get());
}

TEST_F(FontsTest, AFailedBuildLeavesTheCellEmpty) {
  int attempts = 0;
  auto fonts = Fonts::with_set(FontSet::builtin(), std::nullopt, [&](auto set, auto folder) {
    // Only the first attempt throws. The exception surfaces from ensure_system, resolve stays
    // unprepared, and the second ensure_system builds successfully.
    if (++attempts == 1) throw std::runtime_error("out of memory");
    return FontSystem::with_set(std::move(set), std::move(folder), installed_.factory());
  });
  EXPECT_ANY_THROW(rt_.block_on(fonts->ensure_system()));
  EXPECT_FALSE(fonts->resolve("Comic Neue", std::nullopt, std::nullopt, {}, "Hi", "en"));
  EXPECT_TRUE(rt_.block_on(fonts->ensure_system()));
  EXPECT_EQ(attempts, 2);
}

TEST_F(FontsTest, ReplaceSetSwapsSetAndSystemTogether) {
  auto fonts = Fonts::with_set(FontSet::builtin(), std::nullopt, counting_builder());
  auto old_system = rt_.block_on(fonts->ensure_system());

  // A copy of the builtin set, so the shared builtin set is left unchanged.
  FontSet next = *FontSet::builtin();
  next.families.erase(next.families.begin());  // Comic Neue becomes the English base face
  auto next_ptr = std::make_shared<const FontSet>(next);

  // Resolutions keep going while the new system is built, and see old or new, never a mix.
  std::atomic<bool> done{false};
  // Counts resolutions that match neither the old set's answer nor the new one's.
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!done) {
      auto fonts_now = fonts->resolve(std::nullopt, std::nullopt, std::nullopt, {}, "Hi", "en");
      // Failed resolutions are skipped rather than counted as mixed.
      if (!fonts_now) continue;
      // The old set leads English with Playpen Sans. The new set leads with Comic Neue and has no
      // Playpen Sans anywhere in the chain.
      bool old_set = fonts_now->front().family() == "Playpen Sans";
      bool new_set = fonts_now->front().family() == "Comic Neue" &&
                     std::none_of(fonts_now->begin(), fonts_now->end(),
                                  [](const Font& f) { return f.family() == "Playpen Sans"; });
      if (!old_set && !new_set) ++mixed;
    }
  });
  // Awaited while the reader thread keeps resolving, so the swap happens under load.
  rt_.block_on(fonts->replace_set(next_ptr));
  done = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(fonts->set(), next_ptr);
  auto system = rt_.block_on(fonts->ensure_system());
  EXPECT_NE(system.get(), old_system.get());
  EXPECT_EQ(system->system->set(), next_ptr);
  // One build for the first set and exactly one more for the replacement.
  EXPECT_EQ(builds_.load(), 2);
  auto resolved = fonts->resolve(std::nullopt, std::nullopt, std::nullopt, {}, "Hi", "en");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->front().family(), "Comic Neue");
}

TEST_F(FontsTest, FontListSourcesAndDownloads) {
  auto folder = installed_.root() / "download";
  std::filesystem::create_directories(folder);
  auto dejavu_size = std::filesystem::file_size(testing::kDejaVuSans);
  FontSet set = *FontSet::builtin();
  auto face = [&](std::string file) {
    SetFace f;
    f.file = std::move(file);
    // Each declared size equals the DejaVu file's size, so the copies made below match what the
    // set expects.
    f.bytes = dejavu_size;
    f.sha256 = std::string(64, '0');
    return f;
  };
  // Both files of "Got All" are copied into the folder, but only the first file of "Got One".
  set.families.push_back(
      {"Got All", Role::kSfx, {"en"}, "", "", {face("GotA.ttf"), face("GotB.ttf")}});
  set.families.push_back(
      {"Got One", Role::kNarration, {"en"}, "", "", {face("OneA.ttf"), face("OneB.ttf")}});
  for (const char* name : {"GotA.ttf", "GotB.ttf", "OneA.ttf"})
    std::filesystem::copy_file(testing::kDejaVuSans, folder / name);
  auto fonts = Fonts::with_set(std::make_shared<const FontSet>(set), folder, counting_builder());
  // Only one of the two added names appears in the listing, as the last entry, which is why the
  // expected length is the set's size plus one.
  fonts->set_added({"dejavu sans", "Gone Away"});

  auto list = rt_.block_on(fonts->families());
  ASSERT_EQ(list.size(), set.families.size() + 1);
  // Entries follow the set's family order, so list[21] and list[22] are the two families pushed
  // above.
  const auto& comic = list[1];
  EXPECT_EQ(comic.name, "Comic Neue");
  EXPECT_EQ(comic.sources, std::vector<types::FontSource>{types::FontSource::kBundled});
  EXPECT_EQ(comic.download_bytes, 0u);
  EXPECT_EQ(comic.role, "dialogue");
  EXPECT_EQ(comic.metadata.category, "dialogue");
  ASSERT_EQ(comic.faces.size(), 4u);
  EXPECT_EQ(comic.faces[0].name, "ComicNeue-Regular");
  EXPECT_EQ(comic.faces[3].name, "ComicNeue-BoldItalic");
  EXPECT_EQ(list[5].name, "Sniglet");
  EXPECT_EQ(list[5].sources, std::vector<types::FontSource>{types::FontSource::kAvailable});
  // Sniglet is not in the folder, so its full download size is reported.
  EXPECT_EQ(list[5].download_bytes, 149440u);
  EXPECT_EQ(list[21].sources, std::vector<types::FontSource>{types::FontSource::kDownloaded});
  // "Got All" has every file present, so nothing is left to download.
  EXPECT_EQ(list[21].download_bytes, 0u);
  EXPECT_EQ(list[22].sources, std::vector<types::FontSource>{types::FontSource::kAvailable});
  // "Got One" still lacks OneB.ttf, so exactly one file's size remains to download.
  EXPECT_EQ(list[22].download_bytes, dejavu_size);
  const auto& added = list.back();
  EXPECT_EQ(added.name, "DejaVu Sans");
  EXPECT_EQ(added.sources, std::vector<types::FontSource>{types::FontSource::kComputer});
  EXPECT_EQ(added.role, "");
  EXPECT_FALSE(added.metadata.category.has_value());
  ASSERT_FALSE(added.faces.empty());
  EXPECT_EQ(added.faces.front().name, "");  // installed faces carry no PostScript name

  // Registering the last file makes the family downloaded.
  std::ifstream in(testing::kDejaVuSans, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  // Supplies the missing file. After this, the listing reports "Got One" as downloaded.
  auto registered = rt_.block_on(fonts->register_file("OneB.ttf", bytes));
  ASSERT_TRUE(registered) << registered.error().text();
  auto again = rt_.block_on(fonts->families());
  EXPECT_EQ(again[22].sources, std::vector<types::FontSource>{types::FontSource::kDownloaded});
  // A file name that is not in the set is rejected with an error.
  auto wrong = rt_.block_on(fonts->register_file("Nope.ttf", bytes));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "Nope.ttf is not a font of Tovana's set");
}

TEST(TypesettingConfigTest, DefaultIsPlaypenSansAlone) {
  EXPECT_EQ(TypesettingConfig{}.fonts, std::vector<std::string>{"Playpen Sans"});
  // An in-memory config cell starts at revision 0 and holds the value it was given.
  auto cell = config::Config<TypesettingConfig>::memory(TypesettingConfig{});
  auto guard = cell.read();
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->value().fonts, std::vector<std::string>{"Playpen Sans"});
  EXPECT_EQ(guard->revision(), 0u);
}

}  // namespace
}  // namespace tovana::renderer
