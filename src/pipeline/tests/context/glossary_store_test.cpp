/*
 * Checks GlossaryStore. put validates a glossary in a fixed order and fills its defaults, ids come
 * from a settable clock and stay unique, and a store loaded from a path rewrites its JSON file on
 * each put and remove. Loading fills a missing source language, sets an unreadable file aside only
 * at the first save, and a failed save still leaves the change in memory.
 */
#include "pipeline/context/glossary_store.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tovana::pipeline::context {
namespace {

namespace fs = std::filesystem;

Glossary glossary(std::string name, std::string source, std::string target) {
  Glossary g;
  g.name = std::move(name);
  g.source_lang = std::move(source);
  g.target_lang = std::move(target);
  return g;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets a folder named by process id and gtest's random seed, emptied before and after
// the test. The file sits one level deeper in `sub`, so a save has to create folders.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / fmt::format("tovana-glossaries-{}-{}", ::getpid(),
                                                ::testing::UnitTest::GetInstance()->random_seed());
    fs::remove_all(dir_);
    path_ = dir_ / "sub" / "glossaries.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(std::string_view text) {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_) << text;
  }
  fs::path dir_;
  fs::path path_;
};

// Each refused glossary fails on the first check it breaks: blank name, then an unread source
// language (case counts, so JA fails), then an unsupported target. Bare pt and es fail while pt-BR
// and es-419 pass. An empty source becomes ja, so a target of ja is refused as the same language.
TEST_F(Store, PutChecksInOrder) {
  GlossaryStore store;
  const std::pair<Glossary, const char*> refused[] = {
      {glossary("  ", "ja", "en"), "a glossary needs a name"},
      {glossary("A", "JA", "en"), "Tovana doesn't read JA"},
      {glossary("A", "ja", "pt"), "Tovana doesn't translate into pt"},
      {glossary("A", "ja", "es"), "Tovana doesn't translate into es"},
      {glossary("A", "ja", ""), "Tovana doesn't translate into "},
      {glossary("A", "", "ja"), "a glossary is into another language than its own"},
  };
  for (const auto& [g, message] : refused) {
    auto put = store.put(g);
    ASSERT_FALSE(put) << message;
    EXPECT_EQ(put.error().message(), message);
  }
  // Refused puts leave nothing in the store.
  EXPECT_TRUE(store.all().empty());

  // The name is trimmed, the empty source becomes ja, and the blank-source term is dropped, so 201
  // terms store as 200. One more real term is refused.
  Glossary many = glossary(" Blue Harbor ", "", "pt-BR");
  for (int i = 0; i < 200; ++i)
    many.terms.push_back(Term{fmt::format("s{}", i), "t", "x", ""});
  many.terms.push_back(Term{" \t", "dropped", "", ""});
  auto stored = store.put(many);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->name, "Blue Harbor");
  EXPECT_EQ(stored->source_lang, "ja");
  EXPECT_EQ(stored->terms.size(), 200u);
  EXPECT_EQ(stored->id.front(), 'g');
  EXPECT_TRUE(store.put(glossary("B", "ko", "es-419")));

  many.terms.push_back(Term{"s200", "t", "", ""});
  auto too_many = store.put(many);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "a glossary can have at most 200 terms");
}

// Ids are g followed by the clock's nanoseconds in hex, so 0xff gives gff. A second put at the
// same instant gets the next value, g100, instead of a duplicate, and a time before the epoch
// gives g0.
TEST_F(Store, IdsAreUniqueEvenWhenTheClockStands) {
  GlossaryStore store;
  store.set_clock(
      [] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(0xff)); });
  auto first = store.put(glossary("A", "ja", "en"));
  auto second = store.put(glossary("B", "ja", "en"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id, "gff");
  EXPECT_EQ(second->id, "g100");
  EXPECT_EQ(store.all().size(), 2u);

  store.set_clock([] { return std::chrono::system_clock::time_point(-std::chrono::hours(1)); });
  EXPECT_EQ(store.put(glossary("C", "ja", "en"))->id, "g0");
}

