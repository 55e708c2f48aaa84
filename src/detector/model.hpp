#pragma once
// One loaded detector model: an ONNX Runtime session that takes a square RGB image and gives
// scored, labelled boxes in page pixels.
//
// The file must have exactly these inputs and outputs (S is the model's input size):
//
//   images             input   float32  [1, 3, S, S]  planes red, green, blue; sample / 255
//   orig_target_sizes  input   int64    [1, 2]        the full page's width, then height
//   labels             output  int64    any, flat     class label of each candidate
//   boxes              output  float32  any, flat     left, top, right, bottom per candidate,
//                                                     already scaled to the full page
//   scores             output  float32  any, flat     confidence of each candidate
//
// Candidate i is labels[i], scores[i] and the i-th group of four box values; when the outputs
// disagree in length only the candidates all three cover are read. The model selects its own
// candidates: nothing here suppresses overlaps or sorts.

#include "detector/detection.hpp"
#include "detector/error.hpp"
#include "resize/image.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace tovana::detector {

// From a model's class label to the kind it stands for; none drops the candidate.
using LabelMap = std::optional<DetectionKind> (*)(std::int64_t label);

// 1 text, 2 bubble; every other label dropped.
std::optional<DetectionKind> general_labels(std::int64_t label);
// 1 and 2 are both text (this model finds no bubbles); every other label dropped.
std::optional<DetectionKind> comic_labels(std::int64_t label);

// The intra-operation threads of each session: the processors this process may run on, at most
// 8; 4 when that cannot be found out.
unsigned intra_op_threads();

class Model {
 public:
  // Reads the whole file and builds its session. Any failure (missing file, a graph the library
  // refuses, a bad thread count) is "failed to load detector {path}: {library text}".
  static tl::expected<Model, Error> load(const std::filesystem::path& path,
                                         std::uint32_t input_size, LabelMap labels,
                                         float score_threshold);

  Model(Model&&) noexcept;
  Model& operator=(Model&&) noexcept;
  ~Model();

  // One inference on a square of exactly input_size() pixels a side; width and height are the
  // full page's, which the model scales its boxes to. Keeps, in the model's order, the candidates
  // scored at least the threshold (NaN never) whose label maps to a kind.
  //
  // Runs of one model take turns behind its lock; building the input tensor needs none. A run
  // that ended by an exception other than the library's own leaves the lock poisoned, and every
  // later run of this model fails with "detector lock is poisoned".
  tl::expected<std::vector<Detection>, Error> detect(const resize::Rgb8& square,
                                                     std::uint32_t width,
                                                     std::uint32_t height) const;

  std::uint32_t input_size() const { return input_size_; }
  float score_threshold() const { return score_threshold_; }

 private:
  struct Session;
  Model(LabelMap labels, std::unique_ptr<Session> session, std::uint32_t input_size,
        float score_threshold);

  LabelMap labels_;
  std::unique_ptr<Session> session_;
  std::uint32_t input_size_;
  float score_threshold_;
};

}  // namespace tovana::detector
