// The files are read back by ImageMagick, a reader written by others, so that the writer is not
// only checked against its own idea of the format.

#include "psd/serialize.hpp"
#include "psd/tests/helpers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>

namespace tovana::psd {
namespace {

using testing::Bytes;
using testing::layer;
using testing::solid;

namespace fs = std::filesystem;

struct CommandResult {
  int status = -1;
  std::string out;
};

// Runs a fixed command line built from our own paths only, and collects its standard output.
CommandResult run_command(const std::string& command) {
  CommandResult r;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
    r.out.append(buf, n);
  const int status = ::pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// ImageMagick itself, not another program that answers to the same name.
bool have_imagemagick() {
  return run_command("identify -version").out.find("ImageMagick") != std::string::npos &&
         run_command("convert -version").out.find("ImageMagick") != std::string::npos;
}

Bytes read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class OutsideReader : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_imagemagick()) {
      GTEST_SKIP() << "ImageMagick's identify and convert are not installed (Debian package "
                      "imagemagick, listed in scripts/packages/psd.txt), so no outside reader "
                      "can check the written file";
    }
    dir_ = fs::temp_directory_path() / fmt::format("tovana-psd-{}", ::getpid());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

// A page with a gradient and a partly transparent corner, two raster layers and one text layer.
PsdDocument sample_document() {
  PsdDocument doc;
  const std::uint32_t width = 64, height = 48;
  doc.composite = RgbaImage{width, height, Bytes(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      auto* p = &doc.composite.pixels[(std::size_t{y} * width + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 4);
      p[1] = static_cast<std::uint8_t>(y * 5);
      p[2] = static_cast<std::uint8_t>((x * y) % 256);
      p[3] = x < 16 && y < 12 ? static_cast<std::uint8_t>((x * 16 + y * 7) % 256) : 255;
    }
  }
  auto art = solid(64, 48, 240, 240, 230, 255);
  std::mt19937 rng(11);
  for (std::size_t i = 0; i < art.pixels.size(); i += 4)
    art.pixels[i] = static_cast<std::uint8_t>(rng());
  auto original = layer("Original Image", std::move(art));
  original.id = 1;
  original.hidden = true;
  auto cleanup = layer("Cleanup", solid(20, 10, 255, 255, 255, 200), 5, 6);
  cleanup.id = 2;
  auto text = layer("TL 001 \xE2\x80\x94 caf\xC3\xA9", solid(30, 12, 0, 0, 0, 128), 30, 33);
  text.id = 3;
  PsdTextMetadata m;
  m.text = "Hello\nworld";
  m.fonts = {"Comic Neue"};
  m.left = 30;
  m.top = 33;
  m.right = 60;
  m.bottom = 45;
  m.tx = 30;
  m.ty = 33;
  m.font_size = 10;
  m.box_width = 30;
  m.box_height = 12;
  m.text_index = 1;
  m.fill_color = 0xFF000000;
  text.text = m;
  doc.layers = {std::move(original), std::move(cleanup), std::move(text)};
  return doc;
}

fs::path write_file(const fs::path& dir, const std::vector<std::uint8_t>& bytes) {
  const fs::path file = dir / "page.psd";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return file;
}

TEST_F(OutsideReader, IdentifyListsEveryLayerWithItsSizeAndOffset) {
  auto bytes = serialize(sample_document());
  ASSERT_TRUE(bytes) << bytes.error().text();
  const fs::path file = write_file(dir_, *bytes);
  const auto r = run_command(fmt::format("identify -format '%w %h %X %Y\\n' '{}'", file.string()));
  ASSERT_EQ(r.status, 0) << r.out;
  // The merged image first, then the layers bottom up.
  EXPECT_EQ(r.out, "64 48 +0 +0\n64 48 +0 +0\n20 10 +5 +6\n30 12 +30 +33\n");
}

TEST_F(OutsideReader, ConvertReproducesTheMergedImageAndTheLayers) {
  const auto doc = sample_document();
  auto bytes = serialize(doc);
  ASSERT_TRUE(bytes) << bytes.error().text();
  const fs::path file = write_file(dir_, *bytes);

  // ImageMagick would take the white back out of partly transparent merged pixels; without that
  // it shows the merged image exactly as stored.
  const fs::path merged = dir_ / "merged.rgba";
  auto r =
      run_command(fmt::format("convert -define psd:alpha-unblend=off '{}[0]' -depth 8 'rgba:{}'",
                              file.string(), merged.string()));
  ASSERT_EQ(r.status, 0);
  Bytes expected = doc.composite.pixels;
  for (std::size_t i = 0; i < expected.size(); i += 4) {
    for (std::size_t c = 0; c < 3; ++c)
      expected[i + c] = blend_over_white(expected[i + c], expected[i + 3]);
  }
  const Bytes got = read_all(merged);
  ASSERT_EQ(got.size(), expected.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < got.size(); ++i)
    differing += got[i] != expected[i];
  EXPECT_EQ(differing, 0u) << "bytes differ from the merged image as written";
  EXPECT_NE(got[3], 255) << "the corner keeps its transparency";

  for (std::size_t index = 0; index < doc.layers.size(); ++index) {
    const fs::path out = dir_ / fmt::format("layer{}.rgba", index);
    r = run_command(
        fmt::format("convert '{}[{}]' -depth 8 'rgba:{}'", file.string(), index + 1, out.string()));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(read_all(out), doc.layers[index].image.pixels) << doc.layers[index].name;
  }
}

// A page without layers: the layer info is empty, not even a count, which is the form readers
// take for "no layers".
TEST_F(OutsideReader, APageWithoutLayersOpens) {
  PsdDocument doc;
  doc.composite = solid(5, 3, 10, 20, 30, 255);
  auto bytes = serialize(doc);
  ASSERT_TRUE(bytes) << bytes.error().text();
  const fs::path file = write_file(dir_, *bytes);
  auto r = run_command(fmt::format("identify -format '%w %h\\n' '{}'", file.string()));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "5 3\n");

  const fs::path merged = dir_ / "merged.rgba";
  r = run_command(fmt::format("convert '{}' -depth 8 'rgba:{}'", file.string(), merged.string()));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(read_all(merged), doc.composite.pixels);
}

}  // namespace
}  // namespace tovana::psd
