#include "scene/session.hpp"

#include "base/panic.hpp"
#include "base/try.hpp"
#include "runtime/thread_pool.hpp"
#include "runtime/trace.hpp"
#include "scene/checkpoint.hpp"
#include "scene/commit_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

namespace tovana::scene {
namespace fs = std::filesystem;
namespace trace = runtime::trace;

namespace {

Error generation_conflict(storage::Revision current, storage::Revision offered) {
  return Error(storage::Error(storage::Error::GenerationConflict{current, offered}));
}

// What the slot check of an opening found. The check runs in the opening's job on the blocking pool
// (decoding takes time in proportion to the scene), which shares this with the opening coroutine
// and may outlive it.
struct OpenedScene {
  std::optional<State> state;    // of the slot that opened
  std::optional<Error> refusal;  // of the newest slot that did not decode
};

// What a commit saves of its State: the slot file, the checkpoint inside it, and the blobs it
// references.
class Encoded {
 public:
  Encoded(storage::format::SlotImage slot, std::vector<storage::BlobId> blobs)
      : slot(std::move(slot)), blobs(std::move(blobs)) {}

  storage::format::SlotImage slot;
  std::vector<storage::BlobId> blobs;
};

Result<Encoded> encode_commit(const State& state, const storage::DocumentId& document) {
  std::vector<storage::BlobId> blobs = state.referenced_blobs();
  storage::format::SlotImage slot = TRY(encode_slot(state, document, state.revision(), blobs));
  return Encoded(std::move(slot), std::move(blobs));
}

// Encodes a State about to be committed, on the compute pool.
class EncodeJob {
 public:
  EncodeJob(std::shared_ptr<const State> state, storage::DocumentId document)
      : state_(std::move(state)), document_(std::move(document)) {}

  Result<Encoded> operator()() const { return encode_commit(*state_, document_); }

