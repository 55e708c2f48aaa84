/*
 * Tests the detector end to end against small ONNX models found under TOVANA_DETECTOR_TEST_MODELS.
 * The probe models echo input samples back as boxes, the fixed ones return known candidates, and
 * others break the output contract. The tests check the tensor layout, the input-size check, the
 * poisoned state after a throwing label map, conversion of other page formats, score and label
 * filtering with the comic merge, how many candidates are read, load and run errors, the model
 * path variable, and concurrent use of one detector.
 */
#include "detector/detector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tovana::detector {
namespace {

namespace fs = std::filesystem;

fs::path models(const char* folder) {
  return fs::path(TOVANA_DETECTOR_TEST_MODELS) / folder;
}

// gtest's ASSERT macros cannot return from a function that returns a value, so a load failure is
// recorded and the process aborts instead of handing back a broken Detector.
Detector load(const char* folder) {
  auto detector = Detector::load(models(folder) / "detector.onnx");
  if (!detector) {
    ADD_FAILURE() << detector.error().text();
    std::abort();
  }
  return std::move(*detector);
}

// Every pixel is written through at(), so the channel order follows the image's own layout.
resize::Rgb8 filled(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                    std::uint8_t b) {
  resize::Rgb8 image(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      image.at(x, y, 0) = r;
      image.at(x, y, 1) = g;
      image.at(x, y, 2) = b;
    }
  }
  return image;
}

Detection text(float score, std::array<float, 4> box) {
  return Detection{score, box, DetectionKind::kText};
}
Detection bubble(float score, std::array<float, 4> box) {
  return Detection{score, box, DetectionKind::kBubble};
}

// The probe model echoes red, green, blue of pixel (0, 0), red of (1, 0), red of (0, 1), blue of
// the last pixel and orig_target_sizes: what arrives in the tensor, sample by sample.
TEST(Model, TensorHoldsRgbPlanesInRowOrderDividedBy255AndThePageSize) {
  // Runs once for each square size, each with its own probe file and the matching side length.
  for (std::uint32_t size : {kGeneralSize, kComicSize}) {
    const char* file = size == kGeneralSize ? "detector.onnx" : "detector-comic.onnx";
    auto model = Model::load(models("probe") / file, size, general_labels, 0.3f);
    ASSERT_TRUE(model) << model.error().text();
    resize::Rgb8 square = filled(size, size, 1, 2, 3);
    square.at(0, 0, 0) = 10;
    square.at(0, 0, 1) = 20;
    square.at(0, 0, 2) = 30;
    square.at(1, 0, 0) = 40;
    square.at(0, 1, 0) = 50;
    square.at(size - 1, size - 1, 2) = 255;

    // 3000 and 1000 are the page width and height passed along; the probe returns them as the last
    // two values of its second box.
    auto found = model->detect(square, 3000, 1000);
    ASSERT_TRUE(found) << found.error().text();
    // Both echoes come back as text with score 1. The planar row-order layout is what puts (1, 0)
    // right after (0, 0) in the red plane and (0, 1) one full row later; blue 255 / 255 gives
    // exactly 1.
    const std::vector<Detection> want{
        text(1, {10 / 255.0f, 20 / 255.0f, 30 / 255.0f, 40 / 255.0f}),
        text(1, {50 / 255.0f, 1.0f, 3000, 1000}),
    };
    EXPECT_EQ(*found, want) << size;
  }
}

TEST(Model, RefusesASquareOfAnotherSize) {
  auto model = Model::load(models("probe") / "detector.onnx", kGeneralSize, general_labels, 0.3f);
  ASSERT_TRUE(model);
  // A 640 square given to a model loaded for 1280 fails with kInputSize, and the message names
  // both sizes as width x height, so a 1280 x 1281 square is refused as well.
  auto found = model->detect(filled(640, 640, 0, 0, 0), 640, 640);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), Error::Kind::kInputSize);
  EXPECT_EQ(found.error().text(), "the model takes 1280x1280, not 640x640");
  auto tall = model->detect(filled(1280, 1281, 0, 0, 0), 1, 1);
  ASSERT_FALSE(tall);
  EXPECT_EQ(tall.error().text(), "the model takes 1280x1280, not 1280x1281");
}

// Both probes see the same uniform squares; the general list comes first, and the comic box that
// overlaps the general text box that echoes the page size is dropped.
std::optional<DetectionKind> throwing_labels(std::int64_t) {
  throw std::runtime_error("label map failed");
}

