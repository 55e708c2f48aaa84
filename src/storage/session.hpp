#pragma once
// The storage session: the only way into a project folder, which holds
//
//   project.lock   empty, carries the exclusive lock; created when missing, never deleted
//   state-a.tvn    the two state slot files (format.hpp)
//   state-b.tvn
//   blobs/         the blob store (blobs.hpp)
//
// A session holds the folder's lock for as long as the project is in use, loads the newest intact
// saved state and saves newer states one at a time, each into the slot that does not hold the
// current state, after the blobs it needs. A crash at any point of a save therefore leaves a folder
// that opens with either the new state or the previous one. The scene checkpoint travels through
// it as opaque bytes.
//
//   auto opened = co_await storage::Session::open(folder);
//   auto loaded = co_await opened->load();
//   auto next = storage::State::update(*loaded, loaded->revision.next(), scene, ids, new_blobs);
//   auto saved = co_await opened->save(std::move(*next));
//
// File work runs on the runtime's blocking pool. Saves are strictly one at a time and each sees the
// result of the one before; load never waits for a save (during one it returns the previous state).
// A save whose caller gives up still finishes its file work, and holds back the next save until it
// has, but the session keeps its previous state and the next save writes the same slot again.

#include "base/try.hpp"
#include "runtime/task.hpp"
#include "storage/blobs.hpp"
#include "storage/bytes.hpp"
#include "storage/error.hpp"
#include "storage/format.hpp"
#include "storage/ids.hpp"
#include "storage/lock.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

namespace tovana::storage {

// A state of the document with its blobs, as the session hands it out and takes it back. It has a
// constructor, so that `co_await session.save(State{...})` is safe under GCC 12 (task.hpp).
struct State {
  State(Bytes scene, Blobs blobs, DocumentId document, Revision revision)
      : scene(std::move(scene)),
        blobs(std::move(blobs)),
        document(std::move(document)),
        revision(revision) {}

  Bytes scene;  // the scene checkpoint
  Blobs blobs;  // its ids are the blobs the state references
  DocumentId document;
  Revision revision;
  // The slot file already made of this state, its scene written straight into it
  // (format::SlotWriter); save publishes it as it is. One that does not hold this state (a
  // maker's fault) is ignored, and the file encoded anew.
  std::shared_ptr<const format::SlotImage> slot;

  // The next state after `state`: its scope is derived from `state`'s (Blobs::derive) over `ids`
  // with `new_blobs`, its document is `state`'s. Fails when the derived scope is refused.
  static tl::expected<State, Error> update(const State& state, Revision revision, Bytes scene,
                                           BlobIdSet ids, NewBlobs new_blobs);
};

// Whether the scene of a loaded slot can be used. Storage treats the scene as opaque, so the scene
// session says; a slot it refuses is passed over like one whose blobs are missing. It runs on the
// blocking pool with the opening, and owns whatever it keeps.
using SceneCheck = std::function<bool(const StoredState&)>;

class Session;
namespace session {
tl::expected<Session, Error> open_project(const std::filesystem::path& folder,
                                          const SceneCheck& check);
tl::expected<Session, Error> create_project(const std::filesystem::path& folder,
                                            DocumentId document, Bytes scene);
}  // namespace session

// A shared handle: copies share one session, which lives while any handle, and its lock while any
// blob scope of the project, exists.
class Session {
 public:
  // Opens an existing project on the blocking pool ("project open task failed" when that task
  // itself fails). `check`, when given, has the last word on each slot (SceneCheck).
  static runtime::Task<tl::expected<Session, Error>> open(std::filesystem::path folder,
                                                          SceneCheck check = nullptr);
  // Creates a project with its first state, revision 0 without blobs, in slot A ("project creation
  // task failed" when that task itself fails).
  static runtime::Task<tl::expected<Session, Error>> create(std::filesystem::path folder,
                                                            DocumentId document, Bytes scene);

  // The current persisted state, its blob files checked to exist.
  runtime::Task<tl::expected<State, Error>> load() const;
  // Persists `state` as the next state and returns it as now stored, its scope without pending
  // bytes. Refuses, changing nothing, a state of another document (DocumentMismatch), one whose
  // scope belongs to another session ("state blobs belong to another session") and one that is not
  // newer than the persisted state (GenerationConflict).
  runtime::Task<tl::expected<State, Error>> save(State state) const;

  const DocumentId& document_id() const;
  const std::filesystem::path& root() const;

 private:
  struct Impl;
  friend tl::expected<Session, Error> session::open_project(const std::filesystem::path&,
                                                            const SceneCheck&);
  friend tl::expected<Session, Error> session::create_project(const std::filesystem::path&,
                                                              DocumentId, Bytes);
  static Session make(std::shared_ptr<const BlobStore> store, StoredState current, Slot slot);
  // Coroutines hold the shared session itself, so a task outlives the handle it came from.
  static runtime::Task<tl::expected<State, Error>> load_state(std::shared_ptr<Impl> impl);
  static runtime::Task<tl::expected<State, Error>> save_state(std::shared_ptr<Impl> impl,
                                                              State state);
  explicit Session(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  std::shared_ptr<Impl> impl_;
};

// The blocking work behind Session::open and Session::create, for callers already off the async
// workers.
namespace session {

// Takes the lock, then loads the newest slot whose blob files all exist and that `check` (when
// given) accepts, slot A first on equal revisions. A damaged slot is passed over; when no slot
// opens, the first slot's load failure, or NotProject when there was none. The lock is released
// again on failure. A slot that opens first clears what interrupted saves left behind: the
// temporary files of the folder and of the blob folders, and the blob files that neither slot
// file names (all blob files stay while a slot file does not load, as it may name any).
tl::expected<Session, Error> open_project(const std::filesystem::path& folder,
                                          const SceneCheck& check = nullptr);

// Creates the folder with its `blobs` folder, takes the lock, refuses a folder that already holds a
// state ("project already contains a state") and writes the first state into slot A.
tl::expected<Session, Error> create_project(const std::filesystem::path& folder,
                                            DocumentId document, Bytes scene);

}  // namespace session
}  // namespace tovana::storage
