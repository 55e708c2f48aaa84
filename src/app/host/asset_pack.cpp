/*
 * Builds the packed interface assets. Files are checked and sorted by path, and each distinct
 * content is compressed once with Brotli into one data buffer; files with identical bytes share an
 * offset and size. HTML files are also scanned for inline scripts, whose SHA-256 sources are
 * gathered once each. A key and displacement pairs are then searched for so that every path lands
 * in its own slot. Each entry is moved into its slot, and table() builds views over the result for
 * AssetTable.
 */
#include "app/host/asset_pack.hpp"

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <numeric>
#include <set>

namespace tovana::app {
namespace {

constexpr std::uint64_t kFirstKey = 0x746f76616e61ull;  // any start will do; this one is fixed
// About five paths share a bucket: 12 paths give (12 + 4) / 5 = 3 buckets.
constexpr std::size_t kBucketLoad = 5;
// Sizes and offsets are stored as uint32, so totals must stay below this.
constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Whether an opening tag's attribute text names a src attribute.
bool has_src(std::string_view attributes) {
  // Counts an occurrence only when it starts the text or follows whitespace and is followed, after
  // optional whitespace, by '='. For example, ` src = "a.js"` matches, while `data-src=` (after
  // '-') and `srcset=` (followed by 's') do not.
  for (std::size_t at = attributes.find("src"); at != std::string_view::npos;
       at = attributes.find("src", at + 1)) {
    bool starts = at == 0 || std::isspace(static_cast<unsigned char>(attributes[at - 1]));
    std::size_t after = at + 3;
    while (after < attributes.size() && std::isspace(static_cast<unsigned char>(attributes[after])))
      ++after;
    if (starts && after < attributes.size() && attributes[after] == '=') return true;
  }
  return false;
}

std::string sha256_source(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  // For a 32-byte SHA-256 digest, 4 * ((32 + 2) / 3) + 1 = 45 bytes leave room for 44 base64
  // characters and the terminator that EVP_EncodeBlock writes. The resize keeps only the 44
  // characters.
  std::string base64(4 * ((length + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest,
                                static_cast<int>(length));
  base64.resize(static_cast<std::size_t>(written));
  return fmt::format("'sha256-{}'", base64);
}

// The displacement pairs for `hashes` under one key, or none when some bucket finds no free
// places (the caller then tries another key).
std::optional<std::vector<AssetDisplacement>> displace(const std::vector<AssetHash>& hashes,
                                                       std::vector<std::uint32_t>& slot_of) {
  const auto n = static_cast<std::uint32_t>(hashes.size());
  // At least one bucket, so the modulo below never divides by zero.
  const std::size_t buckets = std::max<std::size_t>(1, (hashes.size() + kBucketLoad - 1) / kBucketLoad);
  std::vector<std::vector<std::uint32_t>> members(buckets);
  for (std::uint32_t i = 0; i < n; ++i)
    members[hashes[i].bucket % buckets].push_back(i);
  std::vector<std::size_t> order(buckets);
  std::iota(order.begin(), order.end(), 0);
  // Largest buckets go first, while most slots are still free; stable_sort keeps the result the
  // same from run to run.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return members[a].size() > members[b].size();
  });

  std::vector<AssetDisplacement> pairs(buckets, AssetDisplacement{0, 0});
  std::vector<bool> taken(n, false);
  // An out-parameter: slot_of[i] is the slot given to hashes[i] under the pairs this call returns.
  slot_of.assign(n, 0);
  std::vector<std::uint32_t> tried;
  for (std::size_t bucket : order) {
    const auto& keys = members[bucket];
    // Buckets are in descending size, so the first empty one means all the rest are empty too;
    // they keep the pair {0, 0}.
    if (keys.empty()) break;
    bool placed = false;
    // Tries every (d1, d2) in n × n. A pair fits when all of the bucket's paths land on slots that
    // are free and distinct from one another; `tried` collects those slots.
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        tried.clear();
        for (std::uint32_t k : keys) {
          std::uint32_t slot = asset_slot(hashes[k], {d1, d2}, n);
          if (taken[slot] || std::find(tried.begin(), tried.end(), slot) != tried.end()) break;
          tried.push_back(slot);
        }
        // A break above leaves `tried` shorter than `keys`, which marks this pair as not fitting.
        if (tried.size() != keys.size()) continue;
        for (std::size_t i = 0; i < keys.size(); ++i) {
          taken[tried[i]] = true;
          slot_of[keys[i]] = tried[i];
        }
        pairs[bucket] = {d1, d2};
        placed = true;
      }
    }
    // One bucket with no fitting pair fails the whole key.
    if (!placed) return std::nullopt;
  }
  return pairs;
}

}  // namespace