// A run that ends by an exception of our own, not the library's, leaves the model unusable.
TEST(Model, ARunThatThrewPoisonsTheLockForGood) {
  // throwing_labels makes the label map throw during detect. The exception reaches the caller
  // once, and after that each detect returns kPoisoned.
  auto model = Model::load(models("fixed") / "detector.onnx", kGeneralSize, throwing_labels, 0.3f);
  ASSERT_TRUE(model) << model.error().text();
  const resize::Rgb8 square = filled(kGeneralSize, kGeneralSize, 0, 0, 0);
  EXPECT_THROW((void)model->detect(square, 10, 10), std::runtime_error);
  // Two further calls show that the poisoned state stays after it has been reported.
  for (int i = 0; i < 2; ++i) {
    auto again = model->detect(square, 10, 10);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), Error::Kind::kPoisoned);
    EXPECT_EQ(again.error().text(), "detector lock is poisoned");
  }
}

TEST(Detector, StretchesAnyPageToBothSquaresAndPassesItsSize) {
  const Detector detector = load("probe");
  // A uniform page stays uniform after the bilinear stretch, so every echoed sample equals one of
  // these quotients.
  const float r = 51 / 255.0f, g = 102 / 255.0f, b = 153 / 255.0f;

  auto rgb = detector.detect(filled(3000, 1000, 51, 102, 153));
  ASSERT_TRUE(rgb) << rgb.error().text();
  // The general probe gives two boxes and so does the comic probe. The comic box {r, b, 3000,
  // 1000} is the same as the general text box and is dropped. The comic box {r, g, b, r} has y1 =
  // 0.2 below y0 = 0.4, so it overlaps nothing and stays.
  const std::vector<Detection> want{text(1, {r, g, b, r}), text(1, {r, b, 3000, 1000}),
                                    text(1, {r, g, b, r})};
  EXPECT_EQ(*rgb, want);

  // 16-bit grey: every channel is the rounded 8-bit value.
  resize::Image<std::uint16_t, 1> grey(700, 1900);
  for (auto& s : grey.samples())
    s = 51 * 257;
  auto from_grey = detector.detect(resize::AnyImage(grey));
  ASSERT_TRUE(from_grey) << from_grey.error().text();
  // Grey repeats one value into all three channels, so every echoed sample is r, and the page size
  // is the grey image's own 700 x 1900.
  const std::vector<Detection> want_grey{text(1, {r, r, r, r}), text(1, {r, r, 700, 1900}),
                                         text(1, {r, r, r, r})};
  EXPECT_EQ(*from_grey, want_grey);
}

TEST(Detector, KeepsScoresFromTheThresholdMapsLabelsAndMergesTheComicTextBoxes) {
  const Detector detector = load("fixed");
  auto found = detector.detect(filled(400, 300, 255, 255, 255));
  ASSERT_TRUE(found) << found.error().text();
  // The general list keeps 0.3 while the comic list needs 0.5, so the two models are filtered with
  // different score thresholds.
  const std::vector<Detection> want{
      // general: 0.3 kept, the float below and NaN dropped, labels 0, 3 and -1 dropped
      text(0.3f, {10, 10, 20, 20}),
      bubble(0.9f, {100, 100, 200, 200}),
      // comic: 0.5 kept and only touching the text box; label 2 is text and lies inside the
      // bubble only; the one overlapping the text box, the one under 0.5 and labels 0 and 3 gone
      text(0.5f, {20, 10, 30, 20}),
      text(0.8f, {120, 120, 130, 130}),
  };
  EXPECT_EQ(*found, want);
}

TEST(Detector, ReadsOnlyTheCandidatesAllOutputsCover) {
  auto found = load("prefix").detect(filled(64, 64, 0, 0, 0));
  ASSERT_TRUE(found) << found.error().text();
  // Nine detections come back, the number of candidates that all outputs cover, and candidate i is
  // boxed at (i, i, i + 1, i + 1).
  ASSERT_EQ(found->size(), 9u);
  for (std::size_t i = 0; i < found->size(); ++i) {
    const float v = static_cast<float>(i);
    EXPECT_EQ((*found)[i], text(0.9f, {v, v, v + 1, v + 1}));
  }
  // A model with no candidates yields an empty list rather than an error.
  auto empty = load("empty").detect(filled(64, 64, 0, 0, 0));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());
}

