/*
 * Turns storage errors into text. io and io_at build Io errors from error codes, message maps each
 * alternative to its display text, and source returns the underlying cause where there is one.
 */
#include "storage/error.hpp"

#include <fmt/format.h>

namespace tovana::storage {
namespace {

// Merges several lambdas into a single visitor; the deduction guide below lets Overloaded{...}
// deduce its lambda types.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

Error Error::io(std::error_code code) { return Error(Io{code, code.message(), std::nullopt}); }

// The text is the system message followed by the quoted path, and the plain system message is kept
// as the cause that source returns.
Error Error::io_at(int errno_value, const std::filesystem::path& path) {
  std::error_code code(errno_value, std::generic_category());
  return Error(
      Io{code, fmt::format("{} at path \"{}\"", code.message(), path.string()), code.message()});
}

std::string Error::message() const {
  // std::visit needs a matching lambda for every Variant alternative, so adding an alternative
  // without one fails to compile.
  return std::visit(
      Overloaded{
          [](const Io& e) { return e.text; },
          [](const Codec& e) { return e.error.message(); },
          [](const NotProject&) { return std::string("not a Tovana project"); },
          [](const Locked&) { return std::string("project is already open for writing"); },
          [](const UnsupportedFormat& e) {
            return fmt::format("unsupported Tovana project format {}", e.version);
          },
          [](const DocumentMismatch& e) {
            return fmt::format("state belongs to document {}, not {}", e.state, e.session);
          },
          [](const BlobNotFound& e) { return fmt::format("blob {} was not found", e.blob); },
          [](const GenerationConflict& e) {
            return fmt::format("state generation conflict: expected newer than {}, got {}",
                               e.persisted, e.offered);
          },
          [](const Task& e) { return e.context; },
          [](const InvalidData& e) { return "invalid storage data: " + e.message; },
      },
      v_);
}

// Alternatives with no cause return nullopt; Io may also carry none, as errors built by io do.
std::optional<std::string> Error::source() const {
  if (auto* e = get<Io>()) return e->cause;
  if (auto* e = get<Codec>()) return e->error.source();
  if (auto* e = get<Task>()) return e->failure;
  return std::nullopt;
}

}  // namespace tovana::storage
