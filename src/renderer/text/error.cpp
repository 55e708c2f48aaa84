/*
 * Turns the renderer's error into the texts callers show and log, each by visiting the variant
 * with one lambda per alternative. A Scene error hands every question to the wrapped scene error,
 * InvalidInput has no cause, and the remaining alternatives read their cause chain from their
 * Failure. full_text builds on text and sources, and debug quotes that full text of each Failure.
 */
#include "renderer/text/error.hpp"

#include "base/hex.hpp"
#include "base/overloaded.hpp"

#include <fmt/format.h>

namespace tovana::renderer {
using base::Overloaded;

std::string Error::text() const {
  return std::visit(
      Overloaded{
          [](const Scene& e) { return e.error.message(); },
          [](const InvalidInput& e) {
            return fmt::format("invalid renderer input: {}", e.message);
          },
          [](const Image& e) {
            return fmt::format("failed to decode image blob {}", e.blob.to_string());
          },
          [](const Font& e) {
            return fmt::format("font resolution failed for entity {}", e.entity.to_string());
          },
          [](const FontResource&) { return std::string("font resource operation failed"); },
          [](const Layout& e) {
            return fmt::format("text layout failed for entity {}", e.entity.to_string());
          },
          [](const Backend&) { return std::string("renderer backend failed"); },
      },
      v_);
}

std::vector<std::string> Error::sources() const {
  return std::visit(Overloaded{
                        [](const Scene& e) {
                          std::vector<std::string> chain;
                          // A scene error adds at most one source, its optional one, so the chain
                          // has zero or one entries.
                          if (auto s = e.error.source()) chain.push_back(*s);
                          return chain;
                        },
                        [](const InvalidInput&) { return std::vector<std::string>{}; },
                        [](const auto& e) { return e.source.chain(); },
                    },
                    v_);
}

std::string Error::full_text() const {
  std::string out = text();
  // Example: text "A" with sources "B" and "C" gives "A: B: C"; with no sources it is text()
  // alone.
  for (const auto& s : sources())
    out += ": " + s;
  return out;
}

std::string Error::debug() const {
  // The {:?} spec prints the cause's full text quoted and escaped, so separators inside it stay
  // readable in a log line.
  auto chain = [](const Failure& f) { return fmt::format("{:?}", f.full_text()); };
  return std::visit(
      Overloaded{
          [](const Scene& e) { return "Scene(" + e.error.debug_string() + ")"; },
          [](const InvalidInput& e) { return fmt::format("InvalidInput({:?})", e.message); },
          [&](const Image& e) {
            // The doubled braces print literal braces around the fields.
            return fmt::format("Image {{ blob: {}, source: {} }}", e.blob.to_string(),
                               chain(e.source));
          },
          [&](const Font& e) {
            return fmt::format("Font {{ entity: {}, source: {} }}", e.entity.to_string(),
                               chain(e.source));
          },
          [&](const FontResource& e) { return fmt::format("FontResource({})", chain(e.source)); },
          [&](const Layout& e) {
            return fmt::format("Layout {{ entity: {}, source: {} }}", e.entity.to_string(),
                               chain(e.source));
          },
          [&](const Backend& e) { return fmt::format("Backend({})", chain(e.source)); },
      },
      v_);
}

}  // namespace tovana::renderer
