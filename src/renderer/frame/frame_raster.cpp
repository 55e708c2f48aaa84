// Frame::raster_frame: a rendered frame as the rasterizer's compiled frame, its page images
// decoded here so that the rasterizer draws them from memory.
#include "renderer/frame/frame.hpp"
#include "renderer/frame/images.hpp"
#include "renderer/frame/renderer.hpp"

#include <algorithm>
#include <future>
#include <unordered_map>

namespace tovana::renderer {

expected<rasterizer::frame::Frame, Error> Frame::raster_frame() const {
  // Each distinct image once, however many layers show it.
  std::unordered_map<rasterizer::ResourceId, const RasterImage*> distinct;
  std::vector<const RasterImage*> order;
  for (const Layer& layer : layers()) {
    const RasterImage* image = layer->node->raster();
    if (image && distinct.emplace(image->content_id, image).second) order.push_back(image);
  }

  rasterizer::frame::NativeRasterSources sources;
  const std::size_t parallel = worker_count(available_processors());
  for (std::size_t start = 0; start < order.size(); start += parallel) {
    std::size_t end = std::min(order.size(), start + parallel);
    std::vector<std::future<expected<rasterizer::SharedBytes, Error>>> jobs;
    jobs.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      const RasterImage* image = order[i];
      jobs.push_back(std::async(std::launch::async, [image] {
        return images::decode_pixels(image->blob, image->bytes, image->width, image->height);
      }));
    }
    // Every job is waited for before an error is returned: they read this frame's images.
    std::optional<Error> failure;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      auto pixels = jobs[i].get();
      if (!pixels) {
        if (!failure) failure = std::move(pixels).error();
        continue;
      }
      sources.emplace(order[start + i]->content_id, std::move(*pixels));
    }
    if (failure) return make_unexpected(std::move(*failure));
  }

  auto compiled = rasterizer::frame::into_frame_with_raster_sources(prepared(), &sources);
  if (!compiled) return make_unexpected(Error::Backend{Failure(compiled.error().message())});
  return std::move(*compiled);
}

}  // namespace tovana::renderer
