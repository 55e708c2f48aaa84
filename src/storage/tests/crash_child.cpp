// Opens the project folder given as its argument and saves revision after revision, each with new
// blobs, until it is killed. It prints "saving <revision>" as it hands a state to the session and
// "saved <revision>" once the save has returned, so the crash test knows which revisions were
// reported as durable and whether a kill landed inside a save.
//
// Each state's scene is the text "revision <n>", and it references the blobs of its last few
// revisions, so that saves also drop blobs.

#include "runtime/runtime.hpp"
#include "storage/session.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {
using namespace tovana;
using namespace tovana::storage;

constexpr std::uint64_t kKeptRevisions = 8;

// One write per line, unbuffered: the line reaches the pipe whole before the next step begins.
bool say(const std::string& line) {
  return ::write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

runtime::Task<int> save_forever(std::filesystem::path folder) {
  auto opened = co_await Session::open(folder);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    co_return 2;
  }
  auto loaded = co_await opened->load();
  if (!loaded) {
    std::fprintf(stderr, "load: %s\n", loaded.error().message().c_str());
    co_return 3;
  }
  State state = std::move(*loaded);
  std::mt19937_64 random{std::random_device{}()};
  std::map<std::uint64_t, std::vector<BlobId>> by_revision;
  while (true) {
    std::uint64_t revision = state.revision.value() + 1;
    NewBlobs new_blobs;
    std::size_t count = 1 + random() % 3;
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<std::uint8_t> bytes(64 + random() % 20000);
      for (auto& b : bytes)
        b = static_cast<std::uint8_t>(random());
      Bytes shared(std::move(bytes));
      BlobId id = BlobId::for_bytes(shared);
      by_revision[revision].push_back(id);
      new_blobs.emplace_back(id, std::move(shared));
    }
    while (by_revision.size() > kKeptRevisions)
      by_revision.erase(by_revision.begin());
    BlobIdSet ids;
    for (const auto& [r, list] : by_revision)
      ids.insert(list.begin(), list.end());
    std::string scene = fmt::format("revision {}", revision);
    auto next = State::update(state, Revision(revision),
                              Bytes(std::vector<std::uint8_t>(scene.begin(), scene.end())),
                              std::move(ids), std::move(new_blobs));
    if (!next) {
      std::fprintf(stderr, "update: %s\n", next.error().message().c_str());
      co_return 4;
    }
    if (!say(fmt::format("saving {}\n", revision))) co_return 6;
    auto saved = co_await opened->save(std::move(*next));
    if (!saved) {
      std::fprintf(stderr, "save: %s\n", saved.error().message().c_str());
      co_return 5;
    }
    state = std::move(*saved);
    if (!say(fmt::format("saved {}\n", revision))) co_return 6;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <project folder>\n", argv[0]);
    return 1;
  }
  runtime::RuntimeOptions options;
  options.worker_threads = 1;
  options.compute_threads = 1;
  options.max_blocking_threads = 2;
  runtime::Runtime rt(options);
  return rt.block_on(save_forever(argv[1]));
}
