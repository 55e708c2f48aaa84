#pragma once
// The scene session: the editing session of one open project and the only writer of its scene.
//
//   auto session = co_await scene::Session::open(folder);
//   Snapshot now = session->snapshot();
//   auto done = co_await session->commit(std::move(patch));     // revision n + 1
//   auto undone = co_await session->undo_many({done->revision}); // revision n + 2
//
// It owns the project's storage session, the snapshot of the current revision and the history of
// the revisions committed through it. A commit turns a patch built on the current snapshot into
// the next revision: it checks what the patch's operations touched, encodes the whole checkpoint,
// saves it with the patch's new blobs, and only once that save has completed records the
// revision's inverse and hands out the new snapshot. A commit that fails leaves the session as it
// was. Undo is forward: it applies the recorded inverses of revisions of this session and commits
// the result as a new revision. History starts empty at every open, so revisions loaded from disk
// cannot be undone.
//
// The session has no lock of its own. commit and undo_many need exclusive access for their whole
// run, save included; the owner of the open project provides it (its asynchronous mutex). A
// snapshot handed out stays valid, and unchanged, after later commits.

#include "runtime/task.hpp"
#include "scene/change.hpp"
#include "scene/error.hpp"
#include "scene/operation.hpp"
#include "scene/patch.hpp"
#include "scene/snapshot.hpp"
#include "scene/state.hpp"
#include "storage/blobs.hpp"
#include "storage/ids.hpp"
#include "storage/session.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovana::scene {

// What undoing one committed revision takes.
class HistoryEntry {
 public:
  HistoryEntry(std::shared_ptr<const std::vector<Operation>> inverse, storage::Blobs blobs,
               std::optional<std::string> label)
      : inverse(std::move(inverse)), blobs(std::move(blobs)), label(std::move(label)) {}

  // The revision's operations reversed, in reverse order: applied in order they undo it.
  std::shared_ptr<const std::vector<Operation>> inverse;
  // The blob scope of the revision before, kept alive while the entry exists.
  storage::Blobs blobs;
  // The committed patch's label, for naming the step in the interface.
  std::optional<std::string> label;
};

// The result of a commit. An empty commit names the current revision as both of its change's
// revisions and as its own.
class Commit {
 public:
  Commit(Change change, Snapshot snapshot, storage::Revision revision)
      : change(std::move(change)), snapshot(std::move(snapshot)), revision(revision) {}

  Change change;
  Snapshot snapshot;
  storage::Revision revision;
};

class Session {
 public:
  using History = std::map<storage::Revision, HistoryEntry>;

  // Opens the project folder (lock, newest intact slot), decodes and validates its scene. A slot
  // whose scene does not decode or validate is passed over for the older slot. Storage failures
  // are Storage; when no slot opens and one was passed over for its scene, the newest such slot's
  // error (Codec for an undecodable checkpoint, the validation's error for an invalid scene).
  static runtime::Task<Result<Session>> open(std::filesystem::path folder);
  // A new, empty project at revision 0 under a new document id; storage refuses a folder that
  // already holds a state.
  static runtime::Task<Result<Session>> create(std::filesystem::path folder);

  Session(Session&&) = default;
  Session& operator=(Session&&) = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A copy of the current snapshot (shares only).
  Snapshot snapshot() const { return snapshot_; }
  const History& history() const { return history_; }
  const storage::Session& storage() const { return storage_; }

  // Commits `patch` as the next revision. Refused, changing nothing:
  //   another document                 Invalid "patch belongs to another project"
  //   another base revision, or another State object of the current one
  //                                    Storage "state generation conflict: expected newer than
  //                                    {current}, got {base}"
  //   the revision counter exhausted   Invalid "project revision overflow"
  //   a touched page or relation that breaks the load rules (scene/commit_check.hpp)
  //   a blob scope that cannot be derived, a failed save   Storage
  // A patch without operations returns the current snapshot and saves nothing.
  runtime::Task<Result<Commit>> commit(Patch patch);

  // Undoes the given revisions of this session (any order, repeats allowed) as one new revision,
  // the newest revision's inverse applied first, labelled "Undo revision {}" or "Undo {}
  // revisions". Invalid "undo requires at least one revision" for none, "revision {} is not
  // undoable in this session" (the newest such) before anything is applied; a later change of
  // the same things fails with the conflict of applying the inverses.
  runtime::Task<Result<Commit>> undo_many(std::vector<storage::Revision> revisions);

 private:
  Session(storage::Session storage, Snapshot snapshot)
      : storage_(std::move(storage)), snapshot_(std::move(snapshot)) {}

  storage::Session storage_;
  Snapshot snapshot_;
  History history_;
};

// The scene bytes of a State: its checkpoint record in the revisioned encoding.
Result<std::vector<std::uint8_t>> encode_checkpoint(const State& state);

}  // namespace tovana::scene
