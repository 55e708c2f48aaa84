/*
 * Gives a test a fresh folder made by mkdtemp under the system's temporary folder, which the
 * destructor deletes with everything in it, plus helpers that read and write whole files as bytes
 * and list names beginning with ".tmp".
 */
#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it at the end.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tovana::storage::testing {

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X's in place, so the string's own buffer is passed.
    std::string pattern = (std::filesystem::temp_directory_path() / "tovana-storage-XXXXXX");
    path_ = ::mkdtemp(pattern.data());
  }
  // Copies are deleted so that only one object removes the folder.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    // The owner's rights on the folder are added back first so it can still be emptied if a test
    // took them away; both calls report through ec, so the destructor never throws.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads to the end of the stream; a file that cannot be opened gives an empty vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Names in `folder` that begin with ".tmp".
inline std::vector<std::string> temp_files(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(".tmp", 0) == 0) names.push_back(name);
  }
  return names;
}

}  // namespace tovana::storage::testing
