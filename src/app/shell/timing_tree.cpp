/*
 * Renders finished timing trees as text: render_root starts a tree, render_span writes one line
 * per span and recurses into its children at depth + 1, keeping the root's duration as the scale,
 * and render_event writes one line per event. Every coloured piece goes through paint, so with
 * colour off the output keeps the same layout as plain text. The width helpers text_width,
 * truncate_text and pad_left count terminal columns rather than bytes, which keeps the bar and
 * duration columns aligned for wide and combining characters.
 */
#include "app/shell/timing_tree.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace tovana::app {
namespace {

using runtime::trace::Level;

constexpr const char* kReset = "\x1b[0m";
// Tree guides take their colour from this table by depth, cycling every six levels, so level 6
// uses the same entry as level 0.
constexpr int kDepthColors[6] = {6, 4, 5, 2, 3, 1};

struct Ink {
  int color = -1;  // ANSI colour number, -1 for none
  bool bold = false;
  bool dim = false;
};

// Escape codes are written only when colour is on and the ink sets something. Each painted piece
// ends with a reset, so no attribute carries into the next piece or the next line.
void paint(std::string& out, const TreeStyle& style, const Ink& ink, std::string_view text) {
  if (!style.color || (ink.color < 0 && !ink.bold && !ink.dim)) {
    out += text;
    return;
  }
  if (ink.bold) out += "\x1b[1m";
  if (ink.dim) out += "\x1b[2m";
  // A colour number n becomes the foreground code "\x1b[3nm", for example 3 gives "\x1b[33m".
  if (ink.color >= 0) out += fmt::format("\x1b[3{}m", ink.color);
  out += text;
  out += kReset;
}

Ink depth_ink(int level) {
  return Ink{kDepthColors[level % 6], false, false};
}

Ink duration_ink(std::chrono::nanoseconds d) {
  using std::chrono::milliseconds;
  // Duration bands run as under 50ms, under 200ms, under 1s, and 1s or more. A 402ms span, for
  // example, falls in the third band.
  if (d < milliseconds(50)) return Ink{-1, false, true};
  if (d < milliseconds(200)) return Ink{2, false, false};
  if (d < milliseconds(1000)) return Ink{3, false, false};
  return Ink{1, true, false};
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i)
    out += s;
  return out;
}

// Padding is by columns, not bytes: "999µs" is 6 bytes but 5 columns, so a width of 8 adds 3
// spaces. Text already at or past the width is returned unpadded.
std::string pad_left(std::string_view text, std::size_t columns) {
  auto w = text_width(text);
  std::string out = w < columns ? std::string(columns - w, ' ') : std::string();
  out += text;
  return out;
}

// Nearest integer, halves away from zero.
long round_half_away(double v) {
  return std::lround(v);
}

}  // namespace

bool color_wanted(bool is_terminal, const char* no_color, const char* term, const char* clicolor,
                  const char* clicolor_force) {
  // CLICOLOR_FORCE set to anything but "0" turns colour on even without a terminal. NO_COLOR turns
  // it off whenever it is set, even empty, because only null counts as unset.
  if (clicolor_force && std::string_view(clicolor_force) != "0") return true;
  if (!is_terminal || no_color) return false;
  if (!term || std::string_view(term) == "dumb") return false;
  // CLICOLOR matters only when it is exactly "0"; when it is unset or has any other value, colour
  // stays on.
  return !(clicolor && std::string_view(clicolor) == "0");
}

TreeStyle terminal_tree_style() {
  TreeStyle style;
  // The width comes from standard output's terminal. When that is not a terminal, or the ioctl
  // fails or reports zero columns, the TreeStyle default of 80 stays.
  bool tty = ::isatty(STDOUT_FILENO) == 1;
  winsize ws{};
  if (tty && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    style.width = ws.ws_col <= 20 ? 120 : ws.ws_col;
  }
  style.color = color_wanted(tty, std::getenv("NO_COLOR"), std::getenv("TERM"),
                             std::getenv("CLICOLOR"), std::getenv("CLICOLOR_FORCE"));
  return style;
}

