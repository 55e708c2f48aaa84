#include "storage/session.hpp"

#include "base/blake3.hpp"
#include "base/display.hpp"
#include "runtime/error.hpp"
#include "runtime/mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rw_lock.hpp"
#include "runtime/thread_pool.hpp"
#include "runtime/trace.hpp"
#include "storage/durability.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tovana::storage {
namespace fs = std::filesystem;
namespace trace = runtime::trace;

struct Session::Impl {
  Impl(std::shared_ptr<const BlobStore> store, StoredState state, Slot slot)
      : store(std::move(store)),
        document(state.document),
        current(std::make_shared<const StoredState>(std::move(state))),
        current_slot(slot) {}

  std::shared_ptr<const BlobStore> store;
  const DocumentId document;  // never changes: every saved state carries the same one

  runtime::AsyncRwLock current_lock;
  std::shared_ptr<const StoredState> current;  // guarded by current_lock
  Slot current_slot;                           // guarded by current_lock

  runtime::AsyncMutex save_lock;  // holding it is the right to save
};

namespace {

// Runs `fn` on the blocking pool; a job that ends by an exception becomes a Task error with
// `context`. (Jobs and results are named in statements of their own throughout: GCC 12 destroys
// aggregates made inside a co_await expression twice.)
template <class F>
runtime::Task<std::invoke_result_t<F&>> on_blocking_pool(F fn, const char* context) {
  try {
    auto job = runtime::blocking(fn);
    co_return co_await job;
  } catch (...) {
    co_return make_unexpected(
        Error(Error::Task{context, runtime::describe(std::current_exception())}));
  }
}

BlobIdSet id_set(const std::vector<BlobId>& ids) {
  return BlobIdSet(ids.begin(), ids.end());
}

// A piece of file work that runs once: on a pool thread when one takes it up in time, otherwise on
// the thread that waits for it, so that waiting never depends on a free pool thread.
class SideWork {
 public:
  using Work = std::function<tl::expected<void, Error>()>;

  SideWork(Work work, runtime::ThreadPool* pool) : shared_(std::make_shared<Shared>()) {
    shared_->work = std::move(work);
    if (pool != nullptr) pool->post([shared = shared_] { run(*shared); });
  }
  SideWork(const SideWork&) = delete;
  SideWork& operator=(const SideWork&) = delete;
  ~SideWork() { (void)finish(); }

  // The work's result, once it has run.
  tl::expected<void, Error> finish() {
    run(*shared_);
    std::unique_lock lock(shared_->mutex);
    shared_->finished.wait(lock, [&] { return shared_->result.has_value(); });
    return *shared_->result;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable finished;
    bool taken = false;
    Work work;  // dropped once run, so that a late pool job holds nothing of the project
    std::optional<tl::expected<void, Error>> result;
  };

  static void run(Shared& shared) {
    Work work;
    {
      std::lock_guard lock(shared.mutex);
      if (shared.taken) return;
      shared.taken = true;
      work = std::move(shared.work);
    }
    tl::expected<void, Error> result;
    try {
      result = work();
    } catch (...) {
      result = make_unexpected(Error(
          Error::Task{"project save task failed", runtime::describe(std::current_exception())}));
    }
    work = nullptr;
    {
      std::lock_guard lock(shared.mutex);
      shared.result = std::move(result);
    }
    shared.finished.notify_all();
  }

