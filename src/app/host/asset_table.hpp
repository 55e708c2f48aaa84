#pragma once
// The interface's files, compiled into the executable, and how a request path finds one.
//
// A path is turned into a key by percent-decoding it (without query or fragment) and dropping one
// leading "/"; an empty path is the entry page. The keys tried, in order, are the path itself, the
// path followed by ".html", the path followed by "/index.html" and "index.html": so every unknown
// path of the interface answers with the entry page, and only a table without one answers
//
//   500 text/plain  asset not found: {path}
//
// The content type follows the extension of the file found. A file whose data does not expand is
// as good as absent.

#include "app/host/asset_index.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::app {

// One file of the table: its path in the interface ("/index.html"), where its brotli data sits
// in the table's data and how long it is expanded. Files with the same bytes share their data.
struct AssetEntry {
  std::string_view path;
  std::uint32_t offset;
  std::uint32_t size;
  std::uint32_t expanded_size;
};

// The whole set, as the build step lays it out (asset_index.hpp): constant data of the
// executable, or of a PackedAssets in tests.
struct AssetIndex {
  std::uint64_t key = 0;
  std::span<const AssetDisplacement> displacements;
  std::span<const AssetEntry> entries;  // in the index's order
  std::span<const std::uint8_t> data;
  // The sources ("'sha256-…'") of the inline scripts of the pages, for the content-security policy.
  std::span<const std::string_view> script_hashes;
};

class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(AssetIndex index) : index_(index) {}

  // The expanded bytes of the file under `key`; a key without a leading "/" is given one. None
  // when the path is not in the table or its data does not expand to the size recorded: each call
  // expands the file again.
  std::optional<std::string> lookup(std::string_view key) const;

  // The entry under `path` (with its leading "/"), found in one probe; none when absent.
  const AssetEntry* find(std::string_view path) const;
  // Its brotli data.
  std::span<const std::uint8_t> data_of(const AssetEntry& entry) const;

  std::span<const AssetEntry> entries() const { return index_.entries; }
  std::span<const std::string_view> script_hashes() const { return index_.script_hashes; }

 private:
  AssetIndex index_;
};

// What the host answers for one GET of the interface's files.
class AssetResponse {
 public:
  AssetResponse(unsigned status, std::string content_type, std::string body)
      : status(status), content_type(std::move(content_type)), body(std::move(body)) {}

  unsigned status;
  std::string content_type;
  std::string body;
};

// `target` is the request target as it came ("/icon.png?v=2"); query and fragment are not part of
// the key.
AssetResponse serve_asset(const AssetTable& table, std::string_view target);

// The policy sent with every answer: scripts, styles, fonts, images and connections only from the
// host's own origin (and its WebSocket), WebAssembly compiled in place for the canvas module, and
// the pages' inline scripts only by their hashes.
std::string content_security_policy(std::string_view origin,
                                    std::span<const std::string_view> script_hashes);

// The content type of a file by its extension; "application/octet-stream" for an unknown one.
std::string_view content_type_of(std::string_view path);

// "%5F" and the like decoded; an escape that is not two hex digits stays as it is, and bytes that
// are not UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text);

}  // namespace tovana::app
