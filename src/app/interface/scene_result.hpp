#pragma once
// A scene result as a command result: the scene's error keeps its own text inside the command
// error. For the project's own code, which mixes scene reads with its own failures.
#include "app/interface/error.hpp"
#include "scene/error.hpp"

#include <tl/expected.hpp>

#include <utility>

namespace tovana::app {

template <class T>
tl::expected<T, Error> lift(scene::Result<T> result) {
  if (!result) return tl::unexpected(Error(result.error()));
  return *std::move(result);
}

inline tl::expected<void, Error> lift(scene::Status status) {
  if (!status) return tl::unexpected(Error(status.error()));
  return {};
}

}  // namespace tovana::app
