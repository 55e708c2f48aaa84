/*
 * Wraps one ONNX Runtime session per model. load builds the environment and the session, with an
 * intra-op thread count taken from the process's processor affinity. detect checks the square's
 * size and builds both input tensors without the lock. It then takes the session's mutex, runs
 * inference, reads the three outputs and keeps the candidates that pass the score threshold and
 * the label map. A non-library exception thrown during a run sets the poisoned flag, which makes
 * every later detect on that model fail.
 */
#include "detector/model.hpp"

#include "base/try.hpp"
#include "detector/tensor.hpp"

#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

namespace tovana::detector {

std::optional<DetectionKind> general_labels(std::int64_t label) {
  switch (label) {
    case 1:
      return DetectionKind::kText;
    case 2:
      return DetectionKind::kBubble;
    default:
      return std::nullopt;
  }
}

std::optional<DetectionKind> comic_labels(std::int64_t label) {
  if (label == 1 || label == 2) return DetectionKind::kText;
  return std::nullopt;
}

unsigned intra_op_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 asks about the calling thread. If the call fails, the fallback is 4.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 4;
  const int count = CPU_COUNT(&set);
  if (count <= 0) return 4;
  // For example, 12 allowed processors give 8, and 6 give 6.
  return std::min(static_cast<unsigned>(count), 8u);
}

// The environment comes before the session so that it outlives it; the library shares one
// environment among all that ask for one.
struct Model::Session {
  Session(Ort::Env env, Ort::Session session) : env(std::move(env)), session(std::move(session)) {}

  Ort::Env env;
  Ort::Session session;
  std::mutex lock;
  // The only place that sets this is detect's catch-all handler, and nothing clears it.
  bool poisoned = false;  // guarded by lock
};

Model::Model(LabelMap labels, std::unique_ptr<Session> session, std::uint32_t input_size,
             float score_threshold)
    : labels_(labels),
      session_(std::move(session)),
      input_size_(input_size),
      score_threshold_(score_threshold) {}

Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::~Model() = default;

tl::expected<Model, Error> Model::load(const std::filesystem::path& path, std::uint32_t input_size,
                                       LabelMap labels, float score_threshold) {
  try {
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "tovana-detector");
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(static_cast<int>(intra_op_threads()));
    Ort::Session session(env, path.c_str(), options);
    auto held = std::make_unique<Session>(std::move(env), std::move(session));
    return Model(labels, std::move(held), input_size, score_threshold);
  } catch (const Ort::Exception& e) {
    // Only Ort::Exception is turned into a load error, whether it comes from the environment, the
    // options or the session. Any other exception passes through.
    return tl::make_unexpected(Error::load(path, e.what()));
  }
}

namespace {

// These names appear only in the text of the type-mismatch error.
const char* element_type_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return "float32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
      return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
      return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16:
      return "uint16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
      return "int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
      return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING:
      return "string";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
      return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
      return "float64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32:
      return "uint32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64:
      return "uint64";
    default:
      return "another element type";
  }
}

// A non-owning view of an output tensor's elements. It stays valid only while the outputs vector
// that holds the tensor is alive, so it is read inside the same try block.
template <class T>
struct Flat {
  const T* data = nullptr;
  std::size_t count = 0;
};

template <class T>
tl::expected<Flat<T>, Error> read_output(const Ort::Value& value, const char* name,
                                         ONNXTensorElementDataType want) {
  if (!value.IsTensor()) {
    return tl::make_unexpected(Error::inference(fmt::format("output {} is not a tensor", name)));
  }
  const auto info = value.GetTensorTypeAndShapeInfo();
  const auto type = info.GetElementType();
  if (type != want) {
    return tl::make_unexpected(Error::inference(fmt::format(
        "output {} holds {}, not {}", name, element_type_name(type), element_type_name(want))));
  }
  Flat<T> flat;
  flat.count = info.GetElementCount();
  // An empty tensor leaves data null and count 0, so the candidate loop runs zero times.
  if (flat.count > 0) flat.data = value.GetTensorData<T>();
  return flat;
}

}  // namespace

tl::expected<std::vector<Detection>, Error> Model::detect(const resize::Rgb8& square,
                                                          std::uint32_t width,
                                                          std::uint32_t height) const {
  const std::uint32_t s = input_size_;
  if (square.width() != s || square.height() != s) {
    return tl::make_unexpected(Error::input_size(s, square.width(), square.height()));
  }
  // pixels and sizes are declared before inputs, so they are destroyed after the tensors that wrap
  // them.
  std::vector<float> pixels = image_tensor(square);
  // The order is width then height, as orig_target_sizes expects.
  std::array<std::int64_t, 2> sizes{static_cast<std::int64_t>(width),
                                    static_cast<std::int64_t>(height)};

  // The tensors only wrap the buffers above; they need no lock.
  std::vector<Ort::Value> inputs;
  try {
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<std::int64_t, 4> image_shape{1, 3, s, s};
    const std::array<std::int64_t, 2> sizes_shape{1, 2};
    inputs.push_back(Ort::Value::CreateTensor<float>(memory, pixels.data(), pixels.size(),
                                                     image_shape.data(), image_shape.size()));
    inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(
        memory, sizes.data(), sizes.size(), sizes_shape.data(), sizes_shape.size()));
  } catch (const Ort::Exception& e) {
    return tl::make_unexpected(Error::inference(e.what()));
  }

  std::vector<Detection> found;
  // The lock is held through the run and through reading the outputs, so only one run of this
  // model happens at a time.
  std::lock_guard guard(session_->lock);
  // The check is made after the lock is taken, so a run that poisoned the model is seen by every
  // run that follows it.
  if (session_->poisoned) return tl::make_unexpected(Error::poisoned());
  try {
    const std::array<const char*, 2> input_names{"images", "orig_target_sizes"};
    const std::array<const char*, 3> output_names{"labels", "boxes", "scores"};
    auto outputs =
        session_->session.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(),
                              inputs.size(), output_names.data(), output_names.size());
    if (outputs.size() != output_names.size()) {
      return tl::make_unexpected(Error::inference(
          fmt::format("the model gave {} outputs, not {}", outputs.size(), output_names.size())));
    }
    const auto labels =
        TRY(read_output<std::int64_t>(outputs[0], "labels", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64));
    const auto boxes =
        TRY(read_output<float>(outputs[1], "boxes", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
    const auto scores =
        TRY(read_output<float>(outputs[2], "scores", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));

    // Only candidates that all three outputs cover are read. For example, 300 labels, 300 scores
    // and 1196 box values give 299 candidates.
    const std::size_t count = std::min({labels.count, scores.count, boxes.count / 4});
    for (std::size_t i = 0; i < count; ++i) {
      const float score = scores.data[i];
      // A NaN score fails this comparison and is dropped with the low ones.
      if (!(score >= score_threshold_)) continue;
      const auto kind = labels_(labels.data[i]);
      // Unmapped labels are dropped. For example, general label 3 is dropped, while comic label 2
      // becomes text.
      if (!kind) continue;
      const float* box = boxes.data + 4 * i;
      // The box is copied exactly as reported, not clipped or reordered.
      found.push_back(Detection{score, {box[0], box[1], box[2], box[3]}, *kind});
    }
  } catch (const Ort::Exception& e) {
    return tl::make_unexpected(Error::inference(e.what()));
  } catch (...) {
    // The flag is set while the lock is still held. The lock_guard releases the lock as the
    // rethrown exception unwinds.
    session_->poisoned = true;
    throw;
  }
  return found;
}

}  // namespace tovana::detector
