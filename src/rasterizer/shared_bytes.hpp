#pragma once
// An immutable, reference-counted byte buffer. Copies share the bytes; the counts are atomic, so
// copies may be handed to other threads. The owner may be anything that keeps the bytes alive
// (a vector, a memory-mapped file), which lets a font or blob that already sits in shared memory
// become a resource without being copied.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace tovana::rasterizer {

class SharedBytes {
 public:
  SharedBytes() = default;
  // Shares bytes that owner keeps alive.
  SharedBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
      : owner_(std::move(owner)), bytes_(bytes) {}

  static SharedBytes copy_of(std::span<const std::uint8_t> bytes) {
    return adopt(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  static SharedBytes adopt(std::vector<std::uint8_t> bytes) {
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    std::span<const std::uint8_t> view(*owner);
    return SharedBytes(std::move(owner), view);
  }

  std::span<const std::uint8_t> span() const { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // True when both share one buffer (not merely equal bytes).
  bool shares_with(const SharedBytes& other) const {
    return bytes_.data() == other.bytes_.data() && bytes_.size() == other.bytes_.size();
  }

  // Equal contents.
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a.bytes_[i] != b.bytes_[i]) return false;
    }
    return true;
  }

 private:
  std::shared_ptr<const void> owner_;
  std::span<const std::uint8_t> bytes_;
};

}  // namespace tovana::rasterizer
