// PackBits on the channels of a 2000 × 3000 page (flat art, screentone noise, all transparent),
// with memcpy of the same RGBA bytes as the limit; and serialize of a page with 30 layers, with
// the peak of heap memory it takes on top of its input.

#include "psd/packbits.hpp"
#include "psd/serialize.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>

namespace {

// Heap accounting for the peak-memory counter: every allocation records its size in front of
// the block.
std::atomic<std::size_t> g_current{0};
// The highest g_current seen since it was last stored; BM_SerializePage30Layers lowers it to the
// current total before each serialize.
std::atomic<std::size_t> g_peak{0};
// Each block is preceded by a header one alignment unit long, so the pointer handed out keeps the
// alignment malloc gave and the header has room for the size.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted_alloc(std::size_t n) {
  // A failed malloc throws std::bad_alloc, since a replacing operator new must not return null.
  void* raw = std::malloc(n + kHeader);
  if (raw == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(raw) = n;
  // now is the total after this allocation; the loop raises g_peak to it unless another thread has
  // stored a higher value, as compare_exchange_weak reloads peak on each failure.
  const std::size_t now = g_current.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(raw) + kHeader;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  // The size written by counted_alloc sits one header before the pointer, which lets both the
  // unsized and the sized deletes take back the right amount.
  void* raw = static_cast<char*>(p) - kHeader;
  g_current.fetch_sub(*static_cast<std::size_t*>(raw));
  std::free(raw);
}

}  // namespace

// The global operators are replaced for the whole program, so every plain new and delete, inside
// serialize and the benchmark library too, passes through the counters.
void* operator new(std::size_t n) {
  return counted_alloc(n);
}
void* operator new[](std::size_t n) {
  return counted_alloc(n);
}
void operator delete(void* p) noexcept {
  counted_free(p);
}
void operator delete[](void* p) noexcept {
  counted_free(p);
}
// The size sized delete is given goes unused; the header already holds it.
void operator delete(void* p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  counted_free(p);
}

namespace tovana::psd {
namespace {

constexpr std::uint32_t kWidth = 2000;
constexpr std::uint32_t kHeight = 3000;
// Byte offsets within each RGBA pixel, in the order they are handed to the encoder: alpha (offset
// 3) first, then 0, 1 and 2.
constexpr std::array<std::size_t, 4> kLayerChannels = {3, 0, 1, 2};

// White paper with black panel borders and a few flat grey fills, as cleaned line art is.
RgbaImage flat_art(std::uint32_t width, std::uint32_t height) {
  RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 255)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t v = 255;
      // Six-pixel black lines every 500 columns and 700 rows; panels with (x / 500 + y / 700)
      // divisible by three are grey: at (1600, 100) the sum is 3, so 200, while (600, 100) stays
      // white. Alpha stays 255 throughout.
      if (x % 500 < 6 || y % 700 < 6)
        v = 0;
      else if ((x / 500 + y / 700) % 3 == 0)
        v = 200;
      std::uint8_t* p = &image.pixels[(std::size_t{y} * width + x) * 4];
      p[0] = p[1] = p[2] = v;
    }
  }
  return image;
}

// Dots of a halftone screen with noise on every dot edge: few runs longer than two.
RgbaImage screentone(std::uint32_t width, std::uint32_t height) {
  RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 255)};
  std::mt19937 rng(5);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Cells of 6 × 6 pixels with dx and dy from -3 to 2; a pixel is part of the dot when dx² +
      // dy² < 5, so (0, 0), (1, 1) and (2, 1) are in it and (2, 2) is not.
      const int dx = static_cast<int>(x % 6) - 3, dy = static_cast<int>(y % 6) - 3;
      const bool dot = dx * dx + dy * dy < 5;
      // Each pixel draws a fresh random value, dark (0 to 89) inside a dot and light (160 to 255)
      // outside, with a fixed seed so every run encodes the same image.
      const std::uint8_t v = static_cast<std::uint8_t>(dot ? rng() % 90 : 160 + rng() % 96);
      std::uint8_t* p = &image.pixels[(std::size_t{y} * width + x) * 4];
      p[0] = p[1] = p[2] = v;
    }
  }
  return image;
}

RgbaImage transparent(std::uint32_t width, std::uint32_t height) {
  // Every byte is zero, so each channel is one long run.
  return RgbaImage{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0)};
}

void encode(benchmark::State& state, const RgbaImage& image) {
  for (auto _ : state) {
    auto channels = encode_image_rle(image, kLayerChannels, "bench");
    benchmark::DoNotOptimize(channels);
  }
  // Counts the RGBA input bytes, 2000 × 3000 × 4 = 24,000,000 per iteration, so the rate can be
  // set beside BM_MemcpySameBytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.pixels.size()));
}

