/*
 * Splits runs of Han ideographs into words. words() scans the UTF-8 text, collects each run with
 * the byte offset of every character, and hands runs of two or more characters to one Segmenter
 * that is loaded on first use. The Segmenter picks the most probable route through a
 * word-frequency dictionary by dynamic programming from the end of the run. It then passes each
 * stretch of single characters that the dictionary lacks as a whole to a Viterbi decode over four
 * states. TableReader parses the model tables into nested keys and numbers, and load_model turns
 * them into start, transition and emission log probabilities.
 */
#include "renderer/text/chinese_words.hpp"

#include <unicode/utf8.h>

#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unordered_map>

namespace tovana::renderer::chinese_words {
namespace {

// Files larger than this are refused before any byte is read.
constexpr std::uintmax_t kMaxDataFile = 64u << 20;
// Stands in for the log of zero for states, transitions and emissions the tables omit; sums of a
// few such terms stay finite, so comparisons keep working.
constexpr double kMinLogProb = -3.14e100;
// States of the model: begin, end, middle, single, in the order the tables name them.
enum State : int { B = 0, E = 1, M = 2, S = 3 };
constexpr std::array<char, 4> kStateNames{'B', 'E', 'M', 'S'};

bool is_han(char32_t c) {
  // Only this code point range counts as Han; any other character, including ideographs outside
  // it, ends a run.
  return c >= 0x4E00 && c <= 0x9FD5;
}

std::optional<std::string> read_capped(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxDataFile) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  in.read(out.data(), static_cast<std::streamsize>(size));
  // Trimmed to the bytes actually read, so a file that shrinks after its size is taken gives the
  // shorter text.
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// The model tables are Python literals: P={'key': number or {...}, ...}. This reads exactly that
// shape: quoted keys with \uXXXX escapes, floating numbers, nested braces.
class TableReader {
 public:
  explicit TableReader(std::string_view text) : s_(text) {}

  struct Value {
    double number = 0;
    std::vector<std::u32string> keys;
    std::vector<Value> values;  // one per key
  };

  std::optional<Value> table() {
    // Everything before the first "P=" is ignored.
    const auto at = s_.find("P=");
    if (at == std::string_view::npos) return std::nullopt;
    i_ = at + 2;
    Value v;
    if (!value(v, 0)) return std::nullopt;
    return v;
  }

