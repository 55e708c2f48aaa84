/*
 * Gives UUID text forms, parsing, and generation. Version 7 ids take a time and a counter from a
 * generator: the state is updated under a mutex, then packed into bytes outside it. Version 4 ids
 * are random bytes with fixed version and variant bits. All randomness by default comes from
 * getentropy, and its failure panics.
 */
#include "base/uuid.hpp"

#include "base/hex.hpp"
#include "base/panic.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <cerrno>

namespace tovana::base {
namespace {

constexpr std::uint64_t kCounterBits = 42;
// 2^42 - 1, the largest counter the 12 + 30 counter bits can hold.
constexpr std::uint64_t kCounterMax = (std::uint64_t{1} << kCounterBits) - 1;

std::uint64_t system_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// -1 marks a non-hex character, so the caller can report that very character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

tl::expected<Uuid, std::string> Uuid::parse_any(std::string_view text) {
  std::string_view body = text;
  // The urn:uuid: prefix and the braces are tried separately, so a braced form behind the prefix
  // is not accepted.
  if (body.size() >= 9 && body.substr(0, 9) == "urn:uuid:") {
    body.remove_prefix(9);
  } else if (!body.empty() && body.front() == '{') {
    // A lone "{" fails here too, since its last character is the brace itself.
    if (body.back() != '}') return tl::make_unexpected(std::string("invalid braced format"));
    body = body.substr(1, body.size() - 2);
  }
  std::string digits;
  if (body.size() == 36) {
    for (std::size_t i = 0; i < body.size(); ++i) {
      const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      // This one check catches both a missing hyphen and a hyphen out of place. The position
      // reported is one-based.
      if (hyphen_place != (body[i] == '-')) {
        return tl::make_unexpected(fmt::format(
            "invalid group format: expected a hyphen at 8, 13, 18 and 23, found `{}` at {}",
            body[i], i + 1));
      }
      if (!hyphen_place) digits += body[i];
    }
  } else if (body.size() == 32) {
    digits = std::string(body);
  } else {
    return tl::make_unexpected(
        fmt::format("invalid length: expected 32 digits or 36 characters, found {}", body.size()));
  }
  Uuid out;
  // Of each pair, the first bad digit is the one reported.
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_digit(digits[2 * i]);
    const int lo = hex_digit(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return tl::make_unexpected(
          fmt::format("invalid character: expected a hexadecimal digit, found `{}`",
                      hi < 0 ? digits[2 * i] : digits[2 * i + 1]));
    }
    out.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string Uuid::to_string() const {
  // to_hex gives 32 lower-case digits, which are cut 8-4-4-4-12.
  std::string hex = to_hex(bytes);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // Length and hyphens are checked first, so the indexing below stays in range.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return std::nullopt;
  }
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != 8 && i != 13 && i != 18 && i != 23) digits.push_back(text[i]);
  }
  Uuid id;
  if (!parse_hex_into(digits, id.bytes)) return std::nullopt;
  return id;
}

void fill_random(std::span<std::uint8_t> out) {
  // getentropy hands out at most 256 bytes a call.
  while (!out.empty()) {
    // The buffer is filled in chunks of at most 256 bytes.
    std::size_t n = std::min<std::size_t>(out.size(), 256);
    if (getentropy(out.data(), n) != 0) {
      TOVANA_PANIC("could not read the system's entropy source (errno {})", errno);
    }
    out = out.subspan(n);
  }
}

// Delegates with the system clock; the random source defaults to fill_random.
UuidV7Generator::UuidV7Generator() : UuidV7Generator(system_ms) {}

UuidV7Generator::UuidV7Generator(Clock clock, Random random)
    : clock_(std::move(clock)), random_(std::move(random)) {}

std::uint64_t UuidV7Generator::fresh_counter() {
  std::array<std::uint8_t, 8> r;
  random_(r);
  std::uint64_t v = 0;
  // The eight bytes are read big-endian, then masked to 41 bits. This leaves at least 2^41
  // increments before kCounterMax.
  for (std::uint8_t b : r) v = v << 8 | b;
  // 41 random bits leave headroom before the 42-bit counter overflows.
  return v & ((std::uint64_t{1} << 41) - 1);
}

void UuidV7Generator::set_state_for_testing(std::uint64_t timestamp_ms, std::uint64_t counter) {
  std::lock_guard lock(mutex_);
  last_ms_ = timestamp_ms;
  counter_ = counter;
  started_ = true;
}

Uuid UuidV7Generator::next() {
  std::array<std::uint8_t, 4> tail;
  // The random tail is drawn before taking the lock, so the entropy call stays outside the
  // critical section.
  random_(tail);
  std::uint64_t ms;
  std::uint64_t counter;
  {
    std::lock_guard lock(mutex_);
    std::uint64_t now = clock_();
    // This branch is taken on the first call or when the clock has moved past the kept timestamp.
    // A clock that goes back falls through and keeps last_ms_.
    if (!started_ || now > last_ms_) {
      last_ms_ = now;
      counter_ = fresh_counter();
      started_ = true;
    } else if (counter_ == kCounterMax) {
      // The id runs ahead of the clock by one millisecond, and ids stay in increasing order.
      ++last_ms_;
      counter_ = fresh_counter();
    } else {
      ++counter_;
    }
    ms = last_ms_;
    counter = counter_;
  }
  Uuid id;
  auto& b = id.bytes;
  // Writes the low 48 bits of ms big-endian: byte 0 gets bits 47 to 40.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  // Counter bits 41..30 follow the version nibble; bits 29..0 follow the variant bits.
  std::uint64_t high = counter >> 30;
  std::uint64_t low = counter & ((std::uint64_t{1} << 30) - 1);
  // The top 4 of the 12 high counter bits share byte 6 with version nibble 7.
  b[6] = static_cast<std::uint8_t>(0x70 | (high >> 8));
  b[7] = static_cast<std::uint8_t>(high);
  // The top 6 of the 30 low bits follow the variant bits 10.
  b[8] = static_cast<std::uint8_t>(0x80 | (low >> 24));
  b[9] = static_cast<std::uint8_t>(low >> 16);
  b[10] = static_cast<std::uint8_t>(low >> 8);
  b[11] = static_cast<std::uint8_t>(low);
  for (int i = 0; i < 4; ++i) b[12 + i] = tail[i];
  return id;
}

Uuid uuid_v7() {
  // The function-local static is built once, even when several threads race to make the first
  // call. Every caller then shares its mutex and state.
  static UuidV7Generator generator;
  return generator.next();
}

Uuid uuid_v4() {
  Uuid id;
  fill_random(id.bytes);
  // Version 4 goes in the top nibble of byte 6, and the RFC variant in the top two bits of byte 8.
  id.bytes[6] = static_cast<std::uint8_t>(0x40 | (id.bytes[6] & 0x0F));
  id.bytes[8] = static_cast<std::uint8_t>(0x80 | (id.bytes[8] & 0x3F));
  return id;
}

}  // namespace tovana::base
