#include "desktop/desktop.hpp"

#include <fmt/format.h>

namespace tovana::desktop {
namespace {

// Packet building and encoding run on the caller's own frame handle, with no lock held.
expected<std::vector<std::uint8_t>, Error> manifest_bytes(const renderer::Frame& frame) {
  auto manifest = frame.prepared().manifest();
  if (!manifest) return make_unexpected(Error::message(manifest.error().message()));
  auto bytes = manifest->encode();
  if (!bytes) return make_unexpected(Error::message(bytes.error().message()));
  return std::move(*bytes);
}

expected<std::vector<std::uint8_t>, Error> resource_bytes(const renderer::Frame& frame,
                                                          const rasterizer::ResourceId& resource) {
  auto packet = frame.prepared().resource_packet(resource);
  if (!packet) return make_unexpected(Error::message(packet.error().message()));
  auto bytes = packet->encode();
  if (!bytes) return make_unexpected(Error::message(bytes.error().message()));
  return std::move(*bytes);
}

}  // namespace

expected<renderer::Frame, Error> Desktop::page_frame(const scene::EntityId& page,
                                                     storage::Revision revision) {
  // A hit counts as a use, so a page whose packets are being fetched is not the next evicted.
  std::optional<renderer::Frame> hit =
      with_page_frames([&](PageFrameCache& cache) { return cache.get(page, revision); });
  if (!hit) {
    return make_unexpected(Error::message(fmt::format(
        "canvas page {} at revision {} is not prepared", page.to_string(), revision.value())));
  }
  return std::move(*hit);
}

expected<renderer::Frame, Error> Desktop::frame_at_generation(std::uint64_t generation) const {
  return with_canvas([&](const CanvasView& view) -> expected<renderer::Frame, Error> {
    // The generation first: at generation 0, and after a clear, asking for the current
    // generation finds no frame rather than a stale one.
    if (generation != view.generation) {
      return make_unexpected(Error::message(fmt::format(
          "canvas generation {} is stale; current generation is {}", generation, view.generation)));
    }
    if (!view.frame) return make_unexpected(Error::message("there is no prepared canvas frame"));
    return *view.frame;
  });
}

expected<std::vector<std::uint8_t>, Error> Desktop::page_manifest_bytes(
    const scene::EntityId& page, storage::Revision revision) {
  const renderer::Frame frame = TRY(page_frame(page, revision));
  return manifest_bytes(frame);
}

expected<std::vector<std::uint8_t>, Error> Desktop::page_resource_bytes(
    const scene::EntityId& page, storage::Revision revision,
    const rasterizer::ResourceId& resource) {
  const renderer::Frame frame = TRY(page_frame(page, revision));
  return resource_bytes(frame, resource);
}

expected<std::vector<std::uint8_t>, Error> Desktop::frame_manifest_bytes(
    std::uint64_t generation) const {
  const renderer::Frame frame = TRY(frame_at_generation(generation));
  return manifest_bytes(frame);
}

expected<std::vector<std::uint8_t>, Error> Desktop::frame_resource_bytes(
    std::uint64_t generation, const rasterizer::ResourceId& resource) const {
  const renderer::Frame frame = TRY(frame_at_generation(generation));
  return resource_bytes(frame, resource);
}

}  // namespace tovana::desktop
