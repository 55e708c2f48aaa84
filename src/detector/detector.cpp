/*
 * Finds the model files and runs both models over one page. load builds the general model and then
 * the comic model. detect turns any image into the two model squares and hands them to
 * detect_squares, which runs the general model, then the comic model, and merges their lists.
 */
#include "detector/detector.hpp"

#include "base/try.hpp"
#include "detector/merge.hpp"

#include <cstdlib>

namespace tovana::detector {

std::filesystem::path model_path(const std::filesystem::path& resources) {
  const char* named = std::getenv(kModelPathVariable);
  // An empty variable counts as unset.
  if (named != nullptr && *named != '\0') return std::filesystem::path(named);
  return resources / "models" / "detector.onnx";
}

std::filesystem::path comic_model_path(const std::filesystem::path& general) {
  // The copy keeps the folder: "a/b.onnx" becomes "a/detector-comic.onnx".
  return std::filesystem::path(general).replace_filename(kComicModelFile);
}

tl::expected<Detector, Error> Detector::load(const std::filesystem::path& general_model) {
  // A failed comic model drops the general one with it: the detector is both or nothing.
  Model general = TRY(Model::load(general_model, kGeneralSize, general_labels, kGeneralThreshold));
  const std::filesystem::path comic_path = comic_model_path(general_model);
  // TRY returns on the general model's error before this path is tried at all.
  Model comic = TRY(Model::load(comic_path, kComicSize, comic_labels, kComicThreshold));
  return Detector(std::move(general), std::move(comic));
}

tl::expected<std::vector<Detection>, Error> Detector::detect(const resize::AnyImage& image) const {
  const Squares squares = Squares::of(image);
  return detect_squares(squares, resize::width_of(image), resize::height_of(image));
}

tl::expected<std::vector<Detection>, Error> Detector::detect(const resize::Rgb8& image) const {
  const Squares squares = Squares::of(image);
  return detect_squares(squares, image.width(), image.height());
}

tl::expected<std::vector<Detection>, Error> Detector::detect_squares(const Squares& squares,
                                                                     std::uint32_t width,
                                                                     std::uint32_t height) const {
  // The general model's lock is let go before the comic model's is taken.
  std::vector<Detection> general = TRY(general_.detect(squares.general, width, height));
  // A general model error returns before the comic model runs.
  const std::vector<Detection> comic = TRY(comic_.detect(squares.comic, width, height));
  // The general list is moved in, so merge appends to it without copying.
  return merge(std::move(general), comic);
}

}  // namespace tovana::detector
