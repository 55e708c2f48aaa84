/*
 * Parses minisign public keys and signatures from the base64 of their whole file text, and checks
 * a downloaded file against them with libsodium. Each reader decodes the outer base64 with
 * decoded_text and splits the result into lines. It then checks the comment prefixes and decodes
 * each inner line with exactly<N>, which insists on a fixed byte count. verify_minisign compares
 * key ids, checks the Ed25519 signature over either the whole file (read_whole) or its BLAKE2b-512
 * hash (blake2b_512), and then checks the global signature over the signature bytes and the
 * trusted comment.
 */
#include "app/host/minisign.hpp"

#include "base/descriptor.hpp"
#include "base/panic.hpp"
#include "base/try.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

namespace tovana::app {

namespace {

// These prefixes are matched against the first and third decoded lines. The text after the
// untrusted prefix is never read, while the text after the trusted prefix becomes the signed
// trusted comment.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

void sodium_ready() {
  // sodium_init is safe to call from several threads and more than once.
  if (sodium_init() < 0) base::panic("libsodium could not be initialised");
}

// Decodes standard base64 into at most `max` bytes, skipping spaces, carriage returns and
// newlines. It fails on an invalid character, on input the decoder stops short of, or when the
// result is longer than `max`.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text, std::size_t max) {
  sodium_ready();
  // This is an upper bound on the decoded size plus slack, so valid input never runs out of room:
  // 56 characters give 42 + 3 = 45 bytes.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t n = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \r\n", &n, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || n > max) {
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

// The lines of a text, each without its "\r\n" or "\n".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  // A final newline adds no empty line, because the loop stops once the text is used up.
  // "a\r\nb\n" gives [a, b], while "a\n\nb" gives [a, "", b], so an inner blank line still counts
  // toward the caller's line count.
  while (!text.empty()) {
    std::size_t at = text.find('\n');
    std::string_view line = text.substr(0, at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

// Decodes one inner line into exactly N bytes and refuses a line that decodes shorter or longer,
// so the fixed offsets the callers copy from are always in range.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> exactly(std::string_view base64) {
  auto bytes = from_base64(base64, N);
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::optional<std::string> decoded_text(std::string_view base64) {
  // Decoded text longer than kMaxSignatureTextBytes is refused.
  auto bytes = from_base64(base64, kMaxSignatureTextBytes);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Used for the plain form, which signs the bytes themselves and so needs all of them in memory.
// The descriptor is closed before the result is inspected, and a result over
// kMaxWholeSignedFileBytes gets its own message.
tl::expected<std::string, Error> read_whole(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::make_unexpected(Error("the downloaded update cannot be read"));
  auto bytes = base::read_capped(fd, kMaxWholeSignedFileBytes);
  ::close(fd);
  if (!bytes) return tl::make_unexpected(Error("the downloaded update cannot be read"));
  if (bytes->size() > kMaxWholeSignedFileBytes) {
    return tl::make_unexpected(Error("the update is too large for its form of signature"));
  }
  return std::move(*bytes);
}

// Streams the file through unkeyed BLAKE2b with a 64-byte digest in 64 KiB chunks, so the memory
// used does not grow with the file.
tl::expected<std::array<std::uint8_t, 64>, Error> blake2b_512(const std::filesystem::path& file) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(file.c_str(), "rb"));
  if (!f) return tl::make_unexpected(Error("the downloaded update cannot be read"));
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 64);
  std::vector<std::uint8_t> chunk(1 << 16);
  for (;;) {
    std::size_t n = std::fread(chunk.data(), 1, chunk.size(), f.get());
    // fread returns 0 both at end of file and on a read error; ferror below tells the two apart.
    if (n == 0) break;
    crypto_generichash_update(&state, chunk.data(), n);
  }
  if (std::ferror(f.get()))
    return tl::make_unexpected(Error("the downloaded update cannot be read"));
  std::array<std::uint8_t, 64> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

}  // namespace

tl::expected<MinisignKey, Error> read_minisign_key(std::string_view base64_file) {
  auto refused = [] {
    return tl::make_unexpected(Error("the update key is not a minisign public key"));
  };
  auto text = decoded_text(base64_file);
  if (!text) return refused();
  std::vector<std::string_view> parts = lines(*text);
  // A key file is exactly two lines: the untrusted comment and the key line.
  if (parts.size() != 2 || parts[0].substr(0, kUntrusted.size()) != kUntrusted) return refused();
  auto bytes = exactly<42>(parts[1]);
  // The 42 bytes are "Ed" (2), key id (8) and Ed25519 key (32), so the copies below take bytes 2
  // to 9 and 10 to 41.
  if (!bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return refused();
  MinisignKey key;
  std::copy(bytes->begin() + 2, bytes->begin() + 10, key.key_id.begin());
  std::copy(bytes->begin() + 10, bytes->end(), key.key.begin());
  return key;
}

tl::expected<MinisignSignature, Error> read_minisign_signature(std::string_view base64_file) {
  auto refused = [] {
    return tl::make_unexpected(Error("the update signature is not a minisign signature"));
  };
  auto text = decoded_text(base64_file);
  if (!text) return refused();
  std::vector<std::string_view> parts = lines(*text);
  // The four lines come in a fixed order: untrusted comment, signature line, trusted comment,
  // global signature.
  if (parts.size() != 4 || parts[0].substr(0, kUntrusted.size()) != kUntrusted ||
      parts[2].substr(0, kTrusted.size()) != kTrusted) {
    return refused();
  }
  // The signature line is 74 bytes: algorithm (2), key id (8) and signature (64). The global line
  // is a bare 64-byte signature.
  auto bytes = exactly<74>(parts[1]);
  auto global = exactly<64>(parts[3]);
  if (!bytes || !global || (*bytes)[0] != 'E') return refused();
  MinisignSignature out;
  // 'D' marks the prehashed form, 'd' the plain one, and any other second byte is refused.
  if ((*bytes)[1] == 'D') {
    out.prehashed = true;
  } else if ((*bytes)[1] != 'd') {
    return refused();
  }
  std::copy(bytes->begin() + 2, bytes->begin() + 10, out.key_id.begin());
  std::copy(bytes->begin() + 10, bytes->end(), out.signature.begin());
  // The text after the prefix is exactly what the global signature covers, so it must be kept
  // untrimmed.
  out.trusted_comment = std::string(parts[2].substr(kTrusted.size()));
  out.global_signature = *global;
  return out;
}

tl::expected<void, Error> verify_minisign(const MinisignKey& key,
                                          const MinisignSignature& signature,
                                          const std::filesystem::path& file) {
  sodium_ready();
  // A key id mismatch is reported before the file is opened.
  if (signature.key_id != key.key_id) {
    return tl::make_unexpected(Error("the update is signed with another key"));
  }
  int checked = -1;
  if (signature.prehashed) {
    auto hash = TRY(blake2b_512(file));
    checked = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(),
                                          key.key.data());
  } else {
    auto whole = TRY(read_whole(file));
    checked = crypto_sign_verify_detached(signature.signature.data(),
                                          reinterpret_cast<const unsigned char*>(whole.data()),
                                          whole.size(), key.key.data());
  }
  if (checked != 0) {
    return tl::make_unexpected(Error("the update's signature does not match its contents"));
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment, so a
  // changed comment fails here even when the file signature held.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return tl::make_unexpected(Error("the update's trusted comment does not match its signature"));
  }
  return {};
}

}  // namespace tovana::app
