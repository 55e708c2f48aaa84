/*
 * Drives Session end to end on temporary folders: creating and opening, which slot opens, what
 * opening clears away, the project lock, and saves with their blobs, prebuilt slot files,
 * refusals, concurrency and cancellation. Every coroutine runs to its end on a small runtime
 * through run(). Tests inspect the folder directly with format::load, durability::publish and
 * plain file access. Each save of a newer revision goes into the slot that does not hold the
 * current state, so saves from a fresh project land in B, then A, then B.
 */
#include "storage/session.hpp"

#include "runtime/runtime.hpp"
#include "storage/durability.hpp"
#include "storage/tests/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

namespace tovana::storage {
namespace {
namespace fs = std::filesystem;
using testing::bytes_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

runtime::RuntimeOptions small_runtime() {
  runtime::RuntimeOptions o;
  o.worker_threads = 2;
  o.compute_threads = 1;
  o.max_blocking_threads = 4;
  return o;
}

// The id is derived from the content, so equal text gives equal ids.
std::pair<BlobId, Bytes> blob(std::string_view text) {
  Bytes bytes(bytes_of(text));
  return {BlobId::for_bytes(bytes), bytes};
}

std::string text_of(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// On a missing or unreadable slot the expectation fails and an all-ones revision comes back, so
// the caller's comparison fails as well.
Revision revision_in(const fs::path& folder, Slot slot) {
  auto loaded = format::load(folder, slot);
  EXPECT_TRUE(loaded && *loaded);
  return loaded && *loaded ? (*loaded)->revision : Revision(~0ull);
}

class SessionTest : public ::testing::Test {
 protected:
  template <class T>
  T run(runtime::Task<T> task) {
    return rt_.block_on(std::move(task));
  }

  Session open_ok(const fs::path& folder) {
    auto s = run(Session::open(folder));
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  }

  std::string open_error(const fs::path& folder) {
    auto s = run(Session::open(folder));
    return s ? "opened" : s.error().message();
  }

  // The state after `state`: `revision`, the scene text, and the blobs of `state` plus new ones.
  static State next(const State& state, std::uint64_t revision, std::string_view scene,
                    NewBlobs new_blobs = {}) {
    BlobIdSet ids = state.blobs.ids();
    for (const auto& [id, bytes] : new_blobs)
      ids.insert(id);
    auto r = State::update(state, Revision(revision), Bytes(bytes_of(scene)), std::move(ids),
                           std::move(new_blobs));
    EXPECT_TRUE(r) << r.error().message();
    return std::move(*r);
  }

  // Members are destroyed in reverse order, so the runtime stops before the temporary folder is
  // removed.
  TempDir dir_;
  DocumentId document_ = DocumentId::create();
  runtime::Runtime rt_{small_runtime()};
};

TEST_F(SessionTest, OpensTheNewestIntactSlot) {
  auto [present, present_bytes] = blob("present");
  auto [missing, missing_bytes] = blob("missing");
  // Each slot's scene is the slot file's own name, so the scene that loads tells which slot
  // opened. Blob ids are sorted because save refuses them otherwise.
  auto slot = [&](Slot s, std::uint64_t revision, std::vector<BlobId> blobs = {}) {
    std::sort(blobs.begin(), blobs.end());
    return [=, this](const fs::path& folder) {
      StoredState state{document_, Revision(revision), blobs, Bytes(bytes_of(slot_file_name(s)))};
      ASSERT_TRUE(format::save(folder, s, state));
    };
  };
  // 80 zero bytes under a valid magic, version 1 and length 0x1c (28 = 80 - 52). The header fits
  // the size, so only the all-zero hash fails.
  auto damaged_a = [](const fs::path& folder) {
    write_file(folder / "state-a.tvn", std::vector<std::uint8_t>(80, 0));
    auto file = read_file(folder / "state-a.tvn");
    std::copy_n("TVNSTATE\x01\0\0\0\x1c", 13, file.begin());
    write_file(folder / "state-a.tvn", file);
  };
  struct Case {
    const char* name;
    std::vector<std::function<void(const fs::path&)>> setup;
    std::string error;  // empty: opens
    std::uint64_t revision = 0;
    Slot opened = Slot::kA;
  };
  // The higher revision opens, and a slot naming a blob with no file is passed over. A damaged A
  // falls back to B, and equal revisions open A. With nothing intact, the damaged slot's own error
  // is returned, and with no slot files the folder is not a project.
  std::vector<Case> cases{
      {"A@5 B@4", {slot(Slot::kA, 5), slot(Slot::kB, 4)}, "", 5, Slot::kA},
      {"A@4 B@5", {slot(Slot::kA, 4), slot(Slot::kB, 5)}, "", 5, Slot::kB},
      {"A@5 missing a blob, B@4",
       {slot(Slot::kA, 5, {present, missing}), slot(Slot::kB, 4, {present})},
       "",
       4,
       Slot::kB},
      {"damaged A, B@4", {damaged_a, slot(Slot::kB, 4)}, "", 4, Slot::kB},
      {"equal revisions", {slot(Slot::kA, 3), slot(Slot::kB, 3)}, "", 3, Slot::kA},
      {"damaged A alone", {damaged_a}, "invalid storage data: state checksum mismatch"},
      {"no slots", {}, "not a Tovana project"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Only the "present" blob gets a file, under blobs/ in a folder named by the id's first two
    // hex digits.
    ASSERT_TRUE(durability::publish(
        dir / "blobs" / present.to_string().substr(0, 2) / present.to_string(), present_bytes));
    for (const auto& step : c.setup)
      step(dir.path());
    if (!c.error.empty()) {
      EXPECT_EQ(open_error(dir.path()), c.error);
      continue;
    }
    Session session = open_ok(dir.path());
    auto state = run(session.load());
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(state->revision, Revision(c.revision));
    EXPECT_EQ(text_of(state->scene), slot_file_name(c.opened));

    // The next save goes into the slot that does not hold the current state.
    auto saved = run(session.save(next(*state, c.revision + 1, "next")));
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(revision_in(dir.path(), other_slot(c.opened)), Revision(c.revision + 1));
  }
}

// What saves cut short leave behind (temporary files of publications that never renamed, and
// blobs whose slot was never written or has since been overwritten) goes when the project opens;
// whatever either slot file names stays, and so does every file that is not the store's.
TEST_F(SessionTest, OpeningRemovesWhatInterruptedSavesLeftBehind) {
  auto [a, a_bytes] = blob("in slot B only");
  auto [b, b_bytes] = blob("in both slots");
  auto [c, c_bytes] = blob("in slot A only");
  auto [gone, gone_bytes] = blob("was in slot A, removed by hand");
  auto [orphan, orphan_bytes] = blob("in no slot");
  auto blob_path = [&](const BlobId& id) {
    return dir_ / "blobs" / id.to_string().substr(0, 2) / id.to_string();
  };
  auto beside = [&](const BlobId& id, const std::string& name) {
    return blob_path(id).parent_path() / name;
  };
  {
    Session session = *run(Session::create(dir_.path(), document_, Bytes()));
    // Revision 1 (a, b) goes to slot B and revision 2 (b, c, gone) to slot A. Removing gone's file
    // below makes A fail, so B opens, yet c stays because A still names it.
    auto one =
        run(session.save(next(*run(session.load()), 1, "one", {{a, a_bytes}, {b, b_bytes}})));
    ASSERT_TRUE(one) << one.error().message();
    // Slot A then names c and a blob that goes missing, so that B opens and A is passed over.
    NewBlobs two_blobs = {{c, c_bytes}, {gone, gone_bytes}};
    BlobIdSet two_ids = {b, c, gone};
    auto two = State::update(*one, Revision(2), Bytes(bytes_of("two")), two_ids, two_blobs);
    ASSERT_TRUE(two) << two.error().message();
    ASSERT_TRUE(run(session.save(std::move(*two))));
  }
  fs::remove(blob_path(gone));
  // Published after the session has closed, so no slot names this blob.
  ASSERT_TRUE(durability::publish(blob_path(orphan), orphan_bytes));
  // Leftovers are ".tmp" plus six characters, at the root or in a blob folder. The others carry an
  // extra suffix, lack the prefix, or in a blob folder fall one character short of a 64-digit id.
  const std::vector<fs::path> leftovers = {dir_ / ".tmpAb12Cd", beside(a, ".tmp0z9Y8x"),
                                           beside(orphan, ".tmpQwErTy")};
  const std::vector<fs::path> others = {dir_ / "summary.json", dir_ / "summary.tmp",
                                        dir_ / ".tmpAb12Cd.keep", beside(a, "notes"),
                                        beside(a, a.to_string().substr(0, 63))};
  for (const auto& path : leftovers)
    write_file(path, bytes_of("left over"));
  for (const auto& path : others)
    write_file(path, bytes_of("not the store's"));

  Session session = open_ok(dir_.path());
  // Revision 1 shows that B opened and A was passed over for its missing blob.
  EXPECT_EQ(run(session.load())->revision, Revision(1));
  for (const auto& id : {a, b, c})
    EXPECT_TRUE(fs::exists(blob_path(id))) << "a blob a slot names: " << id.to_string();
  EXPECT_FALSE(fs::exists(blob_path(orphan)));
  for (const auto& path : leftovers)
    EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : others)
    EXPECT_TRUE(fs::exists(path)) << path;
  // The slot file that did not open is kept too.
  EXPECT_TRUE(fs::exists(dir_ / "state-a.tvn"));
}

// A slot file that does not load may name any blob: with one, no blob is removed, while the
// temporary files still go.
TEST_F(SessionTest, WithASlotThatDoesNotLoadOpeningKeepsEveryBlob) {
  auto [orphan, orphan_bytes] = blob("in no slot that loads");
  const fs::path orphan_path =
      dir_ / "blobs" / orphan.to_string().substr(0, 2) / orphan.to_string();
  { ASSERT_TRUE(run(Session::create(dir_.path(), document_, Bytes()))); }
  ASSERT_TRUE(durability::publish(orphan_path, orphan_bytes));
  // Slot B cannot be read, so which blobs it names is unknown.
  write_file(dir_ / "state-b.tvn", bytes_of("damaged"));
  write_file(dir_ / ".tmpAb12Cd", bytes_of("left over"));

  Session session = open_ok(dir_.path());
  EXPECT_TRUE(fs::exists(orphan_path));
  EXPECT_FALSE(fs::exists(dir_ / ".tmpAb12Cd"));
}

TEST_F(SessionTest, APathThatIsNoFolderIsNoProject) {
  write_file(dir_ / "file", bytes_of("x"));
  // A plain file and a path that does not exist get the same error as a folder with no slots.
  EXPECT_EQ(open_error(dir_ / "file"), "not a Tovana project");
  EXPECT_EQ(open_error(dir_ / "nowhere"), "not a Tovana project");
}

TEST_F(SessionTest, CreatesRevisionZeroInSlotA) {
  // Neither folder exists yet; create makes them.
  fs::path folder = dir_ / "library/My Project.tovana";
  auto session = run(Session::create(folder, document_, Bytes(bytes_of("first"))));
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->document_id(), document_);
  EXPECT_TRUE(fs::is_directory(folder / "blobs"));
  EXPECT_TRUE(fs::is_empty(folder / "blobs"));
  EXPECT_TRUE(fs::exists(folder / "project.lock"));
  // Only slot A is written here, and B first appears with the next save.
  EXPECT_FALSE(fs::exists(folder / "state-b.tvn"));
  EXPECT_EQ(revision_in(folder, Slot::kA), Revision(0));
  auto state = run(session->load());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->revision, Revision(0));
  EXPECT_EQ(text_of(state->scene), "first");
  EXPECT_TRUE(state->blobs.ids().empty());
}

TEST_F(SessionTest, CreateRefusesAFolderWithAState) {
  // Any state-b.tvn counts as a state, even one that is not a slot file, and it is left untouched.
  write_file(dir_ / "state-b.tvn", bytes_of("anything"));
  auto r = run(Session::create(dir_.path(), document_, Bytes()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid storage data: project already contains a state");
  EXPECT_EQ(read_file(dir_ / "state-b.tvn"), bytes_of("anything"));
}

TEST_F(SessionTest, CreateTakesTheLockBeforeLookingAtTheSlots) {
  auto first = run(Session::create(dir_.path(), document_, Bytes()));
  ASSERT_TRUE(first);
  auto second = run(Session::create(dir_.path(), DocumentId::create(), Bytes()));
  ASSERT_FALSE(second);
  // The second create gets the lock error, not "already contains a state", so the lock comes
  // first.
  EXPECT_EQ(second.error().message(), "project is already open for writing");
}

TEST_F(SessionTest, TheLockKeepsOutOtherOpensUntilTheSessionAndEveryScopeAreGone) {
  std::optional<Session> session = *run(Session::create(dir_.path(), document_, Bytes()));
  std::optional<State> state = *run(session->load());

  EXPECT_EQ(open_error(dir_.path()), "project is already open for writing");
  // A forked child tries the lock as another process would and must be refused with Locked.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = session::lock_project(dir_.path());
    ::_exit(!lock && lock.error().is<Error::Locked>() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process took the lock";

  // Dropping the session is not enough. The state's blob scope, and then a scope derived from it,
  // each keep the lock until destroyed.
  session.reset();
  EXPECT_EQ(open_error(dir_.path()), "project is already open for writing");
  Blobs kept = state->blobs;
  state.reset();
  EXPECT_EQ(open_error(dir_.path()), "project is already open for writing");
  kept = *kept.derive({}, {});  // a derived scope holds the store too
  EXPECT_EQ(open_error(dir_.path()), "project is already open for writing");
  { Blobs gone = std::move(kept); }
  open_ok(dir_.path());
}

TEST_F(SessionTest, SavesBlobsThenTheSlotAndReopens) {
  Session session = *run(Session::create(dir_.path(), document_, Bytes()));
  State state = *run(session.load());
  auto [a, a_bytes] = blob("page one");
  auto [b, b_bytes] = blob("page two");
  // From revision 0 in A, revision 1 goes to B, with both blobs published and none left pending.
  auto saved = run(session.save(next(state, 1, "one", {{a, a_bytes}, {b, b_bytes}})));
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->revision, Revision(1));
  EXPECT_TRUE(saved->blobs.pending().empty());
  EXPECT_EQ(saved->blobs.ids(), (BlobIdSet{a, b}));
  EXPECT_EQ(read_file(saved->blobs.store().path(a)), bytes_of("page one"));
  EXPECT_EQ(revision_in(dir_.path(), Slot::kB), Revision(1));
  EXPECT_EQ(revision_in(dir_.path(), Slot::kA), Revision(0));

  auto again = run(session.save(next(*saved, 2, "two")));
  ASSERT_TRUE(again);
  EXPECT_EQ(revision_in(dir_.path(), Slot::kA), Revision(2));
  EXPECT_EQ(run(session.load())->revision, Revision(2));
}

// A state that brings its slot file made beforehand is saved as that file, which is the one
// encode makes; a file made for another revision or blob list is passed over and the state
// encoded as if it had brought none.
TEST_F(SessionTest, AStateSavesTheSlotFileItBringsWhenTheFileIsItsOwn) {
  Session session = *run(Session::create(dir_.path(), document_, Bytes()));
  const State state = *run(session.load());
  auto [a, a_bytes] = blob("page one");
  // Reserves a slot file for the given revision and blob list and fills in its scene.
  auto image_of = [&](Revision revision, std::vector<BlobId> blobs, std::string_view scene) {
    auto writer = format::SlotWriter::start(document_, revision, std::move(blobs), scene.size());
    EXPECT_TRUE(writer) << writer.error().message();
    std::copy(scene.begin(), scene.end(), writer->scene().begin());
    return std::make_shared<const format::SlotImage>(std::move(*writer).finish());
  };
  // Whatever the session writes must equal encode of the saved state's fields, whether the image
  // was used or passed over.
  auto expected = [&](const State& saved) {
    const StoredState stored(document_, saved.revision,
                             std::vector<BlobId>(saved.blobs.ids().begin(), saved.blobs.ids().end()),
                             saved.scene);
    return format::encode(stored).value();
  };
  struct Case {
    std::uint64_t revision;
    std::uint64_t image_revision;
    std::vector<BlobId> image_blobs;
    Slot slot;
    std::string scene = "scene";
  };
  // Over a megabyte, not a whole number of chunks: its checksum is reckoned in parts.
  std::string large(1'300'007, '\0');
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>('a' + i % 23);
  std::optional<State> current = state;
  // Revision 1 matches its image. Revision 2 carries an image made for 3, and revision 3 one with
  // no blobs, so both are passed over. Revision 4 uses the large scene, and the slots alternate
  // starting from B.
  for (const Case& c :
       {Case{1, 1, {a}, Slot::kB}, Case{2, 3, {a}, Slot::kA}, Case{3, 3, {}, Slot::kB},
        Case{4, 4, {a}, Slot::kA, large}, Case{5, 5, {a}, Slot::kB}}) {
    auto image = image_of(Revision(c.image_revision), c.image_blobs, c.scene);
    BlobIdSet ids{a};
    // The scene given is the image's own span, which holds() requires. Only revision 1 brings blob
    // a as new, and later states just keep naming it.
    auto update = State::update(*current, Revision(c.revision), image->scene(), ids,
                                c.revision == 1 ? NewBlobs{{a, a_bytes}} : NewBlobs{});
    ASSERT_TRUE(update) << update.error().message();
    update->slot = image;
    auto saved = run(session.save(*std::move(update)));
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(read_file(dir_ / slot_file_name(c.slot)), expected(*saved))
        << "revision " << c.revision;
    current = *std::move(saved);
  }
  EXPECT_EQ(text_of(run(session.load())->scene), "scene");
}

TEST_F(SessionTest, ABlobFileRemovedByHandBetweenSavesIsNoticed) {
  // Enough blobs in one subfolder that it is listed, and one blob in a subfolder of its own that
  // is looked up by name.
  std::map<std::uint8_t, NewBlobs> by_folder;
  // 4096 ids spread over folders by their first byte. The busiest folder must get at least 20, and
  // the sparse blob comes from the first folder in map order.
  for (int i = 0; i < 4096; ++i) {
    auto [id, bytes] = blob(fmt::format("blob {}", i));
    by_folder[id.bytes()[0]].emplace_back(id, bytes);
  }
  auto crowded = std::max_element(by_folder.begin(), by_folder.end(), [](auto& a, auto& b) {
                   return a.second.size() < b.second.size();
                 })->second;
  ASSERT_GE(crowded.size(), 20u);
  NewBlobs blobs = crowded;
  const auto sparse = by_folder.begin()->second.front();
  ASSERT_NE(sparse.first.bytes()[0], crowded.front().first.bytes()[0]);
  blobs.push_back(sparse);

  Session session = *run(Session::create(dir_.path(), document_, Bytes()));
  auto saved = run(session.save(next(*run(session.load()), 1, "one", blobs)));
  ASSERT_TRUE(saved) << saved.error().message();
  std::uint64_t revision = 2;
  // Revisions run trusted 2, refused 3, again 3, then trusted 4, refused 5, again 5. A refused
  // revision is offered again once the file is back.
  for (const auto& [gone, bytes] : {crowded[7], sparse}) {
    // Long enough that any later change of a blob folder gives it other times: the next save
    // may trust what it sees, and the removal right after it has to show all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    saved = run(session.save(next(*saved, revision++, "trusted")));
    ASSERT_TRUE(saved) << saved.error().message();
    const fs::path path = saved->blobs.store().path(gone);
    fs::remove(path);
    auto refused = run(session.save(next(*saved, revision, "refused")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), fmt::format("blob {} was not found", gone));
    // The slot file written beside the check is gone with the refusal.
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      EXPECT_NE(entry.path().filename().string().rfind(".tmp", 0), 0u) << entry.path();
    // Put back, it is found again.
    write_file(path, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    saved = run(session.save(next(*saved, revision++, "again")));
    ASSERT_TRUE(saved) << saved.error().message();
  }
}

TEST_F(SessionTest, RefusedSavesChangeNothing) {
  Session session = *run(Session::create(dir_.path(), document_, Bytes()));
  State state = *run(session.load());
  State three = *run(session.save(next(state, 3, "three")));
  // Revision 3 went to B while A kept 0, and both files are compared at the end.
  auto before_a = read_file(dir_ / "state-a.tvn");
  auto before_b = read_file(dir_ / "state-b.tvn");

  auto [a, a_bytes] = blob("new");
  // The same revision as the current state, with a new blob: the blob file is never published, so
  // the conflict is found before blobs are written.
  auto conflict = run(session.save(next(three, 3, "three again", {{a, a_bytes}})));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(), "state generation conflict: expected newer than 3, got 3");
  EXPECT_FALSE(fs::exists(three.blobs.store().path(a)));

  // Another document at a newer revision, so only the document check can refuse it.
  State other_document = three;
  other_document.document = DocumentId::create();
  other_document.revision = Revision(4);
  auto mismatch = run(session.save(other_document));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), fmt::format("state belongs to document {}, not {}",
                                                    other_document.document, document_));

  EXPECT_EQ(read_file(dir_ / "state-a.tvn"), before_a);
  EXPECT_EQ(read_file(dir_ / "state-b.tvn"), before_b);
}

TEST_F(SessionTest, RefusesTheBlobsOfAnotherSession) {
  TempDir copy_dir;
  Session session = *run(Session::create(dir_.path(), document_, Bytes()));
  fs::copy(dir_.path(), copy_dir.path(), fs::copy_options::recursive);
  fs::remove(copy_dir / "project.lock");
  // A second session on the copy, whose state is then offered to the first session.
  Session copy = open_ok(copy_dir.path());
  State theirs = *run(copy.load());
  auto r = run(session.save(next(theirs, 1, "x")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid storage data: state blobs belong to another session");
}

TEST_F(SessionTest, ALegacyProjectIsRewrittenWithTheCurrentMagic) {
  {
    StoredState legacy{document_, Revision(7), {}, Bytes(bytes_of("dev.lumeko.page"))};
    ASSERT_TRUE(format::save(dir_.path(), Slot::kA, legacy));
    auto file = read_file(dir_ / "state-a.tvn");
    // Only the magic is replaced. The hash covers just the payload, so the file still loads.
    std::copy_n("LMKSTATE", 8, file.begin());
    write_file(dir_ / "state-a.tvn", file);
  }
  Session session = open_ok(dir_.path());
  State state = *run(session.load());
  EXPECT_EQ(text_of(state.scene), "dev.tovana.page");
  // Revision 8 goes into B and 9 into A, so both slots are rewritten.
  state = *run(session.save(next(state, 8, "eight")));
  state = *run(session.save(next(state, 9, "nine")));
  for (const char* name : {"state-a.tvn", "state-b.tvn"}) {
    auto file = read_file(dir_ / name);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "TVNSTATE") << name;
  }
}

// GCC 12 destroys an aggregate built inside a co_await expression twice, which frees the state's
// blob scope under the caller. Callers will write the state in place, so it must not be one.
static_assert(!std::is_aggregate_v<State> && !std::is_aggregate_v<StoredState>);

runtime::Task<tl::expected<State, Error>> save_built_in_place(Session session, const State& base,
                                                              std::string scene) {
  // Arguments in the constructor's order: scene, blob scope, document, then the next revision.
  auto saved = co_await session.save(
      State{Bytes(bytes_of(scene)), base.blobs, base.document, base.revision.next()});
  co_return saved;
}

TEST_F(SessionTest, AStateBuiltInsideTheSaveExpressionIsSavedWhole) {
  Session session = *run(Session::create(dir_.path(), document_, Bytes()));
  auto [a, a_bytes] = blob("page");
  State state = next(*run(session.load()), 1, "one", {{a, a_bytes}});
  State one = *run(session.save(state));
  // Three saves built in place take the revision from 1 to 4.
  for (int i = 0; i < 3; ++i) {
    auto saved = run(save_built_in_place(session, one, fmt::format("in place {}", i)));
    ASSERT_TRUE(saved) << saved.error().message();
    one = std::move(*saved);
  }
  // The scopes the saves were built from are still whole.
  EXPECT_EQ(state.blobs.pending().size(), 1u);
  EXPECT_EQ(one.blobs.ids(), (BlobIdSet{a}));
  State reloaded = *run(session.load());
  EXPECT_EQ(reloaded.revision, Revision(4));
  EXPECT_EQ(text_of(reloaded.scene), "in place 2");
  EXPECT_EQ(reloaded.blobs.ids(), (BlobIdSet{a}));
}

runtime::Task<std::pair<tl::expected<State, Error>, tl::expected<State, Error>>> save_together(
    Session session, State first, State second) {
  // Both saves are spawned before either is awaited, so they can run together.
  auto a = runtime::spawn(session.save(std::move(first)));
  auto b = runtime::spawn(session.save(std::move(second)));
  auto ra = co_await a;
  auto rb = co_await b;
  co_return std::pair{std::move(ra), std::move(rb)};
}

TEST_F(SessionTest, ConcurrentSavesAreSerialised) {
  Session session = *run(Session::create(dir_.path(), document_, Bytes()));
  State state = *run(session.load());
  // A 4 MiB blob lengthens the save that carries it.
  auto [a, a_bytes] = blob(std::string(4 << 20, 'a'));
  // Both offer revision 1 over state 0, so exactly one can succeed.
  auto [r1, r2] = run(
      save_together(session, next(state, 1, "first", {{a, a_bytes}}), next(state, 1, "second")));
  // Whichever went first, the other saw its result.
  ASSERT_NE(r1.has_value(), r2.has_value());
  const auto& failed = r1 ? r2 : r1;
  EXPECT_EQ(failed.error().message(), "state generation conflict: expected newer than 1, got 1");

  auto [r3, r4] = run(save_together(session, next(state, 2, "two"), next(state, 3, "three")));
  // The two tasks may take the save lock in either order; revision 2 is refused after 3.
  ASSERT_TRUE(r4) << r4.error().message();
  if (!r3) {
    EXPECT_TRUE(r3.error().is<Error::GenerationConflict>()) << r3.error().message();
  }
  State current = *run(session.load());
  EXPECT_EQ(current.revision, Revision(3));
  // After round one, B holds 1. If revision 2 was saved it went to A and 3 to B; otherwise 3 went
  // to A.
  EXPECT_EQ(revision_in(dir_.path(), r3 ? Slot::kB : Slot::kA), Revision(3));
}

TEST_F(SessionTest, AnAbandonedSaveFinishesBeforeTheNextOneWrites) {
  // Given up on while its blob is written, once its slot file is in place, or a while after that.
  // Each time the cancellation may come before the save ends or only after it (mostly before for
  // the first two, after for the last); each outcome has its own guarantees.
  auto [big, big_bytes] = blob(std::string(16 << 20, 'b'));
  struct Moment {
    const char* sign;
    std::chrono::milliseconds after;
  };
  // The sign is what marks the moment: a non-empty blobs folder, or slot B's file, which a first
  // save from revision 0 writes.
  for (const Moment& moment : {Moment{"blobs", std::chrono::milliseconds(0)},
                               Moment{"state-b.tvn", std::chrono::milliseconds(0)},
                               Moment{"state-b.tvn", std::chrono::milliseconds(50)}}) {
    const std::string sign = moment.sign;
    SCOPED_TRACE(fmt::format("{} + {} ms", sign, moment.after.count()));
    TempDir dir;
    Session session = *run(Session::create(dir.path(), document_, Bytes()));
    State state = *run(session.load());
    auto abandoned = rt_.spawn(session.save(next(state, 1, "abandoned", {{big, big_bytes}})));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto begun = [&] {
      return sign == "blobs" ? !fs::is_empty(dir / "blobs") : fs::exists(dir / sign);
    };
    // Waits at most five seconds for the sign, then cancels whether or not it appeared.
    while (!begun() && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(moment.after);
    abandoned.cancel();
    // wait() gives the save's own result if it finished, or a runtime error if the cancel took
    // effect.
    auto outcome = abandoned.wait();

    std::uint64_t revision = 1;
    Slot kept_slot = Slot::kB;
    if (outcome) {
      // The cancel came late: the save is whole, and it is the session's state now.
      ASSERT_TRUE(*outcome) << outcome->error().message();
      EXPECT_EQ((*outcome)->revision, Revision(1));
      EXPECT_TRUE((*outcome)->blobs.pending().empty());
      State current = *run(session.load());
      EXPECT_EQ(current.revision, Revision(1));
      EXPECT_EQ(text_of(current.scene), "abandoned");
      EXPECT_EQ(current.blobs.ids(), BlobIdSet{big});
      EXPECT_EQ(revision_in(dir.path(), Slot::kB), Revision(1));
      // Offering revision 1 again now conflicts, so the next save uses 2 and lands in slot A.
      auto again = run(session.save(next(state, 1, "again")));
      ASSERT_FALSE(again);
      EXPECT_TRUE(again.error().is<Error::GenerationConflict>());
      revision = 2;
      kept_slot = Slot::kA;
    } else {
      // Given up on in time: the session keeps revision 0, whatever its file work went on to
      // write, so revision 1 is offered again and goes into the same slot.
      EXPECT_EQ(outcome.error().kind(), runtime::Error::Kind::kCancelled);
      EXPECT_EQ(run(session.load())->revision, Revision(0));
    }
    // Built from the revision-0 state in both branches; only the revision number differs.
    auto saved = run(session.save(next(state, revision, "kept")));
    ASSERT_TRUE(saved) << saved.error().message();
    // It waited for the abandoned work, which had published the big blob before the slot.
    EXPECT_TRUE(fs::exists(saved->blobs.store().path(big)));
    auto on_disk = format::load(dir.path(), kept_slot);
    ASSERT_TRUE(on_disk && *on_disk);
    EXPECT_EQ((*on_disk)->revision, Revision(revision));
    EXPECT_EQ(text_of((*on_disk)->scene), "kept");
    // The other slot keeps the state before: revision 0 in A, or revision 1 in B.
    EXPECT_EQ(revision_in(dir.path(), other_slot(kept_slot)), Revision(revision - 1));
  }
}

}  // namespace
}  // namespace tovana::storage