// The message "state read" with the field bytes=1204 gives "state read  bytes=1204". A field named
// "message" is joined with one space, the way the message itself is.
std::string timing_fields(std::string_view message, std::span<const runtime::trace::Field> fields) {
  std::string out;
  if (!message.empty()) out += message;
  for (const auto& f : fields) {
    if (f.name == "message") {
      if (!out.empty()) out += ' ';
      out += f.value;
      continue;
    }
    if (!out.empty()) out += "  ";
    out += f.name;
    out += '=';
    out += f.value;
  }
  return out;
}

std::size_t text_width(std::string_view text) {
  std::size_t n = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT gives a negative code point for an ill-formed sequence and moves past it, so each
    // such sequence counts one column.
    if (c < 0) {  // a byte that is no character still shows as one
      ++n;
      continue;
    }
    // Nonspacing marks, enclosing marks and format characters add no column.
    if (U_GET_GC_MASK(c) & (U_GC_MN_MASK | U_GC_ME_MASK | U_GC_CF_MASK)) continue;
    auto east_asian = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    n += east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH ? 2 : 1;
  }
  return n;
}

std::string truncate_text(std::string_view text, std::size_t n) {
  if (text_width(text) <= n) return std::string(text);
  if (n < 3) return std::string(n, '.');
  // The cut is by bytes: n − 2 bytes leave room for the two dots. For example, "read_state" with n
  // = 6 becomes "read..".
  std::size_t end = std::min(n - 2, text.size());
  // The loop steps back while the byte at the cut is a continuation byte (10xxxxxx), so the kept
  // part ends on a whole character. Cutting "µs" at byte 1, for example, backs up to 0.
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  std::string out(text.substr(0, end));
  out += "..";
  return out;
}

std::string format_duration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Below 1ms, whole microseconds are shown, and below 1s whole milliseconds, both truncated. From
  // 1s up, seconds are shown with two decimals, so 1,234,567,890ns prints as "1.23s".
  if (d < milliseconds(1)) return fmt::format("{}µs", duration_cast<microseconds>(d).count());
  if (d < seconds(1)) return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
  return fmt::format("{:.2f}s", duration<double>(d).count());
}

