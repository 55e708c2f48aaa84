/*
 * Adapts the renderer to FrameSource. RendererSource owns a renderer and forwards render, update,
 * node discarding and memory reports to it. renderer_source wraps one behind a shared pointer for
 * the Desktop.
 */
#include "desktop/frame_source.hpp"

#include "renderer/frame/render_pipeline.hpp"
#include "renderer/frame/update.hpp"

namespace tovana::desktop {
namespace {

class RendererSource final : public FrameSource {
 public:
  explicit RendererSource(renderer::Renderer renderer) : renderer_(std::move(renderer)) {}

  runtime::Task<expected<renderer::Frame, renderer::Error>> render(
      const scene::Snapshot& snapshot, scene::EntityId page, scene::LanguageTag language) override {
    return renderer::render(renderer_, snapshot, page, std::move(language));
  }
  runtime::Task<expected<renderer::Frame, renderer::Error>> update(
      renderer::Frame previous, const scene::Snapshot& snapshot,
      const scene::Change& change) override {
    return renderer::update(renderer_, std::move(previous), snapshot, change);
  }
  // The Desktop calls this only after it has installed an empty slot.
  void discard_retained_nodes() override { renderer_.discard_retained_nodes(); }
  renderer::MemoryReport memory() const override { return renderer_.memory(); }

 private:
  renderer::Renderer renderer_;
};

}  // namespace

std::shared_ptr<FrameSource> renderer_source(renderer::Renderer renderer) {
  return std::make_shared<RendererSource>(std::move(renderer));
}

}  // namespace tovana::desktop
