#include "rasterizer/gpu.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <random>

namespace tovana::rasterizer::gpu {
namespace {

struct Gpu {
  Device device;
  Queue queue;
  Gpu() {
    auto adapter = Instance().request_adapter({});
    auto pair = adapter->request_device({"", {}, {}});
    device = pair->first;
    queue = pair->second;
  }

  Texture texture(std::uint32_t w, std::uint32_t h) const {
    return device.create_texture(
        {"test", w, h,
         kTextureCopyDst | kTextureCopySrc | kTextureBinding | kTextureRenderAttachment});
  }

  // One quad of the whole source, as the compositor draws it.
  // Without allow_exact the draw samples through the filter even where a texel copy would do.
  void draw(const Texture& source, const Texture& target, std::array<double, 6> m,
            float opacity = 1, bool allow_exact = true) const {
    DrawUniforms u;
    u.linear = {float(m[0]), float(m[1]), float(m[2]), float(m[3])};
    u.translation_source = {float(m[4]), float(m[5]), float(source.width()),
                            float(source.height())};
    u.target_options = {float(target.width()), float(target.height()), opacity, 0};
    const bool exact = allow_exact && m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1 &&
                       std::floor(m[4]) == m[4] && std::floor(m[5]) == m[5];
    u.format_options = {0, exact ? 1.0f : 0.0f, 0, 0};
    u.sampling_options = {0, 0, float(source.width()), float(source.height())};
    auto bytes = u.bytes();
    auto layout = device.create_bind_group_layout("layout");
    auto pipeline = device.create_render_pipeline({"pipeline", layout});
    auto group = device.create_bind_group(
        "group", layout, TextureView(source), TextureView(source), device.create_sampler({}),
        device.create_buffer_init("uniforms", bytes, kBufferUniform));
    CommandEncoder encoder("draw");
    auto pass = encoder.begin_render_pass({"pass", TextureView(target), LoadOp::Load, {}});
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, group);
    pass.set_scissor_rect(0, 0, target.width(), target.height());
    pass.draw(6, 1);
    pass.end();
    queue.submit(encoder.finish());
  }
};

std::array<std::uint8_t, 4> pixel(const Texture& t, std::uint32_t x, std::uint32_t y) {
  auto s = t.storage();
  const std::size_t i = (std::size_t{y} * t.width() + x) * 4;
  return {s[i], s[i + 1], s[i + 2], s[i + 3]};
}

// A 4 × 2 source whose texels all differ.
Texture gradient(const Gpu& gpu) {
  Texture t = gpu.texture(4, 2);
  std::vector<std::uint8_t> px;
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      px.insert(px.end(), {std::uint8_t(x * 60), std::uint8_t(y * 200), 7, 255});
    }
  }
  EXPECT_TRUE(gpu.queue.write_texture(t, 0, 0, px, 16, 2, 4, 2));
  return t;
}

TEST(GpuLayer, IdentityAndWholePixelTranslationReproduceTexels) {
  Gpu gpu;
  Texture source = gradient(gpu);
  for (auto [dx, dy] : {std::pair{0, 0}, {3, 1}, {-1, 0}}) {
    Texture target = gpu.texture(8, 4);
    gpu.draw(source, target, {1, 0, 0, 1, double(dx), double(dy)});
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 8; ++x) {
        const int sx = x - dx, sy = y - dy;
        const bool inside = sx >= 0 && sx < 4 && sy >= 0 && sy < 2;
        auto want = inside ? pixel(source, sx, sy) : std::array<std::uint8_t, 4>{};
        EXPECT_EQ(pixel(target, x, y), want) << dx << "," << dy << " at " << x << "," << y;
      }
    }
  }
}

TEST(GpuLayer, HalfPixelShiftMixesBilinearlyAndClampsAtTheEdges) {
  Gpu gpu;
  Texture source = gradient(gpu);
  Texture target = gpu.texture(8, 4);
  gpu.draw(source, target, {1, 0, 0, 1, 0.5, 0});
  // Pixel 1's centre falls between texels 0 and 1 of row 0: red 0 and 60 mix to 30.
  EXPECT_EQ(pixel(target, 1, 0), (std::array<std::uint8_t, 4>{30, 0, 7, 255}));
  // Pixel 0's centre samples left of texel 0: clamped to texel 0 itself.
  EXPECT_EQ(pixel(target, 0, 0), (std::array<std::uint8_t, 4>{0, 0, 7, 255}));

  // Scaled up by 2, the corner pixels sample outside the texel centres and clamp.
  Texture big = gpu.texture(8, 4);
  gpu.draw(source, big, {2, 0, 0, 2, 0, 0});
  EXPECT_EQ(pixel(big, 0, 0), pixel(source, 0, 0));
  EXPECT_EQ(pixel(big, 7, 3), pixel(source, 3, 1));
  // Between rows 0 and 1 vertically: green 0 and 200 at a quarter → 50.
  EXPECT_EQ(pixel(big, 0, 1)[1], 50);
}

TEST(GpuLayer, HalfPremultipliedSourceOverOpaque) {
  Gpu gpu;
  Texture target = gpu.texture(1, 1);
  std::array<std::uint8_t, 4> red = {255, 0, 0, 255};
  ASSERT_TRUE(gpu.queue.write_texture(target, 0, 0, red, 4, 1, 1, 1));
  Texture source = gpu.texture(1, 1);
  std::array<std::uint8_t, 4> half_blue = {0, 0, 128, 128};
  ASSERT_TRUE(gpu.queue.write_texture(source, 0, 0, half_blue, 4, 1, 1, 1));
  gpu.draw(source, target, {1, 0, 0, 1, 0, 0});
  EXPECT_EQ(pixel(target, 0, 0), (std::array<std::uint8_t, 4>{127, 0, 128, 255}));
  // The same through the filtered path at half opacity: (0, 0, 64, 64) over the result.
  gpu.draw(source, target, {1, 0, 0, 1, 0.0, 0.0}, 0.5f);
  EXPECT_EQ(pixel(target, 0, 0), (std::array<std::uint8_t, 4>{95, 0, 160, 255}));
}