std::string render_span(const TimingSpan& span, int depth, std::chrono::nanoseconds total,
                        const TreeStyle& style) {
  // Two fifths of the width hold the prefix, label and dot leader. The 15 columns after the bar
  // are a space, the 8-column duration, a space and the 5-column share. At width 80 this gives
  // label_columns 32 and a bar of 33 cells, never fewer than 6.
  const long width = style.width;
  const long label_columns = 2 * width / 5;
  // Each depth level takes 2 columns; depth 0 ("▶ ") and depth 1 both take 2.
  const long prefix_width = 2 * std::max(depth, 1);
  const long bar = std::max(width - label_columns - 15, 6L);

  std::string line;
  if (depth == 0) {
    paint(line, style, Ink{6, true, false}, "▶ ");
  } else {
    for (int i = 0; i + 1 < depth; ++i)
      paint(line, style, depth_ink(i), "│ ");
    paint(line, style, depth_ink(depth - 1), "├ ");
  }

  // One column is held back from the label so that at least one space separates it from the bar.
  const long room = std::max(label_columns - prefix_width - 1, 0L);
  std::string name = truncate_text(span.name, static_cast<std::size_t>(room));
  long label_width = static_cast<long>(text_width(name));
  paint(line, style, Ink{-1, true, false}, name);
  // Fields are shown only when at least one column is left for them after the name and the
  // two-space separator.
  if (!span.fields.empty() && label_width + 2 < room) {
    std::string fields =
        truncate_text(span.fields, static_cast<std::size_t>(room - label_width - 2));
    line += "  ";
    paint(line, style, Ink{-1, false, true}, fields);
    label_width += 2 + static_cast<long>(text_width(fields));
  }

  // With label_columns 32, prefix 2 and a label of 10 columns, the gap is 20: a space, 18 dim dots
  // and one plain dot. A gap under 3 becomes plain spaces, at least one.
  const long gap = std::max(label_columns - prefix_width - label_width, 0L);
  if (gap < 3) {
    line += std::string(static_cast<std::size_t>(std::max(gap, 1L)), ' ');
  } else {
    line += ' ';
    paint(line, style, Ink{-1, false, true}, std::string(static_cast<std::size_t>(gap - 2), '.'));
    line += '.';
  }

  // Without a positive total, the bar shows one filled cell at the left.
  long start = 0, filled = 1;
  if (total.count() > 0) {
    double t = static_cast<double>(total.count());
    // The start cell is bar × offset / total, clamped to 0…bar. The filled length is bar ×
    // duration / total, at least 1. With a bar of 33, a total of 1.23s and a span of 402ms at
    // offset 0, the start is 0 and round(10.78) gives 11 cells.
    start = std::min(
        round_half_away(static_cast<double>(bar) * static_cast<double>(span.offset.count()) / t),
        bar);
    start = std::max(start, 0L);
    filled = std::max(
        round_half_away(static_cast<double>(bar) * static_cast<double>(span.duration.count()) / t),
        1L);
  }
  // This clamp keeps start + filled within bar, so every line has exactly bar cells. When the
  // start is at the end, filled becomes 0.
  filled = std::min(bar - start, filled);
  const Ink ink = duration_ink(span.duration);
  paint(line, style, Ink{-1, false, true}, repeat("░", static_cast<std::size_t>(start)));
  paint(line, style, ink, repeat("█", static_cast<std::size_t>(filled)));
  paint(line, style, Ink{-1, false, true},
        repeat("░", static_cast<std::size_t>(bar - start - filled)));

  line += ' ';
  paint(line, style, ink, pad_left(format_duration(span.duration), 8));
  line += ' ';
  double share = total.count() > 0 ? static_cast<double>(span.duration.count()) /
                                         static_cast<double>(total.count()) * 100.0
                                   : 0.0;
  paint(line, style, Ink{-1, false, true}, fmt::format("{:>4.0f}%", share));
  line += '\n';

  // Children render in stored order with the same total, so their offsets and bars line up across
  // depths.
  for (const auto& child : span.children) {
    if (const auto* s = std::get_if<TimingSpan>(&child.item)) {
      line += render_span(*s, depth + 1, total, style);
    } else {
      line += render_event(std::get<TimingEvent>(child.item), depth + 1, style);
    }
  }
  return line;
}

// Events get one guide per depth level and no "├" branch. An event at depth 2, for example, starts
// with two "│ " guides.
std::string render_event(const TimingEvent& event, int depth, const TreeStyle& style) {
  std::string line;
  for (int i = 0; i < depth; ++i)
    paint(line, style, depth_ink(i), "│ ");
  switch (event.level) {
    case Level::kInfo:
      paint(line, style, Ink{6, false, false}, "ℹ");
      break;
    case Level::kWarn:
      paint(line, style, Ink{3, false, false}, "⚠");
      break;
    case Level::kError:
      paint(line, style, Ink{1, true, false}, "✗");
      break;
    case Level::kDebug:
    case Level::kTrace:
      paint(line, style, Ink{-1, false, true}, "·");
      break;
  }
  line += ' ';
  paint(line, style, Ink{-1, false, true}, event.text);
  line += '\n';
  return line;
}

// A span root is measured against its own duration, so its bar fills and its share reads 100%
// whenever the duration is positive. The leading empty line separates it from earlier output. An
// event root has no leading line.
std::string render_root(const TimingNode& root, const TreeStyle& style) {
  if (const auto* s = std::get_if<TimingSpan>(&root.item)) {
    std::string out(1, '\n');
    out += render_span(*s, 0, s->duration, style);
    return out;
  }
  return render_event(std::get<TimingEvent>(root.item), 0, style);
}

}  // namespace tovana::app