  std::shared_ptr<Shared> shared_;
};

// The slot checksum is split into subtrees of at least this many bytes, at most kMaxHashParts.
constexpr std::size_t kMinHashPart = 256 * 1024;
constexpr std::size_t kMaxHashParts = 8;

// Writes the state's blobs, then its slot file. The blobs are checked and published beside the
// writing and flushing of the slot's temporary file, and only the rename that makes the slot
// current waits for them: a slot on disk never names a blob that is not there. A slot file made
// beforehand (`image`) is written as it is, its checksum reckoned on `compute` while the payload
// goes to disk.
tl::expected<void, Error> write_state(std::shared_ptr<const BlobStore> store, Blobs blobs,
                                      Slot slot, const StoredState& state,
                                      std::shared_ptr<const format::SlotImage> image,
                                      runtime::ThreadPool* blocking, runtime::ThreadPool* compute) {
  const fs::path target = store->root() / slot_file_name(slot);
  SideWork blob_work([store, blobs = std::move(blobs)] { return store->persist(blobs); },
                     blocking);
  tl::expected<std::vector<std::uint8_t>, Error> file;
  std::optional<tl::expected<durability::Publication, Error>> prepared;
  if (image != nullptr && image->holds(state)) {
    // The checksum's subtrees go to the pool one job each. The writing thread takes up, last
    // first, whichever no pool thread has started by the time the payload is written, so even a
    // pool of one thread shares the hashing with it.
    const std::size_t payload_size = image->payload().size();
    const std::size_t jobs =
        compute == nullptr ? 1
                           : std::clamp<std::size_t>(payload_size / kMinHashPart, 1, kMaxHashParts);
    auto parts = std::make_shared<const std::vector<base::Blake3Subtree>>(
        base::blake3_split(payload_size, jobs));
    auto nodes = std::make_shared<std::vector<base::Blake3Node>>(parts->size());
    std::vector<std::unique_ptr<SideWork>> hashing;
    hashing.reserve(parts->size());
    for (std::size_t i = 0; i < parts->size(); ++i) {
      hashing.push_back(std::make_unique<SideWork>(
          [image, parts, nodes, i]() -> tl::expected<void, Error> {
            (*nodes)[i] = base::blake3_subtree(image->payload(), (*parts)[i]);
            return {};
          },
          compute));
    }
    auto head = [&]() -> tl::expected<std::vector<std::uint8_t>, Error> {
      for (std::size_t i = hashing.size(); i > 0; --i)
        TRY(hashing[i - 1]->finish());
      const auto header = image->header(base::blake3_combine(*parts, *nodes));
      return std::vector<std::uint8_t>(header.begin(), header.end());
    };
    prepared.emplace(durability::Publication::prepare_head_last(target, format::kHeaderSize,
                                                                image->payload(), head));
  } else {
    file = format::encode(state);
    if (file) prepared.emplace(durability::Publication::prepare(target, *file));
  }
  // The blobs' failure comes first: it is the one a save without the overlap would meet first.
  TRY(blob_work.finish());
  if (!file) return make_unexpected(std::move(file).error());
  if (!*prepared) return make_unexpected(std::move(*prepared).error());
  return (**prepared).commit();
}

}  // namespace

tl::expected<State, Error> State::update(const State& state, Revision revision, Bytes scene,
                                         BlobIdSet ids, NewBlobs new_blobs) {
  Blobs blobs = TRY(state.blobs.derive(std::move(ids), std::move(new_blobs)));
  return State{std::move(scene), std::move(blobs), state.document, revision};
}

Session Session::make(std::shared_ptr<const BlobStore> store, StoredState current, Slot slot) {
  return Session(std::make_shared<Impl>(std::move(store), std::move(current), slot));
}

const DocumentId& Session::document_id() const {
  return impl_->document;
}

const fs::path& Session::root() const {
  return impl_->store->root();
}

runtime::Task<tl::expected<Session, Error>> Session::open(fs::path folder, SceneCheck check) {
  return on_blocking_pool(
      [folder = std::move(folder), check = std::move(check)] {
        return session::open_project(folder, check);
      },
      "project open task failed");
}

runtime::Task<tl::expected<Session, Error>> Session::create(fs::path folder, DocumentId document,
                                                            Bytes scene) {
  return on_blocking_pool(
      [folder = std::move(folder), document, scene = std::move(scene)] {
        return session::create_project(folder, document, scene);
      },
      "project creation task failed");
}

runtime::Task<tl::expected<State, Error>> Session::load_state(std::shared_ptr<Impl> impl) {
  std::shared_ptr<const StoredState> current;
  {
    auto shared = co_await impl->current_lock.read();
    current = impl->current;
  }
  // Checking tens of thousands of files is file work too: keep it off the async workers.
  auto check = [store = impl->store, current] {
    return store->durable_scope(id_set(current->blobs));
  };
  auto job = runtime::blocking(check);
  auto checked = co_await job;
  if (!checked) co_return make_unexpected(std::move(checked).error());
  co_return State{current->scene, std::move(*checked), current->document, current->revision};
}

