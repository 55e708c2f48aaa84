#pragma once
// The timing tree: a developer's view of where the time of a piece of work went. Each finished
// top-level span is printed on standard error as one line per span (name, fields, a bar showing
// when in the root's lifetime it ran, its duration and its share of the root) and one line per
// event inside it:
//
//   ▶ open_project  name=Vol 1 ........... █████████████████████████████████   1.23s  100%
//   ├ read_state .......................... ████████████░░░░░░░░░░░░░░░░░░░░░   402ms   33%
//   │ ℹ state read  bytes=1204
//
// The renderer here is pure: it turns finished nodes into text for a given width and colour
// choice. TimingLayer (timing_layer.hpp) builds the nodes and prints them.

#include "runtime/trace.hpp"

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovana::app {

struct TimingNode;

struct TimingSpan {
  std::string name;
  std::string fields;  // the text of the span's fields (timing_fields)
  std::vector<TimingNode> children;
  std::chrono::nanoseconds duration{0};
  std::chrono::nanoseconds offset{0};  // from the start of the outermost timed ancestor
};

struct TimingEvent {
  runtime::trace::Level level = runtime::trace::Level::kInfo;
  std::string text;
};

struct TimingNode {
  std::variant<TimingSpan, TimingEvent> item;
};

struct TreeStyle {
  int width = 80;      // terminal columns
  bool color = false;  // write terminal escape codes
};

// The style of standard error's tree: the column count of the terminal on standard output (80 when
// it is none; 120 for a terminal of 20 columns or fewer), and colour as the terminal conventions
// say (NO_COLOR, TERM, CLICOLOR, CLICOLOR_FORCE).
TreeStyle terminal_tree_style();
// The colour rule alone, from the variables' values (null: unset).
bool color_wanted(bool is_terminal, const char* no_color, const char* term, const char* clicolor,
                  const char* clicolor_force);

// The text of a message and fields: the message, then each field as name=value, the message
// separated by one space from what came before and the fields by two.
std::string timing_fields(std::string_view message, std::span<const runtime::trace::Field> fields);

// The width of text in terminal columns: two for a wide or fullwidth character, none for a
// combining mark or a format character, one for any other character and for a byte that is none.
std::size_t text_width(std::string_view text);
// The text when it fits in `n` columns; otherwise n dots when n < 3, else its first n − 2 bytes,
// cut back to a whole character, and "..".
std::string truncate_text(std::string_view text, std::size_t n);
// "999µs", "1ms", "1.23s".
std::string format_duration(std::chrono::nanoseconds d);

// A tree as printed when its root closes: an empty line, then the span lines. An event root is
// its one line.
std::string render_root(const TimingNode& root, const TreeStyle& style);
// One span line and those of its children, at `depth`, bars measured against `total`.
std::string render_span(const TimingSpan& span, int depth, std::chrono::nanoseconds total,
                        const TreeStyle& style);
std::string render_event(const TimingEvent& event, int depth, const TreeStyle& style);

}  // namespace tovana::app
