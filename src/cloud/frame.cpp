/*
 * Provides the request-setup steps that need no network: the service base address taken from the
 * environment, the User-Agent text, the hexadecimal SHA-256 page hash and the file parts for
 * multipart uploads. The base address goes through http::check_address with loopback allowed.
 * image_part validates the content type with plain_media_type before using its subtype as the file
 * extension.
 */
#include "cloud/frame.hpp"

#include <openssl/sha.h>

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>

namespace tovana::cloud {

namespace {

// RFC 7230 token characters.
bool token_char(char c) {
  // The cast keeps bytes above 0x7F from reaching isalnum as negative values, which <cctype> does
  // not accept.
  auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool plain_media_type(std::string_view type) {
  auto slash = type.find('/');
  // Text must stand on both sides of the first slash, so "/png", "image/" and "imagepng" fail. A
  // second slash, a parameter such as "; charset" or a space fails in the loop, which means rfind
  // in image_part finds this same slash.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return false;
  for (std::size_t i = 0; i < type.size(); ++i) {
    if (i != slash && !token_char(type[i])) return false;
  }
  return true;
}

}  // namespace

tl::expected<std::string, Error> base_from_environment() {
  const char* value = std::getenv("TOVANA_API_URL");
  // A value that is not valid UTF-8 is treated as unset.
  if (value == nullptr || !valid_utf8(value)) return std::string(kServiceOrigin);
  std::string base = value;
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  // A value made only of slashes strips to empty and is returned without an address check.
  if (base.empty()) return base;
  if (auto ok = http::check_address(base, /*loopback=*/true); !ok) {
    return tl::make_unexpected(Error{fmt::format("TOVANA_API_URL is not usable: {}", ok.error())});
  }
  return base;
}

std::string user_agent(std::string_view version) {
  return fmt::format("Tovana/{} ({})", version, kOsWord);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    // The high nibble comes first, so byte 0xA5 gives "a5".
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

tl::expected<http::Part, ApiError> image_part(std::vector<std::uint8_t> bytes,
                                              std::string_view content_type,
                                              std::string_view stem) {
  if (!plain_media_type(content_type)) {
    return tl::make_unexpected(
        ApiError::network(fmt::format("builder error: invalid content type \"{}\"", content_type)));
  }
  http::Part part;
  part.data = std::move(bytes);
  part.filename = fmt::format("{}.{}", stem, content_type.substr(content_type.rfind('/') + 1));
  part.content_type = std::string(content_type);
  return part;
}

}  // namespace tovana::cloud
