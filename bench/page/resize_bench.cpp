// The detector's square inputs from an A4 page at 300 dpi, ours beside cv::resize INTER_LINEAR,
// and the segmentation input (Catmull-Rom to 1131 x 1600) beside Pillow's BICUBIC, which a
// python3 child process (pillow_resize.py) times on the same pixels in the same run.
#include "resize/bilinear.hpp"
#include "resize/resample.hpp"
#include "resize/tests/a4_page.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using tovana::resize::Rgb8;

const Rgb8& a4_page() {
  static const Rgb8 page = tovana::resize::testing::a4_page();
  return page;
}

void BM_ResizeBilinear(benchmark::State& state) {
  const Rgb8& page = a4_page();
  const auto side = std::uint32_t(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(tovana::resize::resize_bilinear(page, side, side));
}
BENCHMARK(BM_ResizeBilinear)->Arg(1280)->Arg(640)->Unit(benchmark::kMillisecond);

// cv::resize of the page to a square of state.range(0) with the given interpolation.
void opencv_resize(benchmark::State& state, int interpolation) {
  const Rgb8& page = a4_page();
  const cv::Mat src(int(page.height()), int(page.width()), CV_8UC3,
                    const_cast<std::uint8_t*>(page.samples().data()));
  const int side = int(state.range(0));
  cv::setNumThreads(1);
  for (auto _ : state) {
    cv::Mat dst;
    cv::resize(src, dst, cv::Size(side, side), 0, 0, interpolation);
    benchmark::DoNotOptimize(dst.data);
  }
}

void BM_OpenCvResizeLinear(benchmark::State& state) {
  opencv_resize(state, cv::INTER_LINEAR);
}
BENCHMARK(BM_OpenCvResizeLinear)->Arg(1280)->Arg(640)->Unit(benchmark::kMillisecond);

// OpenCV's area-averaging reduction, the closest of its filters to a tent that widens.
void BM_OpenCvResizeArea(benchmark::State& state) {
  opencv_resize(state, cv::INTER_AREA);
}
BENCHMARK(BM_OpenCvResizeArea)->Arg(1280)->Arg(640)->Unit(benchmark::kMillisecond);

double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

void BM_ResampleCatmullRomSegmentation(benchmark::State& state) {
  const Rgb8& page = a4_page();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        tovana::resize::resample(page, 1131, 1600, tovana::resize::Filter::kCatmullRom));
  state.counters["peak_MiB"] = peak_mib();
}
BENCHMARK(BM_ResampleCatmullRomSegmentation)->Unit(benchmark::kMillisecond);

// The Pillow script as a child process: one line written asks for one resize, one line read
// back is its time in seconds.
class Pillow {
 public:
  Pillow(const Rgb8& page, std::uint32_t width, std::uint32_t height) {
    char name[] = "/tmp/tovana-resize-bench-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return;
    close(fd);
    raw_ = name;
    std::ofstream(raw_, std::ios::binary)
        .write(reinterpret_cast<const char*>(page.samples().data()),
               std::streamsize(page.samples().size()));
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0) return;
    if (pipe(from_child) != 0) return;
    const std::string w = std::to_string(page.width()), h = std::to_string(page.height());
    const std::string ow = std::to_string(width), oh = std::to_string(height);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      execl(TOVANA_PYTHON, TOVANA_PYTHON, TOVANA_PILLOW_SCRIPT, raw_.c_str(), w.c_str(), h.c_str(),
            ow.c_str(), oh.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
  }
  ~Pillow() {
    if (in_) std::fclose(in_);
    if (out_) std::fclose(out_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    if (!raw_.empty()) std::remove(raw_.c_str());
  }
  // Seconds of one resize, or a negative number when the child has failed.
  double run() {
    if (!in_ || !out_) return -1;
    std::fputs("run\n", in_);
    std::fflush(in_);
    double seconds = -1;
    if (std::fscanf(out_, "%lf", &seconds) != 1) return -1;
    return seconds;
  }

 private:
  std::string raw_;
  pid_t pid_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
};

void BM_PillowBicubicSegmentation(benchmark::State& state) {
  Pillow pillow(a4_page(), 1131, 1600);
  for (auto _ : state) {
    const double seconds = pillow.run();
    if (seconds < 0) {
      state.SkipWithError("the Pillow script failed (is python3-pil installed?)");
      break;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_PillowBicubicSegmentation)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