runtime::Task<tl::expected<State, Error>> Session::save_state(std::shared_ptr<Impl> impl,
                                                              State state) {
  trace::Span span(trace::Level::kInfo, "save", {{"revision", state.revision}});
  if (state.document != impl->document) {
    co_return make_unexpected(Error::DocumentMismatch{state.document, impl->document});
  }
  if (&state.blobs.store() != impl->store.get()) {
    co_return make_unexpected(Error::invalid_data("state blobs belong to another session"));
  }

  // The save lock is held by this task and by the file work below, so a save whose caller gives
  // up still keeps the next save out until its files are written: two saves must never write the
  // same slot at once. The session stays with the guard, so that its mutex outlives it.
  struct SaveHold {
    std::shared_ptr<Impl> impl;
    runtime::MutexGuard guard;
  };
  runtime::MutexGuard guard = co_await impl->save_lock.lock();
  auto hold = std::make_shared<SaveHold>();
  hold->impl = impl;
  hold->guard = std::move(guard);
  std::shared_ptr<const StoredState> current;
  Slot current_slot;
  {
    auto shared = co_await impl->current_lock.read();
    current = impl->current;
    current_slot = impl->current_slot;
  }
  if (!(state.revision > current->revision)) {
    co_return make_unexpected(Error::GenerationConflict{current->revision, state.revision});
  }

  auto next = std::make_shared<const StoredState>(
      StoredState{state.document, state.revision,
                  std::vector<BlobId>(state.blobs.id_list().begin(), state.blobs.id_list().end()),
                  state.scene});
  Slot next_slot = other_slot(current_slot);
  runtime::Runtime* rt = runtime::Runtime::current();
  runtime::ThreadPool* blocking = rt != nullptr ? &rt->blocking_pool() : nullptr;
  runtime::ThreadPool* compute = rt != nullptr ? &rt->compute_pool() : nullptr;
  auto write = [blobs = state.blobs, next, image = state.slot, next_slot, hold, blocking,
                compute]() mutable {
    auto written =
        write_state(hold->impl->store, blobs, next_slot, *next, image, blocking, compute);
    hold.reset();
    return written;
  };
  auto job = on_blocking_pool(std::move(write), "project save task failed");
  auto written = co_await std::move(job);
  if (!written) co_return make_unexpected(std::move(written).error());

  {
    auto exclusive = co_await impl->current_lock.write();
    impl->current = next;
    impl->current_slot = next_slot;
  }
  // The blobs are on disk now; the stored state needs none of the pending bytes.
  State result{std::move(state.scene), state.blobs.without_pending(), state.document,
               state.revision};
  co_return result;
}

runtime::Task<tl::expected<State, Error>> Session::load() const {
  return load_state(impl_);
}

runtime::Task<tl::expected<State, Error>> Session::save(State state) const {
  return save_state(impl_, std::move(state));
}

namespace session {

tl::expected<Session, Error> open_project(const fs::path& folder, const SceneCheck& check) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return make_unexpected(Error::NotProject{});
  }
  ProjectLock lock = TRY(lock_project(folder));
  auto store = BlobStore::create(folder, std::move(lock));

  struct Candidate {
    StoredState state;
    Slot slot;
  };
  std::vector<Candidate> candidates;
  std::optional<Error> failure;
  for (Slot slot : {Slot::kA, Slot::kB}) {
    auto loaded = format::load(folder, slot);
    if (!loaded) {
      if (!failure) failure = std::move(loaded.error());
    } else if (*loaded) {
      candidates.push_back({std::move(**loaded), slot});
    }
  }
  // Every blob a slot file names, of both slots: none when a slot file did not load, since it may
  // name any.
  std::optional<BlobIdSet> referenced;
  if (!failure) {
    referenced.emplace();
    for (const auto& candidate : candidates)
      referenced->insert(candidate.state.blobs.begin(), candidate.state.blobs.end());
  }
  // Newest first; on equal revisions slot A, which was loaded first, stays first.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return a.state.revision > b.state.revision;
  });
  for (auto& candidate : candidates) {
    // A slot whose blobs are missing is one whose save did not finish: pass over it.
    if (!store->verify_references(id_set(candidate.state.blobs))) continue;
    // Neither is one whose scene does not decode: the older slot costs only the last save.
    if (check && !check(candidate.state)) continue;
    // The folder is this session's alone now, and no save has begun: what saves cut short left
    // behind (temporary files, blobs of slots never written or since overwritten) can go. Blobs
    // are kept while a save may still use them, so the folder only ever grew before.
    durability::remove_temporaries(folder);
    store->remove_leftovers(referenced ? &*referenced : nullptr);
    return Session::make(std::move(store), std::move(candidate.state), candidate.slot);
  }
  if (failure) return make_unexpected(std::move(*failure));
  return make_unexpected(Error::NotProject{});
}

tl::expected<Session, Error> create_project(const fs::path& folder, DocumentId document,
                                            Bytes scene) {
  TRY(durability::create_folders(folder / "blobs"));
  // The lock comes before the check, so that nobody can create or open the project between the
  // two.
  ProjectLock lock = TRY(lock_project(folder));
  for (Slot slot : {Slot::kA, Slot::kB}) {
    std::error_code ec;
    bool exists = fs::exists(folder / slot_file_name(slot), ec);
    if (ec) return make_unexpected(Error::io(ec));
    if (exists) return make_unexpected(Error::invalid_data("project already contains a state"));
  }
  auto store = BlobStore::create(folder, std::move(lock));
  StoredState first{document, Revision(0), {}, std::move(scene)};
  TRY(format::save(folder, Slot::kA, first));
  return Session::make(std::move(store), std::move(first), Slot::kA);
}

}  // namespace session
}  // namespace tovana::storage
