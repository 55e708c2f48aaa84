#pragma once
// The one error of project storage. Its texts reach the user unchanged, so they are part of the
// interface between the native side and the web interface.

#include "base/encoding.hpp"
#include "storage/ids.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

namespace tovana::storage {

class Error {
 public:
  // An input/output failure: its own text, and the cause behind it when there is one.
  struct Io {
    std::error_code code;
    std::string text;
    std::optional<std::string> cause;
  };
  struct Codec {
    base::CodecError error;
  };
  struct NotProject {};
  struct Locked {};
  struct UnsupportedFormat {
    std::uint32_t version;
  };
  struct DocumentMismatch {
    DocumentId state;
    DocumentId session;
  };
  struct BlobNotFound {
    BlobId blob;
  };
  struct GenerationConflict {
    Revision persisted;
    Revision offered;
  };
  // A blocking task that failed or was cancelled; `context` is "project open task failed",
  // "project creation task failed" or "project save task failed".
  struct Task {
    std::string context;
    std::string failure;
  };
  struct InvalidData {
    std::string message;
  };
  using Variant = std::variant<Io, Codec, NotProject, Locked, UnsupportedFormat, DocumentMismatch,
                               BlobNotFound, GenerationConflict, Task, InvalidData>;

  // Implicit, so that each alternative and a codec error convert to the error.
  template <class T>
    requires(std::is_constructible_v<Variant, T> && !std::is_same_v<std::decay_t<T>, Error>)
  Error(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT
  Error(base::CodecError e) : v_(Codec{std::move(e)}) {}  // NOLINT

  // An input/output error from a failed system call.
  static Error io(std::error_code code);
  static Error io_errno(int errno_value) {
    return io(std::error_code(errno_value, std::generic_category()));
  }
  // An input/output error whose text also names the file it concerns; the system's own text is
  // then its cause.
  static Error io_at(int errno_value, const std::filesystem::path& path);
  static Error invalid_data(std::string message) { return Error(InvalidData{std::move(message)}); }

  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

  // The display text.
  std::string message() const;
  // The cause: for Io the cause of the input/output error, for Codec the input/output or UTF-8
  // error inside it, for Task the task failure; none for the others.
  std::optional<std::string> source() const;

 private:
  Variant v_;
};

}  // namespace tovana::storage