// Loading a missing file gives an empty store and does not create the file.
TEST_F(Store, ReplacesByIdInPlaceAndWritesTheFile) {
  auto store = GlossaryStore::load(path_);
  EXPECT_TRUE(store.all().empty());
  ASSERT_FALSE(fs::exists(path_));

  Glossary a = glossary("A", "ja", "en");
  a.id = "gA";
  a.terms.push_back(Term{"s", "t", "name", "n"});
  Glossary b = glossary("B", "ja", "fr");
  b.id = "gB";
  ASSERT_TRUE(store.put(a));
  ASSERT_TRUE(store.put(b));
  // A put with a known id replaces that glossary where it stands, so A2 stays first.
  a.name = "A2";
  ASSERT_TRUE(store.put(a));
  ASSERT_EQ(store.all().size(), 2u);
  EXPECT_EQ(store.all()[0].name, "A2");

  EXPECT_EQ(slurp(path_), R"([
  {
    "id": "gA",
    "name": "A2",
    "source_lang": "ja",
    "target_lang": "en",
    "terms": [
      {
        "source": "s",
        "target": "t",
        "kind": "name",
        "note": "n"
      }
    ]
  },
  {
    "id": "gB",
    "name": "B",
    "source_lang": "ja",
    "target_lang": "fr",
    "terms": []
  }
])");
  // Removing an unknown id still succeeds. Removing the last glossary writes an empty array rather
  // than deleting the file.
  EXPECT_TRUE(store.remove("unknown"));
  EXPECT_TRUE(store.remove("gA"));
  EXPECT_TRUE(store.remove("gB"));
  EXPECT_EQ(slurp(path_), "[]");
  // Nothing is left beside the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(path_.parent_path()), fs::directory_iterator()),
            1);
}

// An empty or missing source_lang is read as ja, and an entry with only an id still loads.
TEST_F(Store, LoadFillsTheSourceLanguage) {
  write(R"([{"id":"g1","name":"A","source_lang":"","target_lang":"en","terms":[]},{"id":"g2"}])");
  auto store = GlossaryStore::load(path_);
  ASSERT_EQ(store.all().size(), 2u);
  EXPECT_EQ(store.all()[0].source_lang, "ja");
  EXPECT_EQ(store.all()[1].source_lang, "ja");
}

// A single object, cut-off JSON and a wrongly typed id all load as an empty store. The damaged
// text stays in place until the first put moves it to `.unreadable` and writes a fresh file, which
// a new load reads.
TEST_F(Store, AnUnreadableFileIsKeptAsideNotOverwritten) {
  for (const char* damaged :
       {R"({"id":"g1","name":"single object"})", "[{\"id\":", "[{\"id\":1}]"}) {
    fs::remove_all(dir_);
    write(damaged);
    auto store = GlossaryStore::load(path_);
    EXPECT_TRUE(store.all().empty());
    EXPECT_EQ(slurp(path_), damaged);  // loading alone never touches it
    ASSERT_TRUE(store.put(glossary("New", "ja", "en")));
    EXPECT_EQ(store.all().size(), 1u);
    EXPECT_EQ(slurp(path_.string() + ".unreadable"), damaged);
    EXPECT_EQ(GlossaryStore::load(path_).all().size(), 1u);
  }
}

// A default-constructed store has no path, so puts and removes stay in memory and no folder is
// made.
TEST_F(Store, WithoutAPathNothingIsWritten) {
  GlossaryStore store;
  ASSERT_TRUE(store.put(glossary("A", "ja", "en")));
  ASSERT_TRUE(store.remove("none"));
  EXPECT_FALSE(fs::exists(dir_));
}

// A plain file named `sub` stops the folder from being created: put reports the error, but the
// glossary stays in memory.
TEST_F(Store, AFailedSaveKeepsTheChangeInMemory) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "sub") << "a file where the folder should be";
  auto store = GlossaryStore::load(path_);
  auto put = store.put(glossary("A", "ja", "en"));
  ASSERT_FALSE(put);
  EXPECT_NE(put.error().message().find("could not create"), std::string::npos);
  EXPECT_EQ(store.all().size(), 1u);
}

}  // namespace
}  // namespace tovana::pipeline::context
