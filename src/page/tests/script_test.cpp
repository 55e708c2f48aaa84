/*
 * Tests the script parser through small inputs, each paired with the Script that parse must
 * return, or nullopt when the input yields no page with entries. The helpers build the expected
 * values: markers pages are numbered and hold unpositioned lines, while labelplus pages are named
 * after an image and hold labels with a point. Two smaller tests check labelplus_page, which pulls
 * the image name from a header line, and format_name.
 */
#include "page/script.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovana::page::script {
namespace {

// A markers entry: text and sfx flag with no position.
ScriptEntry line(std::string text, bool sfx = false) {
  return {std::move(text), std::nullopt, sfx};
}
// A labelplus entry; the cases show its coordinates clamped to 0..1 before they get here.
ScriptEntry label(std::string text, float x, float y, bool sfx = false) {
  return {std::move(text), Point{x, y}, sfx};
}
Script markers(std::vector<ScriptPage> pages) {
  return {std::move(pages), ScriptFormat::kMarkers};
}
Script labelplus(std::vector<ScriptPage> pages) {
  return {std::move(pages), ScriptFormat::kLabelplus};
}
// Markers pages are keyed by number, labelplus pages by image name, hence the two overloads.
ScriptPage page(std::uint32_t n, std::vector<ScriptEntry> e) {
  return {n, std::move(e)};
}
ScriptPage page(std::string name, std::vector<ScriptEntry> e) {
  return {std::move(name), std::move(e)};
}

struct Case {
  const char* name;
  std::string input;
  // nullopt here means parse must reject the input.
  std::optional<Script> expected;
};

// A labelplus page header naming 001.png, prepended so that each case varies only its label lines.
const std::string kLp = ">>>>>>>>[001.png]<<<<<<<<\n";

TEST(Script, ParsesTinyFiles) {
  // Taken together the cases require: a UTF-8 byte order mark and CRLF endings are dropped while a
  // lone CR stays in its line; text before the first header is ignored; malformed headers become
  // text; a continuation line joins the previous entry with LF; a blank marker discards the page's
  // entries so far; repeated page numbers give separate pages; and one labelplus header anywhere
  // switches the whole file to labelplus, discarding the marker lines before it.
  const std::vector<Case> cases = {
      {"bom",
       "\xEF\xBB\xBF"
       "1#\nhello\n",
       markers({page(1, {line("hello")})})},
      {"crlf", "1#\r\nhello\r\nworld", markers({page(1, {line("hello"), line("world")})})},
      {"lone cr stays in its line", "1#\na\rb\n", markers({page(1, {line("a\rb")})})},
      {"lines before the first header", "title\nnotes\n2#\nhi\n", markers({page(2, {line("hi")})})},
      {"no header", "just\ntext\n", std::nullopt},
      {"only empty pages", "1#\n\n2#\n---\n", std::nullopt},
      {"range header", "3 - 4 #\nx\n", markers({page(3, {line("x")})})},
      {"bad headers are text", "1#\n12345#\n1-2-3#\n0#\nChapter 2#\n7##\n",
       markers({page(
           1, {line("12345#"), line("1-2-3#"), line("0#"), line("Chapter 2#"), line("7##")})})},
      {"end# ends markers", "1#\na\nEND#\nb\n2#\nc\n", markers({page(1, {line("a")})})},
      {"separators and notes", "1#\n***\n\xE2\x80\x94\xE2\x80\x94\n[[a note]]\n-\nx\n",
       markers({page(1, {line("-"), line("x")})})},
      {"continuations join with LF", "1#\na\n// b\n//c\n//\n",
       markers({page(1, {line("a\nb\nc")})})},
      {"continuation opens a page", "1#\n// [sfx]\n", markers({page(1, {line("", true)})})},
      {"blank empties the page so far", "1#\na\nb\n[Blank]\n2#\nc\n",
       markers({page(2, {line("c")})})},
      {"blank then more", "1#\na\n[blank]\nb\n", markers({page(1, {line("b")})})},
      {"tags", "1#\n[SFX][note] boom\n[[kept]] whole x\n[sfx]\n[x]y\n",
       markers({page(1, {line("boom", true), line("[[kept]] whole x"), line("y")})})},
      {"same page twice", "1#\na\n1#\nb\n", markers({page(1, {line("a")}), page(1, {line("b")})})},
      {"labelplus",
       "intro\n" + kLp +
           "ignored\n----------------[1]----------------[0.25,0.5,1]\n"
           "  first  \n  second \n\n",
       labelplus({page("001.png", {label("first\n  second", 0.25f, 0.5f)})})},
      {"positions are clamped", kLp + "----[1]----[1.5, -0.2, 1]\ntext\n",
       labelplus({page("001.png", {label("text", 1, 0)})})},
      {"end# is text in labelplus", kLp + "----[1]----[0,0,1]\na\nend#\nb\n",
       labelplus({page("001.png", {label("a\nend#\nb", 0, 0)})})},
      {"unreadable label line is text", kLp + "----[1]----[0,0,1]\na\n----[2]----[x,y,1]\n",
       labelplus({page("001.png", {label("a\n----[2]----[x,y,1]", 0, 0)})})},
      {"labels of only a tag are kept", kLp + "----[1]----[0,0,1]\n[sfx]\n----[2]----[1,1]\n\n",
       labelplus({page("001.png", {label("", 0, 0, true)})})},
      {"one labelplus header decides the format",
       "1#\nmarkers line\n>>[p2.jpg]\n----[1]----[0.5,0.5,1]\nhi\n",
       labelplus({page("p2.jpg", {label("hi", 0.5f, 0.5f)})})},
      {"one > is no header", ">[p.png]\n1#\nx\n", markers({page(1, {line("x")})})},
      // Numbers that are not finite would give a label a position nowhere on the page.
      {"not finite coordinates are text",
       kLp + "----[1]----[0,0,1]\na\n----[2]----[nan,0.5,1]\n----[3]----[0.5,inf,1]\n"
             "----[4]----[0.5,-infinity]\n",
       labelplus({page("001.png", {label("a\n----[2]----[nan,0.5,1]\n----[3]----[0.5,inf,1]\n"
                                         "----[4]----[0.5,-infinity]",
                                         0, 0)})})},
  };
  for (const Case& c : cases) {
    // All cases run in one test, so the trace names the failing one.
    SCOPED_TRACE(c.name);
    const std::optional<Script> got = parse(c.input);
    // Presence is asserted first so the dereference of expected below never reaches an empty
    // optional.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    }
  }
}

// The cases require at least one > before a bracketed name and a closing <, trim spaces in the
// line and inside the brackets, and reject a blank or missing name.
TEST(Script, LabelplusHeaders) {
  EXPECT_EQ(labelplus_page(">>>>[a.png]<<<<"), "a.png");
  EXPECT_EQ(labelplus_page("  >>[ b c ]  "), "b c");
  EXPECT_EQ(labelplus_page(">[a]<"), "a");
  EXPECT_EQ(labelplus_page(">[a]"), std::nullopt);
  EXPECT_EQ(labelplus_page(">>[ ]<<"), std::nullopt);
  EXPECT_EQ(labelplus_page(">>a.png<<"), std::nullopt);
  EXPECT_EQ(labelplus_page(">><<"), std::nullopt);
}

TEST(Script, FormatNames) {
  EXPECT_EQ(format_name(ScriptFormat::kMarkers), "markers");
  EXPECT_EQ(format_name(ScriptFormat::kLabelplus), "labelplus");
}

}  // namespace
}  // namespace tovana::page::script
