// A scene through the storage session and back, without the editing layer: the checkpoint of a
// one-page state creates the project, revision 1 adds a blob asset, and a fresh open gives back
// the same state and the same blob.

#include "fixtures.hpp"

#include "runtime/runtime.hpp"
#include "storage/format.hpp"
#include "storage/session.hpp"
#include "storage/tests/temp_dir.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <new>
#include <optional>

namespace tovana::scene {
namespace {

using namespace testing;

storage::Bytes scene_bytes(const State& state) {
  return storage::Bytes(encode_scene(state));
}

TEST(StateStorage, SavedStateAndBlobComeBackAfterReopening) {
  const storage::testing::TempDir folder;
  const std::filesystem::path project_folder = folder / "project";
  const storage::DocumentId document = storage::DocumentId::create();
  const ProjectId project(document);
  const EntityId page = EntityId::create();
  const std::vector<std::uint8_t> image{0x89, 'P', 'N', 'G', 1, 2, 3};
  const storage::BlobId image_id = storage::BlobId::for_bytes(image);

  State first = State::empty(project);
  ASSERT_TRUE(first.insert_page(page, 0, page_components()).has_value());
  ASSERT_TRUE(first.validate().has_value());

  Assets assets;
  assets.assets.emplace(AssetRole::create(AssetRole::kSource).value(),
                        Asset{Origin::user(), image_id, "image/png", {}});
  State second = first;
  second.set_revision(storage::Revision(1));
  ASSERT_TRUE(second.set_entity_component(page, key(Assets::kKey), rec(assets)).has_value());
  ASSERT_EQ(second.referenced_blobs(), std::vector<storage::BlobId>{image_id});
  const std::vector<std::uint8_t> saved_bytes = encode_scene(second);

  {
    runtime::Runtime rt(runtime::RuntimeOptions::small());
    auto session =
        rt.block_on(storage::Session::create(project_folder, document, scene_bytes(first)));
    ASSERT_TRUE(session.has_value()) << session.error().message();
    auto current = rt.block_on(session->load());
    ASSERT_TRUE(current.has_value()) << current.error().message();
    EXPECT_EQ(current->revision, storage::Revision(0));

    const auto referenced = second.referenced_blobs();
    auto next = storage::State::update(*current, second.revision(), scene_bytes(second),
                                       storage::BlobIdSet(referenced.begin(), referenced.end()),
                                       {{image_id, storage::Bytes::copy_of(image)}});
    ASSERT_TRUE(next.has_value()) << next.error().message();
    auto saved = rt.block_on(session->save(*std::move(next)));
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
  }

  runtime::Runtime rt(runtime::RuntimeOptions::small());
  auto session = rt.block_on(storage::Session::open(project_folder));
  ASSERT_TRUE(session.has_value()) << session.error().message();
  auto loaded = rt.block_on(session->load());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->revision, storage::Revision(1));

  auto reopened = decode_scene(ProjectId(loaded->document), loaded->revision, loaded->scene);
  ASSERT_TRUE(reopened.has_value()) << text_of(reopened);
  EXPECT_EQ(reopened->project(), project);
  EXPECT_EQ(reopened->revision(), storage::Revision(1));
  EXPECT_EQ(encode_scene(*reopened), saved_bytes);
  EXPECT_EQ(reopened->page(page).value()->version(), second.page(page).value()->version());
  const ComponentRecord* stored_assets = reopened->component(page, Assets::kKey).value();
  ASSERT_NE(stored_assets, nullptr);
  EXPECT_EQ(stored_assets->fingerprint(), rec(assets).fingerprint());

  EXPECT_EQ(std::vector<storage::BlobId>(loaded->blobs.ids().begin(), loaded->blobs.ids().end()),
            reopened->referenced_blobs());
  auto blob = loaded->blobs.read(image_id);
  ASSERT_TRUE(blob.has_value()) << blob.error().message();
  EXPECT_EQ(std::vector<std::uint8_t>(blob->begin(), blob->end()), image);
}

// The address space this process has mapped, in bytes.
std::uint64_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  std::uint64_t kib = 0;
  while (status >> key) {
    if (key == "VmSize:") {
      status >> kib;
      break;
    }
  }
  return kib << 10;
}

// The newest slot holds a scene that promises 24 million project components and is followed by
// 24 MiB of zeros: every component could start there, but the smallest takes 8 bytes. Reading it
// must not set aside room for 24 million (2.6 GiB) first, so that it fails as a codec error and the
// older slot can still be opened.
TEST(StateStorage, AHugeCountInTheCheckpointSetsNoRoomAsideBeyondWhatItsBytesHold) {
  constexpr std::uint64_t kCount = 24u << 20;
  const storage::testing::TempDir folder;
  const storage::DocumentId document = storage::DocumentId::create();
  const ProjectId project(document);
  State older = State::empty(project);
  ASSERT_TRUE(older.insert_page(EntityId::create(), 0, page_components()).has_value());

  base::Writer w;
  w.revision(1);
  w.varint(0);       // page-order version
  w.varint(kCount);  // project components
  std::vector<std::uint8_t> crafted = w.take();
  crafted.resize(crafted.size() + kCount, 0);
  ASSERT_TRUE(storage::format::save(folder.path(), storage::Slot::kB,
                                    {document, storage::Revision(1), {}, scene_bytes(older)})
                  .has_value());
  ASSERT_TRUE(storage::format::save(
                  folder.path(), storage::Slot::kA,
                  {document, storage::Revision(2), {}, storage::Bytes(std::move(crafted))})
                  .has_value());

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for the slot file and its copies in memory, not for what the count promises.
    const rlim_t limit = mapped_bytes() + (1u << 30);
    const rlimit as{limit, limit};
    ::setrlimit(RLIMIT_AS, &as);
    try {
      auto newest = storage::format::load(folder.path(), storage::Slot::kA);
      if (!newest || !*newest) ::_exit(3);
      auto refused = decode_scene(project, (*newest)->revision, (*newest)->scene);
      if (refused || !refused.error().is<Error::Codec>()) ::_exit(4);
      auto previous = storage::format::load(folder.path(), storage::Slot::kB);
      if (!previous || !*previous) ::_exit(5);
      auto opened = decode_scene(project, (*previous)->revision, (*previous)->scene);
      ::_exit(opened && opened->same_content(older) ? 0 : 6);
    } catch (const std::bad_alloc&) {
      ::_exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the reader was killed by signal " << WTERMSIG(status);
  EXPECT_NE(WEXITSTATUS(status), 2) << "reading ran out of memory";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tovana::scene
