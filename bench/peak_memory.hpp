#pragma once
// The process's resident memory for benchmarks that measure a peak: the high-water mark is reset
// before the work and read after it. Linux only; a benchmark skips itself where the reset fails.

#include <fstream>
#include <string>

namespace tovana::bench {

inline constexpr double kMiB = 1024.0 * 1024.0;

// A line of /proc/self/status in bytes, such as VmHWM or VmRSS; 0 when it cannot be read.
inline double status_bytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) * 1024.0;
  }
  return 0;
}

// Sets the high-water mark (VmHWM) to the resident size now.
inline bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

}  // namespace tovana::bench
