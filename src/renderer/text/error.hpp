#pragma once
// The one error of the renderer. Callers show text() and then the chain of sources() joined with
// ": ", so each variant's own text is short and its cause follows it.

#include "renderer/fonts/failure.hpp"
#include "scene/error.hpp"
#include "scene/id.hpp"
#include "storage/ids.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tovana::renderer {

using scene::EntityId;

class Error {
 public:
  // Transparent: shows what the scene error shows and passes its sources on.
  struct Scene {
    scene::Error error;
  };
  struct InvalidInput {
    std::string message;
  };
  struct Image {
    storage::BlobId blob;
    Failure source;  // the image decoder's error
  };
  struct Font {
    EntityId entity;
    Failure source;
  };
  struct FontResource {
    Failure source;
  };
  struct Layout {
    EntityId entity;
    Failure source;
  };
  struct Backend {
    Failure source;
  };
  using Variant = std::variant<Scene, InvalidInput, Image, Font, FontResource, Layout, Backend>;

  template <class T>
  requires(std::is_constructible_v<Variant, T> && !std::is_same_v<std::decay_t<T>, Error>)
      Error(T&& v)
      : v_(std::forward<T>(v)) {}  // NOLINT

  Error(scene::Error e) : v_(Scene{std::move(e)}) {}  // NOLINT: scene errors pass through
  static Error invalid_input(std::string message) {
    return Error(InvalidInput{std::move(message)});
  }

  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

  // The display text, exactly as the user sees it.
  std::string text() const;
  // The chain of sources behind text(), nearest first.
  std::vector<std::string> sources() const;
  // text() and sources() joined with ": ".
  std::string full_text() const;
  // Names the variant and its fields, for logs and test failures.
  std::string debug() const;

 private:
  Variant v_;
};

}  // namespace tovana::renderer