// Searches a lower-cased copy but hashes the original text at the same offsets, which works
// because tolower keeps every byte in place. For example, `<script>a()</script>` yields the hash
// of "a()". Tags with a src attribute are skipped, and an unclosed tag or a missing close ends the
// scan.
std::vector<std::string> inline_script_hashes(std::string_view html) {
  std::vector<std::string> out;
  std::string folded = lower(html);
  std::size_t at = 0;
  while ((at = folded.find("<script", at)) != std::string::npos) {
    // 7 is the length of "<script"; the next character must be '>' or whitespace, so `<scripts` is
    // passed over.
    std::size_t name_end = at + 7;
    if (name_end >= folded.size()) break;
    char next = folded[name_end];
    if (next != '>' && !std::isspace(static_cast<unsigned char>(next))) {
      at = name_end;
      continue;
    }
    std::size_t open_end = folded.find('>', name_end);
    if (open_end == std::string::npos) break;
    std::size_t close = folded.find("</script", open_end + 1);
    if (close == std::string::npos) break;
    if (!has_src(std::string_view(folded).substr(name_end, open_end - name_end))) {
      out.push_back(sha256_source(html.substr(open_end + 1, close - open_end - 1)));
    }
    at = close;
  }
  return out;
}

AssetTable PackedAssets::table() const {
  // Each call rebuilds both view lists from `entries` and `script_hashes` before handing them to
  // the table.
  views_.clear();
  for (const PackedEntry& e : entries)
    views_.push_back(AssetEntry{e.path, e.offset, e.size, e.expanded_size});
  hash_views_.assign(script_hashes.begin(), script_hashes.end());
  return AssetTable(AssetIndex{key, displacements, views_, data, hash_views_});
}

tl::expected<PackedAssets, std::string> pack_assets(std::vector<AssetFile> files, int quality) {
  // Sorting makes a repeated path sit next to its twin, where the check below finds it, and makes
  // the result the same whatever the input order.
  std::sort(files.begin(), files.end(),
            [](const AssetFile& a, const AssetFile& b) { return a.path < b.path; });
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i].path;
    if (path.empty() || path.front() != '/')
      return tl::make_unexpected(fmt::format("{}: a path must begin with \"/\"", path));
    if (i > 0 && files[i - 1].path == path)
      return tl::make_unexpected(fmt::format("{}: the path is given twice", path));
    // The expanded size must also fit below kLimit in its uint32 field.
    if (files[i].bytes.size() >= kLimit)
      return tl::make_unexpected(fmt::format("{}: the file is too large", path));
  }

  PackedAssets packed;
  std::set<std::string> hashes_seen;
  // The keys view the bytes in `files`, which this function owns until it returns. Later files
  // with the same bytes reuse the first entry's offset and size.
  std::map<std::string_view, std::size_t> stored;  // bytes → the first entry that holds them
  std::vector<PackedEntry> sorted;
  for (const AssetFile& file : files) {
    PackedEntry entry;
    entry.path = file.path;
    entry.expanded_size = static_cast<std::uint32_t>(file.bytes.size());
    if (auto same = stored.find(file.bytes); same != stored.end()) {
      entry.offset = sorted[same->second].offset;
      entry.size = sorted[same->second].size;
    } else {
      std::size_t bound = BrotliEncoderMaxCompressedSize(file.bytes.size());
      if (bound == 0) bound = file.bytes.size() + 1024;
      std::vector<std::uint8_t> out(bound);
      // In: the buffer's capacity; out: the compressed length.
      std::size_t written = out.size();
      if (!BrotliEncoderCompress(quality, kAssetWindowBits, BROTLI_MODE_GENERIC, file.bytes.size(),
                                 reinterpret_cast<const std::uint8_t*>(file.bytes.data()),
                                 &written, out.data())) {
        return tl::make_unexpected(fmt::format("{}: the encoder refused the file", file.path));
      }
      // Checked before inserting, so every offset and end stays below kLimit.
      if (packed.data.size() + written >= kLimit)
        return tl::make_unexpected(fmt::format("{}: the files outgrow 4 GiB", file.path));
      entry.offset = static_cast<std::uint32_t>(packed.data.size());
      entry.size = static_cast<std::uint32_t>(written);
      packed.data.insert(packed.data.end(), out.begin(), out.begin() + written);
      stored.emplace(file.bytes, sorted.size());
    }
    // Only paths ending ".html", in any case, are scanned. A hash seen in an earlier file is not
    // added twice, and first-seen order is kept.
    if (ends_with(lower(file.path), ".html")) {
      for (std::string& hash : inline_script_hashes(file.bytes)) {
        if (hashes_seen.insert(hash).second) packed.script_hashes.push_back(std::move(hash));
      }
    }
    sorted.push_back(std::move(entry));
  }

  // With no files the pack keeps its default key, no displacements and no entries.
  if (sorted.empty()) return packed;
  std::vector<std::uint32_t> slot_of;
  // Keys are tried upward from kFirstKey until displace places every path; slot_of then holds that
  // key's slots.
  for (std::uint64_t key = kFirstKey;; ++key) {
    std::vector<AssetHash> hashes;
    for (const PackedEntry& e : sorted)
      hashes.push_back(asset_hash(key, e.path));
    if (auto pairs = displace(hashes, slot_of)) {
      packed.key = key;
      packed.displacements = std::move(*pairs);
      break;
    }
  }
  packed.entries.resize(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i)
    packed.entries[slot_of[i]] = std::move(sorted[i]);
  return packed;
}

}  // namespace tovana::app
