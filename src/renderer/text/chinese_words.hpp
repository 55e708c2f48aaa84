#pragma once
// Chinese word segmentation: the most probable cut of each run of Han ideographs by a word
// dictionary with frequencies, and a hidden Markov model (states begin, middle, end, single) for
// the stretches the dictionary does not know. The dictionary and the model tables are the data
// files that the jieba package installs (kDataDir), read by this segmenter on the first text that
// needs them and shared read-only by all threads afterwards.

#include <cstddef>
#include <string_view>
#include <vector>

namespace tovana::renderer::chinese_words {

inline constexpr std::string_view kDataDir = "/usr/lib/python3/dist-packages/jieba";

struct Word {
  std::size_t start = 0;  // byte offsets into the text
  std::size_t end = 0;
};

// The words of more than one character, in text order; characters outside runs of Han ideographs
// are never part of one. Empty when the data files are missing or unreadable.
std::vector<Word> words(std::string_view text);

// False when the data files could not be read (the first call loads them).
bool available();

}  // namespace tovana::renderer::chinese_words
