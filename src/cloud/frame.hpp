#pragma once
// What the request frame does without the runtime: where the service is, how the client
// introduces itself, how an answer becomes a record or an ApiError, the page hash and the image
// parts of multipart uploads.

#include "base/try.hpp"
#include "cloud/error.hpp"
#include "cloud/http.hpp"
#include "cloud/types.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::cloud {

// The service's origin when TOVANA_API_URL is not set (a deployment value).
inline constexpr std::string_view kServiceOrigin = "https://api.tovana.app";
// The operating-system word of the User-Agent.
inline constexpr std::string_view kOsWord = "macOS";

// TOVANA_API_URL without its trailing slashes, or kServiceOrigin when it is unset. An empty value
// stays empty (every URL is then a bare path, and every request fails). Plain http is refused
// unless the host is this computer, so that the sign-in never crosses a network in the clear.
tl::expected<std::string, Error> base_from_environment();

// "Tovana/{version} ({os})".
std::string user_agent(std::string_view version);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits: the page hash the service keys pages
// by, always of the exact encoded bytes that are uploaded.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// A file part: the bytes, the file name stem + "." + the content type's subtype ("page" and
// "image/png" give page.png), and the content type. A content type that is not a plain
// type/subtype is refused as ApiError::Network.
tl::expected<http::Part, ApiError> image_part(std::vector<std::uint8_t> bytes,
                                              std::string_view content_type, std::string_view stem);

// Reads an answer: 2xx into the record T (a reading failure is Http with the status and
// "unexpected response: {}"), any other status through ApiError::from_body. The body is read as
// UTF-8 text, ill-formed sequences replaced.
template <class T>
tl::expected<T, ApiError> answer(const http::Response& response) {
  std::string text = utf8_lossy(response.body);
  if (response.status >= 200 && response.status <= 299) {
    auto record = read_record<T>(text);
    if (!record) {
      return tl::make_unexpected(
          ApiError(ApiError::Http{response.status, "unexpected response: " + record.error()}));
    }
    return std::move(*record);
  }
  return tl::make_unexpected(ApiError::from_body(response.status, text));
}

}  // namespace tovana::cloud