 private:
  void skip() {
    while (i_ < s_.size() && (std::isspace(static_cast<unsigned char>(s_[i_])) != 0))
      ++i_;
  }
  bool value(Value& out, int depth) {
    skip();
    // A number sits at depth 2 at most, so a third level of braces fails the whole table.
    if (i_ >= s_.size() || depth > 2) return false;
    if (s_[i_] != '{') {
      // A number runs to the next comma, closing brace or white space; strtod must consume all of
      // it, so an empty or partly numeric token fails.
      std::size_t j = i_;
      while (j < s_.size() && s_[j] != ',' && s_[j] != '}' &&
             !std::isspace(static_cast<unsigned char>(s_[j])))
        ++j;
      const std::string num(s_.substr(i_, j - i_));
      char* end = nullptr;
      out.number = std::strtod(num.c_str(), &end);
      if (num.empty() || end != num.c_str() + num.size()) return false;
      i_ = j;
      return true;
    }
    ++i_;
    for (;;) {
      skip();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      std::u32string key;
      if (!string(key)) return false;
      skip();
      if (i_ >= s_.size() || s_[i_] != ':') return false;
      ++i_;
      Value v;
      if (!value(v, depth + 1)) return false;
      out.keys.push_back(std::move(key));
      out.values.push_back(std::move(v));
      skip();
      // The comma is optional, and a trailing comma before the closing brace is accepted.
      if (i_ < s_.size() && s_[i_] == ',') ++i_;
    }
  }
  bool string(std::u32string& out) {
    if (s_[i_] != '\'' && s_[i_] != '"') return false;
    const char quote = s_[i_++];
    while (i_ < s_.size() && s_[i_] != quote) {
      if (s_[i_] == '\\' && i_ + 5 < s_.size() && s_[i_ + 1] == 'u') {
        unsigned cp = 0;
        const auto* first = s_.data() + i_ + 2;
        auto r = std::from_chars(first, first + 4, cp, 16);
        if (r.ptr != first + 4) return false;
        out.push_back(static_cast<char32_t>(cp));
        i_ += 6;
        continue;
      }
      const auto n = static_cast<std::int32_t>(s_.size());
      auto j = static_cast<std::int32_t>(i_);
      UChar32 c;
      U8_NEXT(reinterpret_cast<const std::uint8_t*>(s_.data()), j, n, c);
      // Invalid UTF-8 inside a key fails the whole table.
      if (c < 0) return false;
      out.push_back(static_cast<char32_t>(c));
      i_ = static_cast<std::size_t>(j);
    }
    // An unterminated string fails.
    if (i_ >= s_.size()) return false;
    ++i_;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Maps a one-character key 'B', 'E', 'M' or 'S' to its State; any other key gives -1, which makes
// load_model fail.
int state_index(const std::u32string& key) {
  if (key.size() != 1) return -1;
  for (int k = 0; k < 4; ++k) {
    if (key[0] == static_cast<char32_t>(kStateNames[static_cast<std::size_t>(k)])) return k;
  }
  return -1;
}

class Segmenter {
 public:
  bool load(const std::filesystem::path& dir) {
    auto dict = read_capped(dir / "dict.txt");
    auto start = read_capped(dir / "finalseg" / "prob_start.py");
    auto trans = read_capped(dir / "finalseg" / "prob_trans.py");
    auto emit = read_capped(dir / "finalseg" / "prob_emit.py");
    if (!dict || !start || !trans || !emit) return false;
    if (!load_dict(*dict) || !load_model(*start, *trans, *emit)) {
      // Together with the optional in segmenter(), this means a failed load leaves no usable
      // segmenter behind.
      freq_.clear();
      return false;
    }
    return true;
  }

  // The words of one run of Han ideographs, as [start, end) character indices.
  void cut(const std::u32string& run, std::vector<std::pair<std::size_t, std::size_t>>& out) const {
    const std::size_t n = run.size();
    // Best route from each position to the end: the log probability and the end of its first word.
    std::vector<std::pair<double, std::size_t>> route(n + 1, {0.0, 0});
    std::u32string key;
    // Walks backwards, so route[idx + len] is already final; route[n] stays {0, 0} as the empty
    // tail.
    for (std::size_t idx = n; idx-- > 0;) {
      bool any = false;
      std::pair<double, std::size_t> best{0.0, 0};
      // Substrings longer than the longest dictionary word cannot match, so they are not looked
      // up.
      const std::size_t longest = std::min(max_len_, n - idx);
      for (std::size_t len = 1; len <= longest; ++len) {
        key.assign(run, idx, len);
        auto it = freq_.find(key);
        // Zero frequencies are skipped because their log would be minus infinity.
        if (it == freq_.end() || it->second == 0) continue;
        const std::pair<double, std::size_t> cand{
            std::log(static_cast<double>(it->second)) - log_total_ + route[idx + len].first,
            idx + len - 1};
        // Pairs compare the probability first and then the end index, so a tie goes to the longer
        // word: equal scores for lengths 1 and 2 at idx 4 keep {p, 5} over {p, 4}.
        if (!any || cand > best) best = cand;
        any = true;
      }
      if (!any) {
        // A character the dictionary lacks stands alone with frequency one.
        best = {-log_total_ + route[idx + 1].first, idx};
      }
      route[idx] = best;
    }

    // Collects consecutive one-character steps of the route, which may together form a word the
    // dictionary does not hold.
    std::size_t buf_start = 0;
    std::size_t buf_len = 0;
    auto flush = [&] {
      if (buf_len > 1) {
        key.assign(run, buf_start, buf_len);
        auto it = freq_.find(key);
        // A buffer of one character adds nothing, since out only ever receives words from the
        // route of two or more characters or from hmm_cut.
        if (it == freq_.end() || it->second == 0) hmm_cut(run, buf_start, buf_len, out);
        // A known buffer is left as single characters.
      }
      buf_len = 0;
    };
    std::size_t x = 0;
    while (x < n) {
      // route[x].second is the last index of the word, so y is its exclusive end.
      const std::size_t y = route[x].second + 1;
      if (y - x == 1) {
        if (buf_len == 0) buf_start = x;
        ++buf_len;
      } else {
        flush();
        out.emplace_back(x, y);
      }
      x = y;
    }
    flush();
  }

 private:
  bool load_dict(std::string_view text) {
    std::size_t i = 0;
    std::uint64_t total = 0;
    while (i < text.size()) {
      std::size_t eol = text.find('\n', i);
      // A final line without a newline is still read.
      if (eol == std::string_view::npos) eol = text.size();
      std::string_view line = text.substr(i, eol - i);
      i = eol + 1;
      const auto sp = line.find(' ');
      // The word is the text before the first space; lines without a space, or starting with one,
      // are skipped.
      if (sp == std::string_view::npos || sp == 0) continue;
      std::string_view rest = line.substr(sp + 1);
      std::uint64_t f = 0;
      // from_chars stops at the next space, so "word 5 n" reads frequency 5 and ignores the tag.
      auto r = std::from_chars(rest.data(), rest.data() + rest.size(), f);
      // Bounding each frequency keeps total far from overflowing 64 bits within the file size cap.
      if (r.ec != std::errc() || f > (1ull << 40)) continue;
      std::u32string word;
      const auto* s = reinterpret_cast<const std::uint8_t*>(line.data());
      std::int32_t k = 0;
      const auto n = static_cast<std::int32_t>(sp);
      bool ok = true;
      while (k < n) {
        UChar32 c;
        U8_NEXT(s, k, n, c);
        // One invalid byte drops the whole line.
        if (c < 0) ok = false;
        word.push_back(static_cast<char32_t>(c));
      }
      if (!ok) continue;
      max_len_ = std::max(max_len_, word.size());
      total += f;
      // A repeated word keeps its last frequency, while total adds every occurrence.
      freq_[std::move(word)] = f;
    }
    // An empty dictionary, or one of only zero frequencies, fails the load.
    if (total == 0) return false;
    log_total_ = std::log(static_cast<double>(total));
    return true;
  }

  bool load_model(std::string_view start, std::string_view trans, std::string_view emit) {
    auto s = TableReader(start).table();
    auto t = TableReader(trans).table();
    auto e = TableReader(emit).table();
    if (!s || !t || !e) return false;
    // Entries the tables leave out keep kMinLogProb.
    start_.fill(kMinLogProb);
    for (auto& row : trans_)
      row.fill(kMinLogProb);
    for (std::size_t i = 0; i < s->keys.size(); ++i) {
      const int a = state_index(s->keys[i]);
      if (a < 0) return false;
      start_[static_cast<std::size_t>(a)] = s->values[i].number;
    }
    for (std::size_t i = 0; i < t->keys.size(); ++i) {
      const int a = state_index(t->keys[i]);
      if (a < 0) return false;
      const auto& row = t->values[i];
      for (std::size_t j = 0; j < row.keys.size(); ++j) {
        const int b = state_index(row.keys[j]);
        if (b < 0) return false;
        trans_[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)] = row.values[j].number;
      }
    }
    for (std::size_t i = 0; i < e->keys.size(); ++i) {
      const int a = state_index(e->keys[i]);
      if (a < 0) return false;
      const auto& row = e->values[i];
      for (std::size_t j = 0; j < row.keys.size(); ++j) {
        // Emission keys of more than one character are ignored.
        if (row.keys[j].size() == 1)
          emit_[static_cast<std::size_t>(a)][row.keys[j][0]] = row.values[j].number;
      }
    }
    return true;
  }

  double emit(int state, char32_t c) const {
    const auto& m = emit_[static_cast<std::size_t>(state)];
    auto it = m.find(c);
    return it == m.end() ? kMinLogProb : it->second;
  }

  // Viterbi over the states; a word runs from a begin to the next end, a single is a word alone.
  void hmm_cut(const std::u32string& run, std::size_t first, std::size_t len,
               std::vector<std::pair<std::size_t, std::size_t>>& out) const {
    // The states each state may follow.
    static constexpr std::array<std::array<int, 2>, 4> kPrev{{{E, S}, {B, M}, {M, B}, {S, E}}};
    std::vector<std::array<double, 4>> v(len);
    std::vector<std::array<int, 4>> from(len);
    for (int y = 0; y < 4; ++y) {
      // The first character has no predecessor and scores only its start and emission.
      v[0][static_cast<std::size_t>(y)] = start_[static_cast<std::size_t>(y)] + emit(y, run[first]);
    }
    for (std::size_t t = 1; t < len; ++t) {
      for (int y = 0; y < 4; ++y) {
        const double em = emit(y, run[first + t]);
        bool any = false;
        double best = 0;
        int best_state = 0;
        for (int y0 : kPrev[static_cast<std::size_t>(y)]) {
          const double p = v[t - 1][static_cast<std::size_t>(y0)] +
                           trans_[static_cast<std::size_t>(y0)][static_cast<std::size_t>(y)] + em;
          // Ties go to the state with the greater name, as a comparison of (probability, name).
          if (!any || p > best ||
              (p == best && kStateNames[static_cast<std::size_t>(y0)] >
                                kStateNames[static_cast<std::size_t>(best_state)])) {
            best = p;
            best_state = y0;
          }
          any = true;
        }
        v[t][static_cast<std::size_t>(y)] = best;
        from[t][static_cast<std::size_t>(y)] = best_state;
      }
    }
    // The stretch must end on a finished word, S or E; a tie goes to S.
    int state = v[len - 1][S] >= v[len - 1][E] ? S : E;
    std::vector<int> path(len);
    for (std::size_t t = len; t-- > 0;) {
      path[t] = state;
      if (t > 0) state = from[t][static_cast<std::size_t>(state)];
    }
    std::size_t begin = 0;
    std::size_t next = 0;
    // Words run from a B to the next E; an S gives a single character, which is not emitted. For
    // example the path B M E S B E gives [0, 3) and [4, 6).
    for (std::size_t i = 0; i < len; ++i) {
      if (path[i] == B) {
        begin = i;
      } else if (path[i] == E) {
        if (i > begin) out.emplace_back(first + begin, first + i + 1);
        next = i + 1;
      } else if (path[i] == S) {
        next = i + 1;
      }
    }
    if (len - next > 1) out.emplace_back(first + next, first + len);
  }

  std::unordered_map<std::u32string, std::uint64_t> freq_;
  std::size_t max_len_ = 0;
  double log_total_ = 0;
  std::array<double, 4> start_{};
  std::array<std::array<double, 4>, 4> trans_{};
  std::array<std::unordered_map<char32_t, double>, 4> emit_;
};

const Segmenter* segmenter() {
  // Made on the first text that needs it; function-local statics are initialised exactly once.
  static const std::optional<Segmenter> instance = []() -> std::optional<Segmenter> {
    Segmenter s;
    // A failed load is cached as nullopt and never retried.
    if (!s.load(std::filesystem::path(kDataDir))) return std::nullopt;
    return s;
  }();
  return instance ? &*instance : nullptr;
}

}  // namespace

bool available() {
  return segmenter() != nullptr;
}

std::vector<Word> words(std::string_view text) {
  std::vector<Word> out;
  const Segmenter* seg = segmenter();
  if (seg == nullptr) return out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  std::u32string run;
  // Holds one entry per character plus a final end entry; for "中文" they are 0, 3, 6, so the cut
  // [0, 2) becomes bytes [0, 6).
  std::vector<std::size_t> offsets;  // byte offset of each character of the run, and its end
  std::vector<std::pair<std::size_t, std::size_t>> cut;
  auto finish = [&] {
    // A one-character run can hold no word of two or more characters.
    if (run.size() > 1) {
      cut.clear();
      seg->cut(run, cut);
      for (auto [a, b] : cut)
        out.push_back(Word{offsets[a], offsets[b]});
    }
    run.clear();
    offsets.clear();
  };
  while (i < n) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // An invalid byte sequence ends a run like any character that is not Han.
    if (c >= 0 && is_han(static_cast<char32_t>(c))) {
      if (run.empty())
        offsets.clear();
      else
        offsets.pop_back();
      run.push_back(static_cast<char32_t>(c));
      offsets.push_back(static_cast<std::size_t>(at));
      offsets.push_back(static_cast<std::size_t>(i));
    } else {
      finish();
    }
  }
  finish();
  return out;
}

}  // namespace tovana::renderer::chinese_words
