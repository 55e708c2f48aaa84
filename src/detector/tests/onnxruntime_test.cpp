#include <onnxruntime_cxx_api.h>

#include <gtest/gtest.h>

#include <string>

namespace tovana::detector {
namespace {

// A library older than the headers would hand back no API table, and every call would crash.
TEST(OnnxRuntime, LibraryServesTheApiOfTheHeaders) {
  const OrtApiBase* base = OrtGetApiBase();
  ASSERT_NE(base, nullptr);
  EXPECT_NE(base->GetApi(ORT_API_VERSION), nullptr);
  EXPECT_EQ(Ort::GetVersionString(), std::string(base->GetVersionString()));
}

TEST(OnnxRuntime, CreatesEnvironmentAndSessionOptionsWithThreadCount) {
  try {
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "tovana-detector-test");
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(3);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    Ort::SessionOptions copy = options.Clone();
    EXPECT_NE(static_cast<OrtEnv*>(env), nullptr);
    EXPECT_NE(static_cast<OrtSessionOptions*>(copy), nullptr);
  } catch (const Ort::Exception& e) {
    FAIL() << "ONNX Runtime: " << e.what();
  }
}

}  // namespace
}  // namespace tovana::detector
