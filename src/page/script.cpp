/*
 * Reads a translator's script file into pages of entries. `parse` strips a UTF-8 byte-order mark,
 * splits lines with `lines_of`, and chooses labelplus when any line is a labelplus page header,
 * markers otherwise. Both parsers feed a `Pages` collector, which keeps only pages that end up
 * with an entry. Both build entries through `tagged`, which strips bracket tags and notes a sound
 * effect. `parse` returns none when no page survives.
 */
#include "page/script.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>

namespace tovana::page::script {

namespace {

std::string_view trim_start(std::string_view s) {
  return base::trim_white_space_start(s);
}

std::string_view trim_end(std::string_view s) {
  return base::trim_white_space_end(s);
}

std::string_view trim(std::string_view s) {
  return trim_end(trim_start(s));
}

// Case folding is ASCII only; bytes outside A–Z, UTF-8 sequences included, must match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Lines split at LF, a CR right before the LF going with it; a last line without LF counts.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // An empty text gives no lines, and a text ending in LF gives no empty last line. A CR that is
  // not directly before an LF stays in its line.
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

// 1 to 4 ASCII digits.
std::optional<std::uint32_t> page_digits(std::string_view s) {
  // Allowing at most 4 digits keeps n within 9999, so it cannot overflow. Leading zeros are
  // allowed, so "0012" is 12.
  if (s.empty() || s.size() > 4) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + std::uint32_t(c - '0');
  }
  return n;
}

// The page a markers header opens.
std::optional<std::uint32_t> markers_page(std::string_view line) {
  // "12#" gives 12 and "12 - 13 #" gives 12; the part after the dash must also be digits but is
  // not kept. "-13#" leaves the first part empty and fails, and page 0 is refused.
  if (line.empty() || line.back() != '#') return std::nullopt;
  const std::string_view number = trim_end(line.substr(0, line.size() - 1));
  std::optional<std::uint32_t> first;
  if (const std::size_t dash = number.find('-'); dash != std::string_view::npos) {
    first = page_digits(trim(number.substr(0, dash)));
    if (!page_digits(trim(number.substr(dash + 1)))) return std::nullopt;
  } else {
    first = page_digits(number);
  }
  if (!first || *first < 1) return std::nullopt;
  return first;
}

bool is_separator(std::string_view line) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < line.size();) {
    const auto [c, n] = base::utf8_decode_lossy(line, i);
    // Counts decoded code points, not bytes, so a lone em dash (three bytes) is one character and
    // not a separator, while "——" is.
    if (c != U'*' && c != U'-' && c != U'=' && c != U'_' && c != U'~' && c != 0x2014) return false;
    ++count;
    i += n;
  }
  return count >= 2;
}

bool is_note(std::string_view line) {
  return line.size() >= 2 && line.starts_with("[[") && line.ends_with("]]");
}

// A label coordinate. Only finite numbers count: a label at NaN or infinity has no place on the
// page, so such a line is text.
std::optional<float> coordinate(std::string_view field) {
  field = trim(field);
  // A single leading '+' is removed because std::from_chars does not accept it; a second sign
  // after it, as in "+-0.5", is refused.
  if (!field.empty() && field.front() == '+') {
    field.remove_prefix(1);
    if (field.empty() || field.front() == '+' || field.front() == '-') return std::nullopt;
  }
  float v = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc{} || end != field.data() + field.size() || !std::isfinite(v))
    return std::nullopt;
  // The whole field must parse. The value is clamped to the page, so "1.5" gives 1 and "-0.2"
  // gives 0.
  return std::clamp(v, 0.0f, 1.0f);
}

std::optional<Point> label_position(std::string_view line) {
  if (!line.starts_with("----") || !line.ends_with("]")) return std::nullopt;
  // The last '[' opens the coordinates, so "----[3]----[0.25,0.5,1]" gives x 0.25 and y 0.5. A
  // third field is cut off and may be absent.
  const std::size_t open = line.rfind('[');
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view inner = line.substr(open + 1, line.size() - 1 - (open + 1));
  const std::size_t comma = inner.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view rest = inner.substr(comma + 1);
  const std::size_t second = rest.find(',');
  if (second != std::string_view::npos) rest = rest.substr(0, second);
  const auto x = coordinate(inner.substr(0, comma));
  const auto y = coordinate(rest);
  if (!x || !y) return std::nullopt;
  return Point{*x, *y};
}

class Pages {
 public:
  void open(PageKey key) {
    // Opening a page closes the current one first, so a repeated key starts a separate page.
    close();
    current_ = ScriptPage{std::move(key), {}};
  }
  void close() {
    // Pages with no entries are dropped here, which keeps every returned page non-empty.
    if (current_ && !current_->entries.empty()) pages_.push_back(std::move(*current_));
    current_.reset();
  }
  // The page being filled; none before the first header.
  ScriptPage* current() { return current_ ? &*current_ : nullptr; }
  std::vector<ScriptPage> take() {
    close();
    return std::move(pages_);
  }

 private:
  std::vector<ScriptPage> pages_;
  std::optional<ScriptPage> current_;
};

