#pragma once
// The local text and bubble detector: two ONNX models run on the user's computer over a decoded
// page image, giving a flat list of scored text and bubble boxes in the page's own pixels. It
// knows nothing of the scene; the detection stage turns the boxes into regions.
//
//   general  the file given to Detector::load          1280 x 1280   threshold 0.3   text, bubbles
//   comic    "detector-comic.onnx" in the same folder   640 x 640     threshold 0.5   text only
//
// Where the model files live: by default "models/detector.onnx" in the application's resources
// with "detector-comic.onnx" beside it; the environment variable TOVANA_DETECTOR_MODEL names
// another general model file, and the comic model is then looked for in that file's folder.
//
// detect() is synchronous and processor-heavy (resizing the page twice, building the tensors,
// two inferences): run it on the compute pool, never on an async worker, with the detector and
// the image captured by shared pointer:
//
//   auto job = [detector, image] { return detector->detect(*image); };
//   auto found = co_await runtime::compute(job);
//
// One Detector serves the whole process and may run for several pages at once: each model's runs
// take turns behind its own lock, so the two models can work on two pages at the same time.

#include "detector/detection.hpp"
#include "detector/error.hpp"
#include "detector/model.hpp"
#include "detector/squares.hpp"
#include "resize/image.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tovana::detector {

inline constexpr char kModelPathVariable[] = "TOVANA_DETECTOR_MODEL";
inline constexpr char kComicModelFile[] = "detector-comic.onnx";
inline constexpr float kGeneralThreshold = 0.3f;
inline constexpr float kComicThreshold = 0.5f;

// The general model's path: what TOVANA_DETECTOR_MODEL names when it is set and not empty,
// otherwise "models/detector.onnx" under the resource folder.
std::filesystem::path model_path(const std::filesystem::path& resources);

// The comic model's path: the general model's path with its file name replaced.
std::filesystem::path comic_model_path(const std::filesystem::path& general);

class Detector {
 public:
  // Loads the general model from `general_model`, then the comic model beside it. A failure of
  // either is that model's load error; nothing half-loaded is kept.
  static tl::expected<Detector, Error> load(const std::filesystem::path& general_model);

  // Any decoded image, any layout and depth: the boxes come back in its pixels.
  tl::expected<std::vector<Detection>, Error> detect(const resize::AnyImage& image) const;
  tl::expected<std::vector<Detection>, Error> detect(const resize::Rgb8& image) const;

  // The general model on the 1280 square, then the comic model on the 640 square, both told the
  // page's width and height, merged (merge.hpp). An error of either model is the call's error.
  tl::expected<std::vector<Detection>, Error> detect_squares(const Squares& squares,
                                                             std::uint32_t width,
                                                             std::uint32_t height) const;

  const Model& general() const { return general_; }
  const Model& comic() const { return comic_; }

 private:
  Detector(Model general, Model comic) : general_(std::move(general)), comic_(std::move(comic)) {}

  Model general_;
  Model comic_;
};

}  // namespace tovana::detector