void BM_EncodeFlatArt(benchmark::State& state) {
  encode(state, flat_art(kWidth, kHeight));
}
void BM_EncodeScreentone(benchmark::State& state) {
  encode(state, screentone(kWidth, kHeight));
}
void BM_EncodeTransparent(benchmark::State& state) {
  encode(state, transparent(kWidth, kHeight));
}

void BM_MemcpySameBytes(benchmark::State& state) {
  const RgbaImage image = flat_art(kWidth, kHeight);
  // The destination is allocated once, outside the loop, so only the copy is timed.
  std::vector<std::uint8_t> out(image.pixels.size());
  for (auto _ : state) {
    std::memcpy(out.data(), image.pixels.data(), image.pixels.size());
    // Makes the copied bytes count as used, so the copy is kept.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.pixels.size()));
}

// Original Image (screentone), the text removal mask, the cleanup and paint layers and one more
// full-page image at full size, and 25 text crops with their engine data.
PsdDocument page_with_30_layers() {
  PsdDocument doc;
  doc.composite = flat_art(kWidth, kHeight);
  // Adds one full-page layer; the five calls below and the 25 crops make 30 layers.
  auto full = [&](std::string name, RgbaImage image, bool hidden) {
    document::Layer l;
    l.name = std::move(name);
    l.image = std::move(image);
    l.hidden = hidden;
    doc.layers.push_back(std::move(l));
  };
  full("Original Image", screentone(kWidth, kHeight), true);
  full("Text Removal Mask", flat_art(kWidth, kHeight), true);
  full("Cleanup", flat_art(kWidth, kHeight), false);
  full("Paint", transparent(kWidth, kHeight), false);
  full("Image", flat_art(kWidth, kHeight), false);
  for (int i = 0; i < 25; ++i) {
    document::Layer l;
    l.name = "TL " + std::to_string(100 + i) + " 0190b6c2-0000-7000-8000-000000000000";
    l.image = transparent(240, 320);
    // Every seventh pixel gets an alpha of p % 255, where p is its byte offset: p = 28 gives 28
    // and p = 280 gives 25.
    for (std::size_t p = 0; p < l.image.pixels.size(); p += 4 * 7)
      l.image.pixels[p + 3] = static_cast<std::uint8_t>(p % 255);
    // Crops step right and down; the last, i = 24, starts at (1440, 2400) and reaches (1680,
    // 2720), inside the 2000 × 3000 page.
    l.left = 60 * i;
    l.top = 100 * i;
    PsdTextMetadata m;
    m.text = "SOMETHING'S\nCOMING...\nGET DOWN!";
    m.fonts = {"Comic Neue", "Noto Sans CJK JP"};
    // The text bounds repeat the layer's own rectangle, 240 × 320 from its left and top.
    m.left = l.left;
    m.top = l.top;
    m.right = l.left + 240;
    m.bottom = l.top + 320;
    m.font_size = 28;
    m.box_width = 240;
    m.box_height = 320;
    m.text_index = i + 1;
    m.fill_color = 0xFF000000;
    l.text = m;
    doc.layers.push_back(std::move(l));
  }
  // Ids 1 to 30 are given in layer order once all layers are in place.
  for (std::size_t i = 0; i < doc.layers.size(); ++i)
    doc.layers[i].id = static_cast<std::uint32_t>(i + 1);
  return doc;
}

void BM_SerializePage30Layers(benchmark::State& state) {
  const PsdDocument doc = page_with_30_layers();
  std::size_t output = 0;
  std::size_t peak_extra = 0;
  for (auto _ : state) {
    // Storing base as the peak makes the peak read after serialize the growth during this call
    // alone; the document's pixels, allocated earlier, are part of base.
    const std::size_t base = g_current.load();
    g_peak.store(base);
    auto bytes = serialize(doc);
    // The largest growth over all iterations is the one reported.
    peak_extra = std::max(peak_extra, g_peak.load() - base);
    output = bytes ? bytes->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  std::size_t input = doc.composite.pixels.size();
  for (const auto& l : doc.layers)
    input += l.image.pixels.size();
  // 1 << 20 bytes is one MiB.
  state.counters["input_MiB"] = static_cast<double>(input) / (1 << 20);
  state.counters["output_MiB"] = static_cast<double>(output) / (1 << 20);
  state.counters["peak_heap_above_input_MiB"] = static_cast<double>(peak_extra) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input));
}

BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeFlatArt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeScreentone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeTransparent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerializePage30Layers)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovana::psd

BENCHMARK_MAIN();
