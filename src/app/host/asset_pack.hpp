#pragma once
// The build step's half of the asset table: compresses a set of files with brotli, stores files
// with identical bytes once, finds the inline scripts of the pages (for the content-security
// policy) and lays the one-probe index over the paths (asset_index.hpp).
//
// The build step writes what it makes into the program (tools/embed_assets.cpp); tests use it to
// make tables of their own.

#include "app/host/asset_table.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::app {

struct AssetFile {
  std::string path;   // in the interface, beginning with "/"
  std::string bytes;  // as the file holds them
};

struct PackedEntry {
  std::string path;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t expanded_size = 0;
};

class PackedAssets {
 public:
  std::uint64_t key = 0;
  std::vector<AssetDisplacement> displacements;
  std::vector<PackedEntry> entries;  // in the index's order
  std::vector<std::uint8_t> data;    // every distinct file's brotli data, one after another
  std::vector<std::string> script_hashes;

  // A table over this set; valid while the set lives and is not changed.
  AssetTable table() const;

 private:
  mutable std::vector<AssetEntry> views_;
  mutable std::vector<std::string_view> hash_views_;
};

// The quality and window that the program's files are compressed with; tests may ask for less.
inline constexpr int kAssetQuality = 11;
inline constexpr int kAssetWindowBits = 24;

// Fails with the path of a file that is not a path ("…" without a leading "/", or twice), that
// is 4 GiB or more, or that the encoder refuses, or when the data outgrows 4 GiB.
tl::expected<PackedAssets, std::string> pack_assets(std::vector<AssetFile> files,
                                                    int quality = kAssetQuality);

// The content-security sources ("'sha256-<base64>'") of the inline scripts of one HTML page: the
// text between each <script> without a src attribute and its </script>.
std::vector<std::string> inline_script_hashes(std::string_view html);

}  // namespace tovana::app
