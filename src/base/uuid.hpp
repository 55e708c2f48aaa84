#pragma once
// UUIDs of version 7 (time-ordered) and version 4 (random), over the operating system's entropy.

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tovana::base {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Hyphenated lower-case text, 8-4-4-4-12 digits.
  std::string to_string() const;
  // Accepts the hyphenated form in either case.
  static std::optional<Uuid> parse(std::string_view text);
  // Accepts every text form a user or a peer may send: hyphenated, 32 plain digits, braced, or
  // behind "urn:uuid:", in either case. The error says why the text is none of them, in the words
  // that follow "UUID parsing failed: ".
  static tl::expected<Uuid, std::string> parse_any(std::string_view text);

  int version() const { return bytes[6] >> 4; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
  // Byte order, which for version 7 is creation order. Spelled out because emscripten's libc++
  // has no three-way comparison for std::array.
  friend std::strong_ordering operator<=>(const Uuid& a, const Uuid& b) {
    return std::memcmp(a.bytes.data(), b.bytes.data(), a.bytes.size()) <=> 0;
  }
};

// Fills the buffer from the operating system's entropy source; failing to get entropy is a broken
// invariant.
void fill_random(std::span<std::uint8_t> out);

// Version 7 ids that strictly increase in byte order for the life of the generator: 48 bits of
// Unix milliseconds, then a 42-bit counter (12 bits after the version, 30 after the variant) and
// 32 random bits. Within one millisecond, or when the clock goes back, the last timestamp is kept
// and the counter goes up; a counter that would need more than 42 bits moves the timestamp on by
// one millisecond.
class UuidV7Generator {
 public:
  using Clock = std::function<std::uint64_t()>;  // Unix time in milliseconds
  using Random = std::function<void(std::span<std::uint8_t>)>;

  UuidV7Generator();  // the system clock and fill_random
  explicit UuidV7Generator(Clock clock, Random random = fill_random);

  Uuid next();

  // For tests: the counter state, so that overflow can be reached without 2^42 calls.
  void set_state_for_testing(std::uint64_t timestamp_ms, std::uint64_t counter);

 private:
  std::uint64_t fresh_counter();

  Clock clock_;
  Random random_;
  std::mutex mutex_;
  std::uint64_t last_ms_ = 0;
  std::uint64_t counter_ = 0;
  bool started_ = false;
};

// The process-wide version 7 generator.
Uuid uuid_v7();
Uuid uuid_v4();

}  // namespace tovana::base
