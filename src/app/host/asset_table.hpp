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
// The content type follows the extension of the file found.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::app {

// One file: its path in the interface ("/index.html") and its bytes.
class Asset {
 public:
  Asset(std::string path, std::string_view bytes) : path(std::move(path)), bytes(bytes) {}

  std::string path;
  std::string_view bytes;  // constant data of the executable
};

class AssetTable {
 public:
  explicit AssetTable(std::vector<Asset> assets);

  // The file under `key`; a key without a leading "/" is given one.
  std::optional<std::string_view> lookup(std::string_view key) const;

 private:
  std::vector<Asset> assets_;  // sorted by path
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

// The content type of a file by its extension; "application/octet-stream" for an unknown one.
std::string_view content_type_of(std::string_view path);

// "%5F" and the like decoded; an escape that is not two hex digits stays as it is, and bytes that
// are not UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text);

}  // namespace tovana::app
