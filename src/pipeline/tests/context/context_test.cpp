/*
 * Checks how a project's story, translator notes and source language, set as project components on
 * a scene fixture and read back from its snapshot, become the translator context text, the term
 * map and the size counts. It also covers the story and term JSON, the project tiers and Unicode
 * trimming and counting. Setting a component of the same type again replaces the earlier one,
 * which the tier test relies on.
 */
#include "pipeline/context/context.hpp"
#include "pipeline/context/context_text.hpp"
#include "pipeline/context/tier.hpp"
#include "pipeline/context/unicode_text.hpp"
#include "pipeline/tests/scenes.hpp"

#include <gtest/gtest.h>

namespace tovana::pipeline {
namespace {

using namespace context;

class Context : public testing::SceneFixture {
 protected:
  // Stores the story in its JSON form as the project's context component, which project_story
  // reads back.
  void set_story(const Story& story) { set_project(ProjectContext{story_component(story)}); }
  // Gives the project a source language and nothing else, which the tier test uses to pick the
  // reading direction.
  void set_source(std::string_view tag) {
    set_project(scene::Project{scene::testing::lang(tag), {}});
  }
};

Story worked_story() {
  Story story;
  story.series = "Blue Harbor";
  story.tone = "dry";
  story.honorifics = "keep";
  Character aoi;
  aoi.name = "Aoi";
  aoi.reading = "A-o-i";
  aoi.translation = "Aoi";
  aoi.pronouns = "she";
  story.characters.push_back(aoi);
  return story;
}

TEST_F(Context, WorkedExample) {
  set_story(worked_story());
  // Notes are their own project component and end the context text after the story lines.
  set_project(TranslatorNotes{"Short lines"});
  const std::string text = translator_context(snap());
  EXPECT_EQ(text,
            "Series: Blue Harbor\nTone: dry\nHonorifics: keep Japanese honorifics (-san, -sensei)\n"
            "Characters:\n- Aoi (A-o-i) = Aoi; pronouns: she\nNotes: Short lines");
  EXPECT_EQ(unicode_text::count(text), 148u);
  EXPECT_EQ(glossary_map(snap(), worked_story(), {}, "en"), (TermMap{{"Aoi", "Aoi"}}));
  const ContextSize size = context_size(snap(), {}, "en");
  // The first four values add up to the fifth (82 + 46 + 8 + 18 = 154), the first two make the 128
  // that story_chars returns, and 4000 is the cap the long-context test cuts to.
  EXPECT_EQ(size, (ContextSize{82, 46, 8, 18, 154, 4000}));
  EXPECT_EQ(story_chars(worked_story()), 128u);
}

// Parts that are blank after trimming add no line. A whitespace name drops the character even
// though it has a translation. Honorifics give a line only for the exact value `keep`, so neither
// `Keep` nor `keep ` does.
TEST_F(Context, BlankPartsGiveNothing) {
  Story story;
  story.honorifics = "Keep";
  Character blank;
  blank.name = "  ";
  blank.translation = "Someone";
  story.characters.push_back(blank);
  set_story(story);
  set_project(TranslatorNotes{"   "});
  EXPECT_EQ(translator_context(snap()), "");
  EXPECT_TRUE(glossary_map(snap(), story, {}, "en").empty());
  story.honorifics = "keep ";
  EXPECT_EQ(story_text(story), "");
}

TEST(ContextText, CastLineOrderAndNameOnly) {
  Character c;
  c.name = " Ren ";
  // The name is trimmed, and a character with nothing else is listed by name alone.
  EXPECT_EQ(characters_text({c}), "Characters:\n- Ren");
  c.speech = "curt";
  c.called = "boss";
  c.role = "captain";
  c.pronouns = "he";
  // The optional parts come in a fixed order (pronouns, who, called, speaks), whatever order they
  // were set in.
  EXPECT_EQ(characters_text({c}),
            "Characters:\n- Ren; pronouns: he; who: captain; called: boss; speaks: curt");
}

// The line is 12 + 1 + 4487 = 4500 code points and is cut to 4000. The one four-byte character
// makes the byte size 3 more than the count, and the first 16 bytes show it is kept whole.
TEST_F(Context, LongContextIsCutByCodePoints) {
  Story story;
  // "Background: " is 12 code points; the astral character counts once.
  story.background = "\U0001F30A" + std::string(4487, 'a');
  set_story(story);
  const std::string text = translator_context(snap());
  EXPECT_EQ(unicode_text::count(text), 4000u);
  EXPECT_EQ(text.substr(0, 16), "Background: \U0001F30A");
  EXPECT_EQ(text.size(), 4000u + 3u);
}

TEST_F(Context, GlossaryTermsAndCast) {
  set_source("ja");
  Glossary g;
  g.id = "g1";
  g.source_lang = "ja";
  g.target_lang = "en";
  for (int i = 0; i < 250; ++i)
    g.terms.push_back(Term{fmt::format("s{:03}", i), "t", "", ""});
  Story story;
  story.glossary = "g1";
  Character c;
  c.name = "Zed";
  c.translation = "Zed";
  story.characters.push_back(c);

  const TermMap full = glossary_map(snap(), story, {g}, "en");
  EXPECT_EQ(full.size(), 200u);
  EXPECT_EQ(full.rbegin()->first, "s199");
  // With the glossary filling all 200 places, the cast member is not added.
  EXPECT_FALSE(full.contains("Zed"));

  g.terms = {Term{" Aoi ", "Blue", "", ""}, Term{"Aoi", "Azure", "", ""}, Term{"Zed", "Z", "", ""}};
  // Sources are trimmed, so " Aoi " and "Aoi" collide and the later target wins. A glossary term
  // also replaces the cast's own translation for the same name.
  EXPECT_EQ(glossary_map(snap(), story, {g}, "en"), (TermMap{{"Aoi", "Azure"}, {"Zed", "Z"}}));
  // Another language pair: only the cast.
  EXPECT_EQ(glossary_map(snap(), story, {g}, "fr"), (TermMap{{"Zed", "Zed"}}));
  set_story(story);
  // The size count follows the same rule for the other pair and counts only the cast entry, which
  // comes to 8.
  EXPECT_EQ(context_size(snap(), {g}, "fr").glossary, 8u);
}

// Writing a story gives every field, even when empty or null. Reading skips unknown fields but
// falls back to an empty story on cut-off JSON, trailing text or a wrong type.
TEST_F(Context, StoryComponentAndLenientReading) {
  EXPECT_EQ(story_component(Story{}),
            R"({"series":"","genre":"","setting":"","background":"","tone":"","honorifics":"",)"
            R"("characters":[],"glossary":null})");
  set_project(ProjectContext{R"({"series":"S","extra":1})"});
  Story expected;
  expected.series = "S";
  EXPECT_EQ(project_story(snap()), expected);
  for (const char* bad : {R"({"series":"S")", R"({"series":"S"} x)", R"({"series":1})"}) {
    set_project(ProjectContext{bad});
    EXPECT_EQ(project_story(snap()), Story{}) << bad;
  }
  // read_story reports a duplicate field as an error instead of taking the last value.
  auto duplicate = read_story(R"({"tone":"a","tone":"b"})");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message, "duplicate field `tone`");

