#pragma once
// Page images as the renderer keeps them: encoded, exactly as the blob store holds them, with the
// pixel size read from the header. Pixels are decoded only where a frame is rasterized on this
// side (decode_pixels); image nodes carry the encoded bytes to the canvas, which decodes them
// itself.
//
// Every size is checked against the surface limits before anything is allocated for pixels.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include "base/try.hpp"
#include "rasterizer/shared_bytes.hpp"
#include "renderer/frame/image_format.hpp"
#include "renderer/text/error.hpp"
#include "storage/ids.hpp"

namespace tovana::renderer::images {

struct DecodedImage {
  DecodedImage(rasterizer::SharedBytes bytes, std::uint32_t width, std::uint32_t height)
      : bytes(std::move(bytes)), width(width), height(height) {}
  rasterizer::SharedBytes bytes;  // encoded
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

using SharedImage = std::shared_ptr<const DecodedImage>;

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Reads only the header. Image (the blob and the decoder's error) for bytes of no known format or
// an unreadable header; InvalidInput "blob {} is {}x{}, expected ({}, {})" when `expected` is given
// and differs.
expected<std::pair<storage::BlobId, SharedImage>, Error> decode(storage::BlobId blob,
                                                                rasterizer::SharedBytes bytes,
                                                                std::optional<Size> expected);

// The whole image as RGBA8, rows from the top, width × height × 4 bytes. Image when it cannot be
// decoded (a size beyond the surface limits included); InvalidInput "blob {} decoded as {}x{},
// expected ({}, {})" for another size.
expected<rasterizer::SharedBytes, Error> decode_pixels(storage::BlobId blob,
                                                       const rasterizer::SharedBytes& bytes,
                                                       std::uint32_t width, std::uint32_t height);

// The renderer's cache of page images, least recently used out first. Counts encoded bytes.
// Not locked itself: the renderer holds it behind a mutex.
class ImageCache {
 public:
  static constexpr std::uint64_t kDefaultBudget = 268'435'456;  // 256 MiB

  explicit ImageCache(std::uint64_t budget = kDefaultBudget) : budget_(budget) {}

  // Stamps a hit as the most recently used. Every call advances the clock, a miss too.
  SharedImage get(const storage::BlobId& blob);
  // Replaces an entry of the same blob. An image larger than the whole budget is not kept (the
  // caller keeps its own reference); otherwise older images go until the rest fits.
  void insert(const storage::BlobId& blob, SharedImage image);

  std::size_t size() const { return entries_.size(); }
  std::uint64_t used_bytes() const { return used_bytes_; }
  std::uint64_t budget() const { return budget_; }
  bool contains(const storage::BlobId& blob) const { return entries_.count(blob) != 0; }

 private:
  struct Entry {
    SharedImage image;
    std::uint64_t stamp = 0;
  };
  void subtract(std::uint64_t bytes) {
    used_bytes_ = bytes > used_bytes_ ? 0 : used_bytes_ - bytes;
  }

  std::map<storage::BlobId, Entry> entries_;
  std::uint64_t budget_;
  std::uint64_t used_bytes_ = 0;
  std::uint64_t clock_ = 0;
};

}  // namespace tovana::renderer::images