TEST(Detector, FailsOnModelsThatBreakTheContract) {
  struct Case {
    const char* folder;
    std::string contains;
  };
  // Each of these models loads but fails at detect with kInference. Only a substring of the
  // message is compared, because the rest is the library's own text.
  const std::vector<Case> cases{
      {"wrong-size", "images"},        // the library refuses a 1280 square for a 640 input
      {"wrong-name", "name: labels"},  // no output of that name
      {"wrong-type", "output labels holds int32, not int64"},
  };
  for (const Case& c : cases) {
    const Detector detector = load(c.folder);
    auto found = detector.detect(filled(32, 32, 0, 0, 0));
    ASSERT_FALSE(found) << c.folder;
    EXPECT_EQ(found.error().kind(), Error::Kind::kInference) << c.folder;
    EXPECT_NE(found.error().text().find(c.contains), std::string::npos)
        << c.folder << ": " << found.error().text();
  }
}

TEST(Detector, LoadFailsNamingTheModelThatFailed) {
  struct Case {
    fs::path general;
    fs::path failing;
  };
  // For no-comic the general model loads, and the failure names the comic file found beside it;
  // garbage and absent fail on the general file itself.
  const std::vector<Case> cases{
      {models("no-comic") / "detector.onnx", models("no-comic") / "detector-comic.onnx"},
      {models("garbage") / "detector.onnx", models("garbage") / "detector.onnx"},
      {models("absent") / "detector.onnx", models("absent") / "detector.onnx"},
  };
  for (const Case& c : cases) {
    auto detector = Detector::load(c.general);
    ASSERT_FALSE(detector) << c.general;
    EXPECT_EQ(detector.error().kind(), Error::Kind::kLoad);
    const std::string prefix = "failed to load detector " + c.failing.string() + ": ";
    const std::string& text = detector.error().text();
    EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
    // The message has to go on past the prefix, carrying the library's reason.
    EXPECT_GT(text.size(), prefix.size()) << "the library's reason is missing";
  }
}

// The fixture saves the model path variable before each test and restores it, or unsets it,
// afterwards. This leaves the process environment as it was found for later tests.
class ModelPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv(kModelPathVariable)) saved_ = old;
  }
  void TearDown() override {
    if (saved_) {
      setenv(kModelPathVariable, saved_->c_str(), 1);
    } else {
      unsetenv(kModelPathVariable);
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(ModelPath, ResourcesUnlessTheVariableNamesAFileWhoseFolderHoldsTheComicModel) {
  unsetenv(kModelPathVariable);
  EXPECT_EQ(model_path("/opt/tovana/resources"),
            fs::path("/opt/tovana/resources/models/detector.onnx"));
  EXPECT_EQ(comic_model_path(model_path("/r")), fs::path("/r/models/detector-comic.onnx"));
  // An empty variable counts as unset, so the path still comes from the resources folder.
  setenv(kModelPathVariable, "", 1);
  EXPECT_EQ(model_path("/r"), fs::path("/r/models/detector.onnx"));

  const fs::path elsewhere = models("fixed") / "detector.onnx";
  // A variable naming a file wins over the resources argument, and the comic model is looked up
  // beside that file. That is why loading succeeds even with a resources folder that does not
  // exist.
  setenv(kModelPathVariable, elsewhere.c_str(), 1);
  EXPECT_EQ(model_path("/r"), elsewhere);
  EXPECT_EQ(comic_model_path(model_path("/r")), models("fixed") / "detector-comic.onnx");
  auto detector = Detector::load(model_path("/nonexistent/resources"));
  EXPECT_TRUE(detector) << detector.error().text();
}

TEST(Detector, ServesSeveralPagesAtOnce) {
  // Four threads run three detections each on one const Detector, and each thread's last result
  // must equal the single-threaded one. A thread whose calls all failed keeps an empty result.
  const Detector detector = load("fixed");
  const resize::Rgb8 page = filled(200, 100, 9, 9, 9);
  auto expected = detector.detect(page);
  ASSERT_TRUE(expected);
  std::vector<std::vector<Detection>> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        auto found = detector.detect(page);
        if (found) result = *found;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  for (const auto& result : results)
    EXPECT_EQ(result, *expected);
}

}  // namespace
}  // namespace tovana::detector