 private:
  std::shared_ptr<const State> state_;
  storage::DocumentId document_;
};

// Up to this many pages to encode anew, a commit encodes on its own thread: the rest of the
// checkpoint is copied from the pages' kept records, which takes less than the round trip to
// the compute pool and back. A commit that must encode more (the first after opening a
// project, a change across many pages) goes to the pool rather than hold an async worker.
constexpr std::size_t kInlineEncodePages = 8;

// The first Snapshot of a session: the State together with the persisted state just loaded.
Result<Snapshot> first_snapshot(State state, storage::State loaded) {
  return Snapshot::create(std::make_shared<const State>(std::move(state)), std::move(loaded));
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_checkpoint(const State& state) {
  // Writing into memory cannot fail today; the result keeps room for an encoder that can.
  return encode_scene(state);
}

runtime::Task<Result<Session>> Session::open(fs::path folder) {
  trace::Span span(trace::Level::kInfo, "open", {{"path", folder.string()}});
  // A slot whose checkpoint does not decode or validate is passed over like a damaged one, so that
  // the older slot opens and the next save overwrites the newer.
  auto scene = std::make_shared<OpenedScene>();
  storage::SceneCheck check = [scene](const storage::StoredState& slot) {
    Result<State> state = decode_scene(ProjectId(slot.document), slot.revision, slot.scene);
    if (!state) {
      if (!scene->refusal) scene->refusal = std::move(state).error();
      return false;
    }
    scene->state = *std::move(state);
    return true;
  };
  auto opened = co_await storage::Session::open(folder, std::move(check));
  if (!opened) {
    // No slot opened; when one was refused for its scene, that says more than storage can.
    if (scene->refusal) co_return make_unexpected(std::move(*scene->refusal));
    co_return make_unexpected(Error(std::move(opened).error()));
  }
  if (!scene->state) base::panic("an opened project's slot was decoded by its check");
  auto loaded = co_await opened->load();
  if (!loaded) co_return make_unexpected(Error(std::move(loaded).error()));

  Snapshot snapshot = CO_TRY(first_snapshot(*std::move(scene->state), *std::move(loaded)));
  co_return Session(*std::move(opened), std::move(snapshot));
}

runtime::Task<Result<Session>> Session::create(fs::path folder) {
  trace::Span span(trace::Level::kInfo, "create", {{"path", folder.string()}});
  const storage::DocumentId document = storage::DocumentId::create();
  State empty = State::empty(ProjectId(document));
  std::vector<std::uint8_t> encoded = CO_TRY(encode_checkpoint(empty));
  storage::Bytes scene(std::move(encoded));

  auto created = co_await storage::Session::create(folder, document, scene);
  if (!created) co_return make_unexpected(Error(std::move(created).error()));
  auto loaded = co_await created->load();
  if (!loaded) co_return make_unexpected(Error(std::move(loaded).error()));
  Snapshot snapshot = CO_TRY(first_snapshot(std::move(empty), *std::move(loaded)));
  co_return Session(*std::move(created), std::move(snapshot));
}

runtime::Task<Result<Commit>> Session::commit(Patch patch) {
  trace::Span span(
      trace::Level::kInfo, "commit",
      {{"project", snapshot_.document_id().to_string()}, {"base", patch.base_revision().value()}});
  const storage::Revision current = snapshot_.revision();
  if (patch.document() != snapshot_.document_id()) {
    co_return make_unexpected(Error::invalid("patch belongs to another project"));
  }
  if (patch.base_revision() != current) {
    co_return make_unexpected(generation_conflict(current, patch.base_revision()));
  }
  // A preview or another session's snapshot of the same revision is not this one.
  if (!patch.is_based_on(snapshot_.shared_state().get())) {
    co_return make_unexpected(generation_conflict(current, current));
  }
  if (patch.empty()) {
    Change nothing = Change::from_operations(current, current, {});
    co_return Commit(std::move(nothing), snapshot_, current);
  }
  if (current.value() == std::numeric_limits<std::uint64_t>::max()) {
    co_return make_unexpected(Error::invalid("project revision overflow"));
  }

  const storage::Revision next = current.next();
  auto state = std::make_shared<State>(patch.state());
  state->set_revision(next);
  // What cannot be opened again is never saved.
  CO_TRY(validate_touched(*state, patch.operations()));

  std::optional<Result<Encoded>> encoded;
  if (state->pages_to_encode() <= kInlineEncodePages) {
    encoded.emplace(encode_commit(*state, snapshot_.document_id()));
  } else {
    EncodeJob encode(state, snapshot_.document_id());
    auto awaiter = runtime::compute(encode);
    Result<Encoded> done = co_await awaiter;
    encoded.emplace(std::move(done));
  }
  if (!*encoded) co_return make_unexpected(std::move(*encoded).error());

  storage::BlobIdSet ids((*encoded)->blobs.begin(), (*encoded)->blobs.end());
  storage::NewBlobs blobs = patch.blobs();
  auto slot = std::make_shared<const storage::format::SlotImage>(std::move((*encoded)->slot));
  auto derived = storage::State::update(snapshot_.persisted(), next, slot->scene(),
                                        std::move(ids), std::move(blobs));
  if (!derived) co_return make_unexpected(Error(std::move(derived).error()));
  derived->slot = std::move(slot);

  auto saved = co_await storage_.save(*std::move(derived));
  if (!saved) co_return make_unexpected(Error(std::move(saved).error()));

  // The save has completed: from here on nothing fails, and the session moves to `next`.
  auto inverse =
      std::make_shared<const std::vector<Operation>>(inverse_operations(patch.operations()));
  std::optional<std::string> label;
  if (auto text = patch.label()) label = std::string(*text);
  history_.insert_or_assign(next,
                            HistoryEntry(std::move(inverse), snapshot_.blobs(), std::move(label)));
  auto snapshot = Snapshot::create(std::move(state), *std::move(saved));
  if (!snapshot) base::panic("a saved state matches the State it was encoded from");
  Change change = Change::from_operations(patch.base_revision(), next, patch.operations());
  snapshot_ = *snapshot;
  co_return Commit(std::move(change), *std::move(snapshot), next);
}

runtime::Task<Result<Commit>> Session::undo_many(std::vector<storage::Revision> revisions) {
  trace::Span span(trace::Level::kInfo, "undo_many");
  std::sort(revisions.begin(), revisions.end(), std::greater<>());
  revisions.erase(std::unique(revisions.begin(), revisions.end()), revisions.end());
  if (revisions.empty()) {
    co_return make_unexpected(Error::invalid("undo requires at least one revision"));
  }

  std::vector<Operation> operations;
  for (const storage::Revision& revision : revisions) {
    auto entry = history_.find(revision);
    if (entry == history_.end()) {
      co_return make_unexpected(Error::invalid(
          fmt::format("revision {} is not undoable in this session", revision.value())));
    }
    operations.insert(operations.end(), entry->second.inverse->begin(),
                      entry->second.inverse->end());
  }
  State undone = CO_TRY(apply_operations(snapshot_.state(), operations));

  std::string label = revisions.size() == 1
                          ? fmt::format("Undo revision {}", revisions.front().value())
                          : fmt::format("Undo {} revisions", revisions.size());
  std::vector<Observation> observations;
  storage::NewBlobs no_blobs;
  Patch patch =
      CO_TRY(Patch::create(snapshot_.shared_state(), std::move(undone), std::move(observations),
                           std::move(operations), std::move(no_blobs), std::move(label)));
  auto committed = co_await commit(std::move(patch));
  co_return committed;
}

}  // namespace tovana::scene