std::vector<ScriptPage> parse_markers(const std::vector<std::string_view>& lines) {
  Pages pages;
  for (const std::string_view raw : lines) {
    const std::string_view line = trim(raw);
    // "end#" in any case ends the parse, and later lines are ignored.
    if (equals_ignoring_case(line, "end#")) break;
    if (const auto number = markers_page(line)) {
      pages.open(*number);
      continue;
    }
    ScriptPage* page = pages.current();
    // Headers are checked before this, so blank lines and any text before the first header are
    // skipped.
    if (line.empty() || page == nullptr) continue;
    if (is_separator(line) || is_note(line)) continue;
    if (equals_ignoring_case(line, "[blank]")) {
      // Drops everything the page has collected so far; later lines still add to the same page.
      page->entries.clear();
      continue;
    }
    if (line.starts_with("//")) {
      const std::string_view rest = trim(line.substr(2));
      if (rest.empty()) continue;
      // A continuation with no entry before it on this page becomes an entry of its own. Otherwise
      // it is appended after an LF without tag stripping.
      if (page->entries.empty()) {
        page->entries.push_back(tagged(rest));
      } else {
        std::string& text = page->entries.back().text;
        text += '\n';
        text += rest;
      }
      continue;
    }
    ScriptEntry entry = tagged(line);
    // A line holding only tags, such as "[sfx]", gives no entry.
    if (!entry.text.empty()) page->entries.push_back(std::move(entry));
  }
  return pages.take();
}

std::vector<ScriptPage> parse_labelplus(const std::vector<std::string_view>& lines) {
  Pages pages;
  struct Label {
    Point position;
    std::string text;
    bool first = true;
  };
  std::optional<Label> label;
  // Turns the pending label into an entry on the current page when its trimmed text is not empty;
  // a label without text is dropped.
  const auto close_label = [&] {
    if (!label) return;
    const std::string_view text = trim(label->text);
    if (!text.empty() && pages.current() != nullptr) {
      ScriptEntry entry = tagged(text);
      entry.position = label->position;
      pages.current()->entries.push_back(std::move(entry));
    }
    label.reset();
  };
  for (const std::string_view line : lines) {
    // Headers are matched on the raw line, which labelplus_page trims itself.
    if (auto name = labelplus_page(line)) {
      close_label();
      pages.open(std::move(*name));
      continue;
    }
    // Labels and text before the first page header are ignored. So are text lines before a page's
    // first label, by the check below.
    if (pages.current() == nullptr) continue;
    if (const auto position = label_position(trim(line))) {
      close_label();
      label = Label{*position, {}};
      continue;
    }
    if (!label) continue;
    if (!label->first) label->text += '\n';
    // Only the end is trimmed, so indentation inside a label survives. close_label later trims the
    // whole text, which removes leading and trailing blank lines but keeps inner ones.
    label->text += trim_end(line);
    label->first = false;
  }
  close_label();
  return pages.take();
}

}  // namespace

std::string_view format_name(ScriptFormat format) {
  return format == ScriptFormat::kMarkers ? "markers" : "labelplus";
}

std::optional<std::string> labelplus_page(std::string_view line) {
  line = trim(line);
  if (line.empty() || line.front() != '>') return std::nullopt;
  // The leading run of '>' (opening) and the trailing run of '<' (closing) must add up to at least
  // 2, so ">[p1.png]<" is a header and ">[p1.png]" is not. A line of nothing but '>' has no name.
  const std::size_t opening = line.find_first_not_of('>');
  if (opening == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(opening);
  const std::size_t last = rest.find_last_not_of('<');
  if (last == std::string_view::npos) return std::nullopt;
  const std::size_t closing = rest.size() - 1 - last;
  rest = rest.substr(0, last + 1);
  if (opening + closing < 2) return std::nullopt;
  if (rest.size() < 2 || rest.front() != '[' || rest.back() != ']') return std::nullopt;
  const std::string_view name = trim(rest.substr(1, rest.size() - 2));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

ScriptEntry tagged(std::string_view text) {
  ScriptEntry entry;
  // Strips leading bracketed tags one after another, so "[sfx] [big] BOOM" gives "BOOM" marked as
  // a sound effect. "[[" is not a tag, and an unclosed '[' stops the stripping and stays in the
  // text.
  while (text.size() >= 2 && text[0] == '[' && text[1] != '[') {
    const std::size_t close = text.find(']', 1);
    if (close == std::string_view::npos) break;
    if (equals_ignoring_case(trim(text.substr(1, close - 1)), "sfx")) entry.sound_effect = true;
    text = trim_start(text.substr(close + 1));
  }
  entry.text = std::string(trim(text));
  return entry;
}

std::optional<Script> parse(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::vector<std::string_view> lines = lines_of(text);
  const bool labelplus =
      std::any_of(lines.begin(), lines.end(), [](std::string_view l) { return labelplus_page(l); });
  Script script;
  script.format = labelplus ? ScriptFormat::kLabelplus : ScriptFormat::kMarkers;
  script.pages = labelplus ? parse_labelplus(lines) : parse_markers(lines);
  if (script.pages.empty()) return std::nullopt;
  return script;
}

}  // namespace tovana::page::script