TEST(GpuLayer, TexelCopiesBlendAsTheFilteredPathDoes) {
  // An overlay written through storage, with content in a few rectangles only (some of them
  // narrower than four texels or ending off the four-texel grid), over a target of noise: the
  // exact-copy path must give what sampling at the texel centres gives, byte for byte, wherever
  // the overlay lands.
  Gpu gpu;
  std::mt19937 rng(3);
  constexpr std::uint32_t kW = 70, kH = 45;
  Texture overlay = gpu.device.create_texture(
      {"overlay", kW, kH, kTextureBinding | kTextureStorageBinding | kTextureCopyDst});
  auto texels = overlay.storage();
  const std::vector<std::array<std::uint32_t, 4>> parts = {
      {0, 0, 3, 2}, {5, 3, 37, 9}, {40, 20, 30, 25}, {17, 30, 1, 15}, {2, 40, 21, 5}};
  for (const auto& [x, y, w, h] : parts) {
    for (std::uint32_t py = y; py < y + h; ++py) {
      for (std::uint32_t px = x; px < x + w; ++px) {
        std::uint8_t* t = texels.data() + (std::size_t{py} * kW + px) * 4;
        // Transparent, opaque and translucent texels, premultiplied or not (colour above alpha
        // saturates), in runs so that whole groups of each kind occur.
        const std::uint32_t kind = (px / 4 + py) % 5;
        const std::uint8_t a = kind == 0 ? 0 : kind == 1 ? 255 : std::uint8_t(rng());
        for (int k = 0; k < 3; ++k)
          t[k] = kind == 0 && (px + py) % 3 != 0 ? 0 : std::uint8_t(rng());
        t[3] = a;
      }
    }
  }
  overlay.set_content(parts);
  for (auto [dx, dy] : {std::pair{0, 0}, {7, 3}, {-5, -2}, {13, 0}}) {
    std::vector<std::uint8_t> noise(std::size_t{90} * 60 * 4);
    for (auto& v : noise)
      v = std::uint8_t(rng());
    Texture copied = gpu.texture(90, 60), filtered = gpu.texture(90, 60);
    ASSERT_TRUE(gpu.queue.write_texture(copied, 0, 0, noise, 90 * 4, 60, 90, 60));
    ASSERT_TRUE(gpu.queue.write_texture(filtered, 0, 0, noise, 90 * 4, 60, 90, 60));
    gpu.draw(overlay, copied, {1, 0, 0, 1, double(dx), double(dy)});
    gpu.draw(overlay, filtered, {1, 0, 0, 1, double(dx), double(dy)}, 1, false);
    const auto a = copied.storage(), b = filtered.storage();
    ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << dx << "," << dy;
  }
}

TEST(GpuLayer, CopiesToBuffersNeedPaddedRows) {
  Gpu gpu;
  Texture source = gradient(gpu);
  Buffer buffer = gpu.device.create_buffer({"readback", 512, kBufferMapRead | kBufferCopyDst});
  CommandEncoder refused("copy");
  auto unpadded = refused.copy_texture_to_buffer(source, buffer, 0, 16, 4, 2);
  ASSERT_FALSE(unpadded);
  EXPECT_NE(unpadded.error().message.find("16 bytes per row is not a multiple of 256"),
            std::string::npos);

  CommandEncoder encoder("copy");
  ASSERT_TRUE(encoder.copy_texture_to_buffer(source, buffer, 0, 256, 4, 2));
  const auto index = gpu.queue.submit(encoder.finish());
  bool mapped = false;
  buffer.map_read([&](tl::expected<void, GpuError> r) { mapped = r.has_value(); });
  EXPECT_FALSE(mapped);  // callbacks run from poll
  ASSERT_TRUE(gpu.device.poll(index, std::chrono::seconds(30)));
  ASSERT_TRUE(mapped);
  auto range = buffer.mapped_range();
  EXPECT_EQ(range[256 + 4 * 3], 180);  // row 1 starts at 256: texel (3, 1)
  EXPECT_EQ(range[256 + 1], 200);
  buffer.unmap();
  EXPECT_TRUE(buffer.mapped_range().empty());
}

TEST(GpuLayer, AdapterChosenByNameOrPower) {
  auto instance = Instance::with_adapters({{"Integrated Thing", PowerPreference::LowPower},
                                           {"Big Discrete GPU", PowerPreference::HighPerformance}});
  std::map<std::string, std::string> vars;
  Environment env = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(select_adapter(instance, env)->info().name, "Integrated Thing");
  vars[kPowerPreferenceVariable] = "high-performance";
  EXPECT_EQ(select_adapter(instance, env)->info().name, "Big Discrete GPU");
  vars[kAdapterVariable] = "integrated";
  EXPECT_EQ(select_adapter(instance, env)->info().name, "Integrated Thing");
  vars[kAdapterVariable] = "nothing like it";
  EXPECT_FALSE(select_adapter(instance, env));
}

TEST(GpuLayer, DevicesRefuseLimitsBeyondTheAdapters) {
  auto adapter = Instance().request_adapter({});
  Limits want;
  want.max_texture_dimension_2d = 16384;
  EXPECT_FALSE(adapter->request_device({"", {}, want}));
  EXPECT_EQ(adapter->request_device({"", {}, {}})->first.limits().max_texture_dimension_2d, 8192u);
}

}  // namespace
}  // namespace tovana::rasterizer::gpu
