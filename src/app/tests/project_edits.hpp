#pragma once
// Commits a user edit of an open project, for tests that build their projects up edit by edit.

#include "app/project/project.hpp"
#include "runtime/runtime.hpp"
#include "scene/edit.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tovana::app::testing {

// Commits the edit that `body` makes on the project's snapshot, recorded as an undo step.
inline void commit_user_edit(runtime::Runtime& rt, Project& project,
                             const std::function<void(scene::Edit&)>& body) {
  scene::Edit edit = project.snapshot().edit();
  body(edit);
  auto patch = std::move(edit).finish();
  ASSERT_TRUE(patch.has_value()) << patch.error().message();
  auto done = rt.block_on(project.commit(*std::move(patch)));
  ASSERT_TRUE(done.has_value()) << done.error().display();
  project.record_commit(*done);
}

}  // namespace tovana::app::testing
