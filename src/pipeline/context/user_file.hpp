#pragma once
// The user's own small files (glossaries, reader settings): read whole with a size cap, replaced
// whole through a temporary sibling so that a crash or a full disk never leaves half a file, and
// a file that could not be understood is kept aside rather than overwritten.

#include "pipeline/run/error.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovana::pipeline::user_file {

// Far above any real glossary list or settings file.
inline constexpr std::size_t kMaxBytes = 64u << 20;

struct Content {
  // False when there is no file at the path: nothing to protect.
  bool exists = false;
  // The bytes; none when the file exists but could not be read or was over kMaxBytes.
  std::optional<std::string> bytes;
};
Content read(const std::filesystem::path& path);

// Creates the missing folders, writes a sibling "{name}.tmp-{random}" and renames it over the
// path. Errors carry the operating system's message.
tl::expected<void, ErrorChain> replace(const std::filesystem::path& path, std::string_view bytes);

// Renames the file to the first free "{name}.unreadable", "{name}.unreadable-2", ... beside it
// and answers the new path; logs the warning "kept an unreadable file aside" with `path` and
// `kept`.
tl::expected<std::filesystem::path, ErrorChain> keep_aside(const std::filesystem::path& path);

}  // namespace tovana::pipeline::user_file
