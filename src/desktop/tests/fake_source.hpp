#pragma once
// A frame source whose renderings end when the test says so, frames built by hand, and snapshots
// at chosen revisions: enough to force every race of the canvas without timing anything.

#include "desktop/desktop.hpp"
#include "renderer/fonts/fonts.hpp"
#include "renderer/fonts/fontset.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "scene/tests/snapshot/fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovana::desktop::testing {

using FrameResult = expected<renderer::Frame, renderer::Error>;

// A frame of `page` at `revision` lettered in `language`, with no layers, 200 × 100 pixels,
// whose bundle carries `resources` (so that memory sums have something to count).
inline renderer::Frame frame_of(const scene::EntityId& page, std::uint64_t revision,
                                std::vector<rasterizer::PreparedResource> resources = {},
                                std::string language = "en") {
  auto data = std::make_shared<renderer::FrameData>(page);
  data->revision = revision;
  data->width = 200;
  data->height = 100;
  data->language = std::move(language);
  std::vector<renderer::Layer> layers;
  auto bundle =
      renderer::prepare_frame(revision, page, 200, 100, 0, 0, rasterizer::kIdentity, layers);
  EXPECT_TRUE(bundle.has_value()) << bundle.error().full_text();
  bundle->resources = std::move(resources);
  data->prepared = std::make_shared<const rasterizer::PreparedFrameBundle>(std::move(*bundle));
  data->layers = std::make_shared<const std::vector<renderer::Layer>>(std::move(layers));
  data->layer_index = std::make_shared<const std::map<scene::EntityId, std::size_t>>();
  data->diagnostics = std::make_shared<const std::vector<renderer::RenderDiagnostic>>();
  return renderer::Frame(std::move(data));
}

// What a call to the source asked for.
struct SourceCall {
  enum class Kind { kRender, kUpdate };
  SourceCall(Kind kind, scene::EntityId page, std::uint64_t revision, std::string language)
      : kind(kind), page(page), revision(revision), language(std::move(language)) {}
  Kind kind;
  scene::EntityId page;
  std::uint64_t revision;  // the snapshot's
  std::string language;    // an update's is the previous frame's
};

// Every render and update waits at a gate of its own until the test answers it (or, with
// `answer_at_once`, is answered with a frame of the page at the snapshot's revision in the
// language asked for). Calls are
// numbered from 0 in the order they were made.
class GatedSource final : public FrameSource {
 public:
  bool answer_at_once = false;

  runtime::Task<FrameResult> render(const scene::Snapshot& snapshot, scene::EntityId page,
                                    scene::LanguageTag language) override {
    SourceCall call(SourceCall::Kind::kRender, page, snapshot.revision().value(), language.text());
    return wait(std::move(call));
  }
  runtime::Task<FrameResult> update(renderer::Frame previous, const scene::Snapshot& snapshot,
                                    const scene::Change&) override {
    SourceCall call(SourceCall::Kind::kUpdate, previous->page, snapshot.revision().value(),
                    previous->language);
    return wait(std::move(call));
  }
  void discard_retained_nodes() override {
    std::lock_guard lock(mutex_);
    ++discards_;
  }
  renderer::MemoryReport memory() const override {
    return renderer::MemoryReport{3, 5u << 20, 7, 9u << 20};
  }

  // Completes once at least `n` calls have been made.
  runtime::Task<> calls_made(std::size_t n) {
    for (;;) {
      auto woken = made_.notified();
      if (call_count() >= n) co_return;
      co_await woken;
    }
  }
  // Ends call `index` with `result`; false when that rendering was dropped meanwhile.
  bool answer(std::size_t index, FrameResult result) {
    std::optional<runtime::oneshot::Sender<FrameResult>> sender;
    {
      std::lock_guard lock(mutex_);
      sender = std::move(gates_.at(index));
      gates_.at(index).reset();
    }
    return sender && sender->send(std::move(result));
  }
  // Ends call `index` with a frame of its page at its snapshot's revision, in its language.
  bool answer_with_frame(std::size_t index) {
    const SourceCall c = call(index);
    return answer(index, frame_of(c.page, c.revision, {}, c.language));
  }

  std::size_t call_count() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  SourceCall call(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return calls_.at(index);
  }
  std::size_t discards() const {
    std::lock_guard lock(mutex_);
    return discards_;
  }

 private:
  runtime::Task<FrameResult> wait(SourceCall call) {
    const scene::EntityId page = call.page;
    const std::uint64_t revision = call.revision;
    const std::string language = call.language;
    auto [tx, rx] = runtime::oneshot::channel<FrameResult>();
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
      gates_.emplace_back(std::move(tx));
    }
    made_.notify_all();
    if (answer_at_once) co_return frame_of(page, revision, {}, language);
    auto got = co_await rx;
    if (!got) co_return make_unexpected(renderer::Error::invalid_input("gate closed"));
    co_return std::move(*got);
  }

  mutable std::mutex mutex_;
  std::vector<SourceCall> calls_;
  std::vector<std::optional<runtime::oneshot::Sender<FrameResult>>> gates_;
  std::size_t discards_ = 0;
  runtime::Notify made_;
};

inline renderer::Renderer quiet_renderer() {
  return renderer::Renderer::with_typesetting(
      renderer::TypesettingConfig{},
      renderer::Fonts::with_set(renderer::FontSet::builtin(), std::nullopt));
}

// A Desktop over a GatedSource, and snapshots at chosen revisions.
class DesktopFixture : public scene::testing::SnapshotFixture {
 protected:
  DesktopFixture()
      : source_(std::make_shared<GatedSource>()),
        desktop_(quiet_renderer(), source_, [this] { return make_rasterizer(); }) {}

  // A snapshot of an empty scene at `revision`; the source does not look inside.
  scene::Snapshot at(std::uint64_t revision) {
    scene::State state = scene::State::empty(scene::testing::project_id());
    state.set_revision(storage::Revision(revision));
    return snapshot(std::move(state));
  }

  // What rasterizer() is made with; the tests that use it set `rasterizer_results_`.
  expected<SharedRasterizer, Error> make_rasterizer() {
    std::lock_guard lock(rasterizer_mutex_);
    ++rasterizer_attempts_;
    if (rasterizer_results_.empty()) return make_unexpected(Error::message("no GPU adapter"));
    auto next = std::move(rasterizer_results_.front());
    rasterizer_results_.erase(rasterizer_results_.begin());
    return next;
  }

  std::mutex rasterizer_mutex_;
  std::vector<expected<SharedRasterizer, Error>> rasterizer_results_;
  int rasterizer_attempts_ = 0;

  std::shared_ptr<GatedSource> source_;
  Desktop desktop_;
  // Last, so that it goes first: its tasks refer to the Desktop.
  runtime::Runtime rt_{runtime::RuntimeOptions::small()};
};

}  // namespace tovana::desktop::testing
