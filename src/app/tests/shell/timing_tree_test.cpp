/*
 * Tests the text rendering of timing trees and the layer that prints them. Each span line has a
 * 32-column label with dots, a bar showing when it ran inside its parent, then the duration and
 * its share. Events inside a span sit under it with a level mark. Widths count terminal columns
 * rather than bytes. Around this, durations, truncation, colour choice and field text are checked.
 * TimingLayer prints events outside any span at once but holds a span tree until its root closes.
 */
#include "app/shell/timing_tree.hpp"
#include "app/shell/timing_layer.hpp"

#include <gtest/gtest.h>

namespace tovana::app {
namespace {

using namespace std::chrono_literals;
using runtime::trace::Level;

// Needed because bar glyphs such as "█" are several bytes, which std::string(n, c) cannot repeat.
std::string rep(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

// A span with no children; offset is its start within its parent and places its bar.
TimingSpan span(std::string name, std::chrono::nanoseconds duration,
                std::chrono::nanoseconds offset = 0ns, std::string fields = {}) {
  TimingSpan s;
  s.name = std::move(name);
  s.fields = std::move(fields);
  s.duration = duration;
  s.offset = offset;
  return s;
}

// Eighty columns, with no colour escapes.
const TreeStyle kPlain{80, false};

TEST(TimingTree, RootLineFillsEightyColumnsWithLabelThirtyTwoAndBarThirtyThree) {
  auto text = render_root(TimingNode{span("open", 1234ms)}, kPlain);
  // The columns add up: "▶ open " is 7, plus 24 dots and a closing "." makes the 32-column label,
  // then 33 blocks, then "    1.23s  100%" takes 15, for 80 in all.
  EXPECT_EQ(text, "\n▶ open " + std::string(24, '.') + "." + rep("█", 33) + "    1.23s  100%\n");
  EXPECT_EQ(text_width(text), 82u);  // the empty line, then 80 columns, each with its newline
}

TEST(TimingTree, ChildBarShowsWhenItRanAndItsShare) {
  auto root = span("job", 1000ms);
  root.children.push_back(TimingNode{span("read", 250ms, 500ms)});
  root.children.push_back(TimingNode{TimingEvent{Level::kWarn, "slow  page=3"}});
  auto text = render_span(root, 0, root.duration, kPlain);
  auto second = text.substr(text.find('\n') + 1);
  // The bar has 17 + 8 + 8 = 33 columns: it begins halfway through the parent and covers a quarter
  // of it, hence 25%.
  EXPECT_EQ(second, "├ read " + std::string(24, '.') + "." + rep("░", 17) + rep("█", 8) +
                        rep("░", 8) + "    250ms   25%\n" + "│ ⚠ slow  page=3\n");
}

TEST(TimingTree, FieldsFollowTheNameAndLongNamesAreCut) {
  auto fields = render_span(span("import", 10ms, 0ns, "pages=3"), 0, 10ms, kPlain);
  // "▶ import  pages=3 " is 18 columns, so 13 dots and a "." fill the label to 32.
  std::string expected = "▶ import  pages=3 " + std::string(13, '.') + ".█";
  EXPECT_EQ(fields.substr(0, expected.size()), expected);
  auto long_name = render_span(span(std::string(40, 'n'), 10ms), 0, 10ms, kPlain);
  // The label is 2 + 27 + 2 + 1 = 32 columns: the 40-letter name is cut to 27 letters and "..".
  // The line is 80 columns plus its newline, hence 81.
  std::string cut = "▶ " + std::string(27, 'n') + ".. █";
  EXPECT_EQ(long_name.substr(0, cut.size()), cut);
  EXPECT_EQ(text_width(long_name), 81u);
}

TEST(TimingTree, WidthsAreTerminalColumns) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"abc", 3},      {"ä", 1}, {"漫画", 4},  // wide characters take two columns
      {"ｈｉ", 4},                             // and so do fullwidth forms
      {"e\u0301", 1},                          // a combining accent takes none
      {"a\u200bb", 2},                         // nor does a zero-width space
      {"\xff", 1},                             // a byte that is no character still takes a column
  };
  for (const auto& [text, columns] : cases)
    EXPECT_EQ(text_width(text), columns) << text;
  // A wide name leaves as much less room for the dots as it takes.
  auto text = render_span(span("漫画", 10ms), 0, 10ms, kPlain);
  // The two wide characters take 4 columns, like "open", so the dots again number 24.
  std::string expected = "▶ 漫画 " + std::string(24, '.') + ".█";
  EXPECT_EQ(text.substr(0, expected.size()), expected);
}

TEST(TimingTree, ZeroLengthRootGetsOneBlockAndShareZero) {
  auto text = render_span(span("tick", 0ns), 0, 0ns, kPlain);
  // A zero duration still draws one block, and its share shows as 0% with no division by zero.
  EXPECT_NE(text.find("█" + rep("░", 32) + "      0µs    0%\n"), std::string::npos) << text;
}

