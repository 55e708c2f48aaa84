#pragma once
// A shared, immutable byte buffer. Copies share the bytes; whoever owns the memory (a vector, a
// memory mapping, a whole file read at once) stays alive while any copy exists. Scene checkpoints
// and blob contents travel as Bytes so that handing them to readers never copies them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tovana::storage {

class Bytes {
 public:
  Bytes() = default;
  // Takes over the vector's memory.
  explicit Bytes(std::vector<std::uint8_t> bytes) {
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    view_ = std::span<const std::uint8_t>(owner->data(), owner->size());
    owner_ = std::move(owner);
  }
  // A view into memory that `owner` keeps alive.
  Bytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> view)
      : owner_(std::move(owner)), view_(view) {}

  static Bytes copy_of(std::span<const std::uint8_t> bytes) {
    return Bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }

  const std::uint8_t* data() const { return view_.data(); }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  std::span<const std::uint8_t> span() const { return view_; }
  operator std::span<const std::uint8_t>() const { return view_; }  // NOLINT
  auto begin() const { return view_.begin(); }
  auto end() const { return view_.end(); }

  // Compares content, not identity.
  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size() == b.size() &&
           (a.data() == b.data() || std::equal(a.begin(), a.end(), b.begin()));
  }

 private:
  std::shared_ptr<const void> owner_;
  std::span<const std::uint8_t> view_;
};

}  // namespace tovana::storage
