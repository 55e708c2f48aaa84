/*
 * Serves the interface's files from a brotli-compressed table. serve_asset turns a request target
 * into a path and tries up to four keys through AssetTable::lookup. lookup finds the entry in one
 * probe of the displacement index and expands its data to the size the build step recorded.
 * percent_decode makes the path valid UTF-8 before any lookup, content_type_of takes the answer's
 * type from the key that matched, and content_security_policy builds the header from the origin
 * and the pages' script hashes.
 */
#include "app/host/asset_table.hpp"

#include "runtime/trace.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace tovana::app {
namespace {

// The value of one hex digit in either case, or -1, which percent_decode takes as a reason to
// leave the escape as it is.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
  // Only called with a non-empty `s`, since replace_invalid_utf8 loops while bytes remain. `lo`
  // and `hi` bound the second byte, which is where overlong forms, surrogates and values past
  // U+10FFFF are ruled out.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is rejected before its bytes are read: the two
  // bytes E2 82 give 0.
  if (s.size() < n) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return n;
}

std::string replace_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t n = utf8_sequence(s);
    // Each bad byte becomes its own U+FFFD and the scan restarts at the next byte, so the cut-off
    // pair E2 82 turns into two replacement characters, while C3 followed by "(" keeps the "(".
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
      continue;
    }
    out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

const AssetEntry* AssetTable::find(std::string_view path) const {
  const auto n = static_cast<std::uint32_t>(index_.entries.size());
  // An empty table has no slot to probe, and the modulo below needs at least one displacement.
  if (n == 0 || index_.displacements.empty()) return nullptr;
  AssetHash h = asset_hash(index_.key, path);
  AssetDisplacement d = index_.displacements[h.bucket % index_.displacements.size()];
  const AssetEntry& entry = index_.entries[asset_slot(h, d, n)];
  // Every path lands on some slot, so the stored path must match for the entry to count.
  return entry.path == path ? &entry : nullptr;
}

std::span<const std::uint8_t> AssetTable::data_of(const AssetEntry& entry) const {
  return index_.data.subspan(entry.offset, entry.size);
}

std::optional<std::string> AssetTable::lookup(std::string_view key) const {
  std::string path;
  // "icon.png" becomes "/icon.png" and an empty key becomes "/"; a key already starting with "/"
  // is used unchanged.
  if (key.empty() || key.front() != '/') path = "/";
  path.append(key);
  const AssetEntry* entry = find(path);
  if (!entry) return std::nullopt;
  std::span<const std::uint8_t> data = data_of(*entry);
  // The size is the build step's, not the data's: a damaged stream cannot make it larger.
  std::string out(entry->expanded_size, '\0');
  std::size_t decoded = out.size();
  BrotliDecoderResult result =
      BrotliDecoderDecompress(data.size(), data.data(), &decoded,
                              reinterpret_cast<std::uint8_t*>(out.data()));
  // `decoded` goes in as the buffer's room and comes out as the bytes written. A short stream
  // shows as a smaller count, and one needing more than expanded_size does not report success.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != out.size()) {
    runtime::trace::event_in("tovana_app::host", runtime::trace::Level::kDebug,
                             "asset data does not expand", {{"key", path}});
    return std::nullopt;
  }
  return out;
}

std::string content_security_policy(std::string_view origin,
                                    std::span<const std::string_view> script_hashes) {
  // The WebSocket's origin is the page's with the ws scheme.
  std::string socket = "ws" + std::string(origin.substr(origin.find(':')));
  std::string scripts = fmt::format("{} 'wasm-unsafe-eval'", origin);
  for (std::string_view hash : script_hashes) {
    scripts += ' ';
    scripts += hash;
  }
  return fmt::format(
      "default-src {0}; script-src {1}; connect-src {0} {2}; object-src 'none'; base-uri 'none'; "
      "form-action {0}; frame-ancestors 'none'",
      origin, scripts, socket);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" needs two more characters after it to be an escape: "a%2Fb" gives "a/b", while "%zz"
    // or a trailing "%4" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  // The decoded bytes are checked only here, so an escape such as %FF that yields a lone byte also
  // becomes U+FFFD.
  return replace_invalid_utf8(out);
}

std::string_view content_type_of(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".ttc", "font/collection"},
      {".map", "application/json"},
  }};
  // Only the last path segment is matched, and case counts: "/a.css/x" and "/A.PNG" both get
  // application/octet-stream.
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const auto& [extension, type] : kTypes) {
    if (ends_with(name, extension)) return type;
  }
  return "application/octet-stream";
}

AssetResponse serve_asset(const AssetTable& table, std::string_view target) {
  // For "/docs?x=1" the raw path is "/docs", and the keys tried are docs, docs.html,
  // docs/index.html and index.html.
  std::string_view raw = target.substr(0, target.find_first_of("?#"));
  std::string path = percent_decode(raw);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  const std::array<std::string, 4> keys = {path, path + ".html", path + "/index.html",
                                           "index.html"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (auto bytes = table.lookup(keys[i])) {
      // The type comes from the key that matched, so a path answered by the entry page gets
      // text/html whatever its own extension.
      return AssetResponse(200, std::string(content_type_of(keys[i])), *std::move(bytes));
    }
    if (i + 1 < keys.size()) {
      runtime::trace::event_in("tovana_app::host", runtime::trace::Level::kDebug,
                               "asset not found, trying the next key",
                               {{"key", keys[i]}, {"next", keys[i + 1]}});
    }
  }
  // Reached only when not even index.html expands; the message carries the decoded path, not the
  // raw target.
  return AssetResponse(500, "text/plain", fmt::format("asset not found: {}", path));
}

}  // namespace tovana::app
