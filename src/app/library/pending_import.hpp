#pragma once
// The volume chosen for import, until a project is made of it: the encoded page images, behind a
// lock of their own. It starts empty.

#include <cstdint>
#include <mutex>
#include <vector>

namespace tovana::app {

using EncodedPage = std::vector<std::uint8_t>;

class PendingImport {
 public:
  PendingImport() = default;
  PendingImport(const PendingImport&) = delete;
  PendingImport& operator=(const PendingImport&) = delete;

  std::vector<EncodedPage> pages_snapshot() const {
    std::lock_guard lock(pages_mutex_);
    return pages_;
  }
  void clear_pages() {
    std::lock_guard lock(pages_mutex_);
    pages_.clear();
  }

 private:
  mutable std::mutex pages_mutex_;
  std::vector<EncodedPage> pages_;
};

}  // namespace tovana::app