TEST(TimingTree, Durations) {
  EXPECT_EQ(format_duration(999us), "999µs");
  // Milliseconds are cut, not rounded: 1500µs gives 1ms and 999999µs gives 999ms.
  EXPECT_EQ(format_duration(1500us), "1ms");
  EXPECT_EQ(format_duration(1ms), "1ms");
  EXPECT_EQ(format_duration(999999us), "999ms");
  EXPECT_EQ(format_duration(1234ms), "1.23s");
}

TEST(TimingTree, Truncate) {
  EXPECT_EQ(truncate_text("abcdef", 6), "abcdef");
  EXPECT_EQ(truncate_text("abcdef", 5), "abc..");
  EXPECT_EQ(truncate_text("abcdef", 2), "..");
  // The limit counts bytes: 3 minus the 2 for ".." leaves 1 byte, too few for the 2-byte ä.
  EXPECT_EQ(truncate_text("ääää", 3), "..");      // 1 byte does not hold a whole ä
  // 5 minus 2 leaves 3 bytes, which hold ä (2 bytes) and b (1 byte).
  EXPECT_EQ(truncate_text("äbcdef", 5), "äb..");  // 3 bytes: ä and b
}

TEST(TimingTree, ColourOnlyOnAColourTerminal) {
  EXPECT_TRUE(color_wanted(true, nullptr, "xterm", nullptr, nullptr));
  // A non-null second argument turns colour off whatever its value.
  EXPECT_FALSE(color_wanted(true, "", "xterm", nullptr, nullptr));  // NO_COLOR set, even empty
  EXPECT_FALSE(color_wanted(true, nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(color_wanted(true, nullptr, "dumb", nullptr, nullptr));
  EXPECT_FALSE(color_wanted(true, nullptr, "xterm", "0", nullptr));
  EXPECT_FALSE(color_wanted(false, nullptr, "xterm", nullptr, nullptr));
  // The last argument, when set, decides alone, even when the first is false.
  EXPECT_TRUE(color_wanted(false, "1", nullptr, nullptr, "1"));
  EXPECT_FALSE(color_wanted(false, nullptr, "xterm", nullptr, "0"));

  auto root = span("job", 300ms);
  root.children.push_back(TimingNode{TimingEvent{Level::kError, "failed"}});
  auto colored = render_span(root, 0, root.duration, TreeStyle{80, true});
  auto plain = render_span(root, 0, root.duration, kPlain);
  EXPECT_NE(colored.find("\x1b[3"), std::string::npos);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
}

TEST(TimingTree, NarrowWidthKeepsABarOfSix) {
  auto text = render_span(span("x", 5ms), 0, 5ms, TreeStyle{20, false});
  // At a width of 20 the bar still keeps six columns.
  EXPECT_NE(text.find(rep("█", 6) + " "), std::string::npos) << text;
}

TEST(TimingTree, FieldsText) {
  std::vector<runtime::trace::Field> fields{{"changed", false}, {"message", "late"}, {"n", 3}};
  // A field named "message" shows its value alone; other fields show as name=value. Parts are
  // joined by two spaces, with no leading spaces when the text is empty.
  EXPECT_EQ(timing_fields("font set refreshed", fields),
            "font set refreshed  changed=false late  n=3");
  EXPECT_EQ(timing_fields("", fields), "changed=false late  n=3");
}

TEST(TimingLayer, EventsPrintAtOnceOutsideSpansAndWithTheTreeInside) {
  std::vector<std::string> out;
  auto layer =
      std::make_shared<TimingLayer>([&](std::string_view s) { out.emplace_back(s); }, kPlain);
  // The layer is the process's only sink until reset_sinks, which runs before the checks so no
  // later event reaches out.
  runtime::trace::set_sinks({layer}, nullptr);
  runtime::trace::info("alone", {{"n", 1}});
  {
    runtime::trace::Span root(Level::kInfo, "root");
    { runtime::trace::Span child(Level::kInfo, "child"); }
    runtime::trace::warn("after child");
    // Only the "alone" line so far: events inside a span wait for the root to close.
    EXPECT_EQ(out.size(), 1u);  // nothing of the tree before the root closes
  }
  runtime::trace::reset_sinks();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "ℹ alone  n=1\n");
  auto& tree = out[1];
  // Ten bytes: the newline, 3 bytes for "▶" and " root ".
  EXPECT_EQ(tree.substr(0, 10), "\n▶ root ");
  auto child = tree.find("├ child");
  auto event = tree.find("│ ⚠ after child\n");
  ASSERT_NE(child, std::string::npos) << tree;
  ASSERT_NE(event, std::string::npos) << tree;
  EXPECT_LT(child, event);
}

}  // namespace
}  // namespace tovana::app
