/*
 * Makes the host's token from OpenSSL's random source and compares tokens in a time that does not
 * reveal where they differ.
 */
#include "app/host/host.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

namespace tovana::app {

tl::expected<std::string, Error> make_token() {
  std::array<unsigned char, 32> bytes{};
  // Anything but 1 means the bytes are not usable, so no token is made.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return tl::make_unexpected(Error("the system's random source gave no bytes for the token"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High nibble first: byte 0x3c gives "3c", so 32 bytes give 64 digits.
    token += kHex[b >> 4];
    token += kHex[b & 0xF];
  }
  return token;
}

bool same_secret(std::string_view a, std::string_view b) {
  // The length of a token is no secret; its bytes are.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tovana::app
