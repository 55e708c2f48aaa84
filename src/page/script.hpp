#pragma once
// The two formats in which a translator delivers a finished translation as a text file.
//
// markers: numbered page headers ("12#", or a range "12-13#" that opens page 12), one entry per
// line, continuation lines starting with "//", separators, "[[notes]]", "[blank]" to empty the
// page so far, and "end#" to stop.
//
// labelplus: the label files of the LabelPlus tool. A page header is a run of ">", the image name
// in brackets and a run of "<"; a label line is a run of hyphens, the label number in brackets,
// more hyphens and "[x,y,group]" with x and y fractions of the page; the label's text follows on
// the lines below it.
//
// A text holding a single labelplus page header anywhere is read as labelplus throughout. Both
// formats accept a byte-order mark and CRLF line ends. An entry may begin with tags in brackets;
// "[sfx]" (any case) marks a sound effect and every other tag is dropped.

#include "page/types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovana::page::script {

enum class ScriptFormat { kMarkers, kLabelplus };

// "markers" or "labelplus".
std::string_view format_name(ScriptFormat format);

// A markers page number (1 to 9999) or a labelplus image name, trimmed.
using PageKey = std::variant<std::uint32_t, std::string>;

struct ScriptEntry {
  // Trimmed, without its leading tags; the lines of one entry are joined with LF.
  std::string text;
  // Fractions of the page width and height, each within [0, 1]: every labelplus entry has one,
  // no markers entry does.
  std::optional<Point> position;
  bool sound_effect = false;

  friend bool operator==(const ScriptEntry&, const ScriptEntry&) = default;
};

struct ScriptPage {
  PageKey key;
  // Never empty.
  std::vector<ScriptEntry> entries;

  friend bool operator==(const ScriptPage&, const ScriptPage&) = default;
};

struct Script {
  // In file order, never empty; a key may occur more than once.
  std::vector<ScriptPage> pages;
  ScriptFormat format = ScriptFormat::kMarkers;

  friend bool operator==(const Script&, const Script&) = default;
};

// The whole file as UTF-8; none when it holds no page with an entry.
std::optional<Script> parse(std::string_view text);

// The image name when the line is a labelplus page header.
std::optional<std::string> labelplus_page(std::string_view line);

// The entry text after its leading tags, trimmed, and whether one of them was "sfx"; no position.
ScriptEntry tagged(std::string_view text);

}  // namespace tovana::page::script