  auto term = read_term(R"({"source":"a","target":"b","x":true})");
  ASSERT_TRUE(term);
  // Unknown term fields are dropped, and missing kind and note are written back as empty strings.
  EXPECT_EQ(to_json(*term).dump(), R"({"source":"a","target":"b","kind":"","note":""})");
}

// ja and zh-Hant read right to left unless ReadingDirection says otherwise, and translation in
// order defaults to on. A blank project model counts as none, while a non-blank model and the
// notes come back untrimmed.
TEST_F(Context, Tiers) {
  const std::pair<const char*, bool> directions[] = {
      {"ja", true}, {"zh-Hant", true}, {"zh-Hans", false}, {"ko", false}, {"en", false}};
  for (const auto& [tag, rtl] : directions) {
    set_source(tag);
    EXPECT_EQ(tier::right_to_left(snap()), rtl) << tag;
  }
  set_source("ja");
  set_project(tier::ReadingDirection{false});
  EXPECT_FALSE(tier::right_to_left(snap()));

  EXPECT_TRUE(tier::translate_in_order(snap()));
  set_project(tier::TranslationOrder{false});
  EXPECT_FALSE(tier::translate_in_order(snap()));

  EXPECT_EQ(tier::project_model(snap()), std::nullopt);
  set_project(tier::ProjectModel{"   "});
  EXPECT_EQ(tier::project_model(snap()), std::nullopt);
  set_project(tier::ProjectModel{" m1 "});
  EXPECT_EQ(tier::project_model(snap()), " m1 ");

  set_project(TranslatorNotes{"  n  "});
  EXPECT_EQ(tier::translator_notes(snap()), "  n  ");
}

// trim also removes the ideographic and no-break spaces, not only ASCII ones. count counts code
// points: three here, for characters of two, one and four bytes.
TEST(UnicodeText, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(unicode_text::trim("\u3000 a b\u00A0\n"), "a b");
  EXPECT_EQ(unicode_text::trim("\u00A0"), "");
  EXPECT_EQ(unicode_text::count("a\u00e9\U0001F30A"), 3u);
}

}  // namespace
}  // namespace tovana::pipeline
