#pragma once
// The error type of the rasterizer library. Every fallible function of the library returns it by
// value; its display text is what callers show or wrap.

#include "rasterizer/compact.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovana::rasterizer {

class Error {
 public:
  enum class Kind {
    Encode,                      // writing a packet failed
    Decode,                      // the bytes of a packet do not decode
    UnsupportedManifestVersion,  // a manifest packet of another format version
    UnsupportedResourceVersion,  // a resource packet of another format version
    Invalid,                     // input that breaks a rule of the prepared frame model
    Backend,                     // the GPU or vector renderer failed
  };

  static Error encode(compact::CodecError cause) { return {Kind::Encode, std::move(cause)}; }
  static Error decode(compact::CodecError cause) { return {Kind::Decode, std::move(cause)}; }
  static Error unsupported_manifest_version(std::uint16_t version) {
    return {Kind::UnsupportedManifestVersion, version};
  }
  static Error unsupported_resource_version(std::uint16_t version) {
    return {Kind::UnsupportedResourceVersion, version};
  }
  static Error invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
  // Wraps the display text of another error (GPU, vector renderer).
  static Error backend(std::string message) { return {Kind::Backend, std::move(message)}; }

  Kind kind() const { return kind_; }
  // The display text, for example "invalid rasterizer input: layer geometry is invalid".
  std::string message() const;
  // The text of the cause: the codec error's own text for Encode and Decode, none otherwise.
  std::optional<std::string> source() const;
  // The message of Invalid or Backend without its prefix; empty for the other kinds.
  const std::string& detail() const { return detail_; }
  // The version that an unsupported packet carried; 0 for the other kinds.
  std::uint16_t version() const { return version_; }
  // The codec error of Encode and Decode.
  const std::optional<compact::CodecError>& codec_error() const { return codec_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, compact::CodecError cause) : kind_(kind), codec_(std::move(cause)) {}
  Error(Kind kind, std::uint16_t version) : kind_(kind), version_(version) {}
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::uint16_t version_ = 0;
  std::optional<compact::CodecError> codec_;
};

}  // namespace tovana::rasterizer
