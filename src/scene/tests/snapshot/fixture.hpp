#pragma once
// Snapshots over States built by hand, with a real blob store in a temporary folder so that
// scopes, pending bytes and blob files behave as in a project.

#include "../state/fixtures.hpp"

#include "scene/snapshot.hpp"
#include "storage/blobs.hpp"
#include "storage/session.hpp"
#include "storage/tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace tovana::scene::testing {

class SnapshotFixture : public ::testing::Test {
 protected:
  SnapshotFixture()
      : store_(storage::BlobStore::create(dir_.path(),
                                          storage::session::lock_project(dir_.path()).value())) {}

  // A persisted state of `state`'s document and revision over `ids`, holding `pending` in memory.
  storage::State persisted(const State& state, storage::BlobIdSet ids = {},
                           storage::PendingBlobs pending = {}) {
    storage::Blobs scope = store_->scope(std::move(ids), std::move(pending)).value();
    return storage::State(storage::Bytes(), std::move(scope), state.project().document(),
                          state.revision());
  }

  Snapshot snapshot(State state, storage::BlobIdSet ids = {}, storage::PendingBlobs pending = {}) {
    storage::State saved = persisted(state, std::move(ids), std::move(pending));
    auto made = Snapshot::create(std::make_shared<const State>(std::move(state)), std::move(saved));
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return *std::move(made);
  }

  storage::testing::TempDir dir_;
  std::shared_ptr<const storage::BlobStore> store_;
};

}  // namespace tovana::scene::testing
