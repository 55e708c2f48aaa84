/*
 * Builds the paths and command lists that the vector renderer draws. Path records its elements in
 * order. Scene records fills, layer pushes and pops, and glyph runs as items, each holding its
 * path or run behind a shared pointer. When scenes are appended, only those pointers are copied
 * and the transforms are composed. FontHandle ids come from one process-wide counter.
 */
#include "rasterizer/scene.hpp"

#include "rasterizer/affine.hpp"

#include <atomic>

namespace tovana::rasterizer::vector {

Path Path::rect(double x, double y, double width, double height) {
  // Traces from (x, y) along the top, down the far side and back along the bottom, then closes.
  Path p;
  p.move_to(x, y);
  p.line_to(x + width, y);
  p.line_to(x + width, y + height);
  p.line_to(x, y + height);
  p.close();
  return p;
}

bool Path::has_segments() const {
  // A ClosePath does not clear started, so [MoveTo, ClosePath, LineTo] is true while [MoveTo,
  // ClosePath] is false.
  bool started = false;
  for (const auto& e : elements_) {
    if (std::holds_alternative<MoveTo>(e)) {
      started = true;
    } else if (!std::holds_alternative<ClosePath>(e)) {
      if (started) return true;
      started = true;  // a segment without a start point begins at its own end
    }
  }
  return false;
}

std::uint64_t FontHandle::next_id() {
  static std::atomic<std::uint64_t> counter{0};
  // fetch_add returns the old value, so the first id is 1; relaxed order still gives each caller a
  // distinct value.
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

void Scene::fill(FillRule rule, const Affine& transform, Color color, const Path& path) {
  Item item;
  item.kind = Kind::Fill;
  item.rule = rule;
  item.transform = transform;
  item.color = color;
  // The outline is copied once into a shared pointer, so later appends share it instead of copying
  // it again.
  item.path = std::make_shared<const Path>(path);
  items_.push_back(std::move(item));
}

void Scene::push_layer(const Affine& transform, const Path& clip, float alpha) {
  Item item;
  item.kind = Kind::PushLayer;
  item.transform = transform;
  item.alpha = alpha;
  item.path = std::make_shared<const Path>(clip);
  items_.push_back(std::move(item));
}

void Scene::pop_layer() {
  Item item;
  item.kind = Kind::PopLayer;
  items_.push_back(std::move(item));
}

void Scene::draw_glyphs(GlyphRun run) {
  Item item;
  item.kind = Kind::Glyphs;
  item.glyphs = std::make_shared<const GlyphRun>(std::move(run));
  items_.push_back(std::move(item));
}

void Scene::append(const Scene& other, const std::optional<Affine>& transform) {
  // Appending a scene to itself would push into the vector being iterated, and a reallocation
  // would invalidate it; a copy is appended instead.
  if (&other == this) {
    const Scene copy = other;
    append(copy, transform);
    return;
  }
  items_.reserve(items_.size() + other.items_.size());
  for (const auto& item : other.items_) {
    items_.push_back(item);
    // The item's shared path and glyph pointers are copied with it, so both scenes refer to one
    // outline.
    if (transform) items_.back().transform = compose(*transform, item.transform);
  }
}

}  // namespace tovana::rasterizer::vector
