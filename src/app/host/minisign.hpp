#pragma once
// Checking signed files against a minisign public key, with libsodium.
//
// A public-key file is two lines: an untrusted comment and the base64 of "Ed", the 8-byte key id
// and the 32-byte Ed25519 key. A signature file is four: an untrusted comment; the base64 of the
// algorithm ("Ed": Ed25519 over the file itself, "ED": over its BLAKE2b-512 hash), the key id and
// the 64-byte signature; "trusted comment: " and the comment; and the base64 of the global
// signature, Ed25519 over the signature's 64 bytes followed by the trusted comment. Both files
// travel in the configuration and the update manifest as the base64 of their whole text.
//
// A file is accepted only when the key ids match, the signature holds and the global signature
// holds, so neither the file nor the trusted comment can be changed.

#include "app/interface/error.hpp"

#include <tl/expected.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tovana::app {

// The longest signature text read (minisign's trusted comments are at most about 1 KiB), and the
// largest file that the original form of the signature, which needs the file whole, is checked on.
inline constexpr std::size_t kMaxSignatureTextBytes = 8 * 1024;
inline constexpr std::size_t kMaxWholeSignedFileBytes = std::size_t{1} << 30;

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature is over the file's BLAKE2b-512 hash
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// From the base64 of a public-key file. "the update key is not a minisign public key" when it is
// not one.
tl::expected<MinisignKey, Error> read_minisign_key(std::string_view base64_file);

// From the base64 of a signature file. "the update signature is not a minisign signature" when it
// is not one.
tl::expected<MinisignSignature, Error> read_minisign_signature(std::string_view base64_file);

// Checks `file` against `signature` and `key`: "the update is signed with another key", "the
// update's signature does not match its contents", "the update's trusted comment does not match
// its signature".
tl::expected<void, Error> verify_minisign(const MinisignKey& key,
                                          const MinisignSignature& signature,
                                          const std::filesystem::path& file);

}  // namespace tovana::app
