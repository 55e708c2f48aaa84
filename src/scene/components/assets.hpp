#pragma once
// Binary content attached to an entity: page images, masks, cleaned pages, layer pixels.
//
// The scene never holds the bytes. Each entry names a blob of the project's blob store by its id,
// under a role that says what the content is for ("source", "text-mask", "bubble-mask",
// "text-free", "coo-mask"). The entries' blob ids are the record's blob references, so the scene
// state can list every blob it needs.

#include "scene/component.hpp"
#include "scene/components/provenance.hpp"
#include "storage/ids.hpp"

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::scene {

// What an asset is for: 1 to 127 bytes of ASCII letters, digits, "-", "." and "_". Roles order
// by their bytes, which is the order of the entries.
class AssetRole {
 public:
  static constexpr std::string_view kSource = "source";
  static constexpr std::string_view kTextMask = "text-mask";
  static constexpr std::string_view kBubbleMask = "bubble-mask";
  static constexpr std::string_view kTextFree = "text-free";
  static constexpr std::string_view kCooMask = "coo-mask";

  // The role, or Invalid "asset role is invalid".
  static Result<AssetRole> create(std::string_view text);

  const std::string& text() const { return text_; }
  std::string to_string() const { return text_; }
  bool is_valid() const;

  void write(base::Writer& w) const;
  // Takes the stored text unchecked; the component's validation judges it.
  static base::Decoded<AssetRole> read(base::Reader& r);

  friend auto operator<=>(const AssetRole&, const AssetRole&) = default;

 private:
  explicit AssetRole(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Dimensions and named values of a content.
struct AssetMetadata {
  // Image size in pixels: both present or both absent, neither 0.
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  // At most 4096; keys 1 to 255 bytes, values at most 65,536 bytes, neither holding NUL. The
  // cleaned page ("text-free") lists its cleaned areas under "areas".
  std::map<std::string, std::string> attributes;

  void write(base::Writer& w) const;
  static base::Decoded<AssetMetadata> read(base::Reader& r);

  friend bool operator==(const AssetMetadata&, const AssetMetadata&) = default;
};

// The content stored under one role.
struct Asset {
  Origin origin;
  // The BLAKE3 hash of the content: the blob's name in the store.
  storage::BlobId blob;
  // Such as "image/png": 1 to 255 bytes, containing "/", no NUL.
  std::string media_type;
  AssetMetadata metadata;

  void write(base::Writer& w) const;
  static base::Decoded<Asset> read(base::Reader& r);

  friend bool operator==(const Asset&, const Asset&) = default;
};

// The assets of an entity, at most 1024. The component has no origin of its own: the edits'
// asset operations stamp and check each entry's origin.
struct Assets {
  static constexpr std::string_view kKey = "dev.tovana.assets";
  static constexpr std::uint32_t kSchema = 1;
  static constexpr std::size_t kMaxEntries = 1024;

  std::map<AssetRole, Asset> assets;

  // Per entry in role order: the role, the origin, the metadata and media type, and the context's
  // blob test ("asset blob is missing"). More than 1024 entries: "entity has too many assets".
  Status validate(const ReferenceContext& context) const;
  // The blob of every entry in role order, repeats included (the record drops them).
  References references() const;
  void write(base::Writer& w) const;
  static base::Decoded<Assets> read(base::Reader& r);

  friend bool operator==(const Assets&, const Assets&) = default;
};

// Content handed to an edit to be stored under a role. The bytes are shared, never copied again
// once they are here.
struct AssetInput {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::string media_type;
  AssetMetadata metadata;

  // Copies the vector's content into a new shared buffer. Nothing is checked here: the rules
  // apply when the edit writes the component.
  static AssetInput create(std::vector<std::uint8_t> bytes, std::string_view media_type,
                           AssetMetadata metadata);
  // Takes an existing shared buffer as it is.
  static AssetInput create(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                           std::string_view media_type, AssetMetadata metadata);
};

}  // namespace tovana::scene
