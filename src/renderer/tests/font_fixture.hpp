#pragma once
// Installed fonts for tests: a private fontconfig configuration over a folder of our own, so
// results do not depend on what the machine has installed. It holds Debian's DejaVu Sans and a
// copy of the compiled-in Comic Neue (an installed font named like a set family).

#include "renderer/fonts/compiled_faces.hpp"
#include "renderer/fonts/installed_fonts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tovana::renderer::testing {

inline const std::filesystem::path kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

class PrivateFonts {
 public:
  PrivateFonts() {
    root_ = std::filesystem::temp_directory_path() /
            ("tovana-fonts-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "fonts");
    std::filesystem::copy_file(kDejaVuSans, root_ / "fonts" / "DejaVuSans.ttf");
    auto comic = compiled_face("ComicNeue-Regular.ttf")->bytes;
    std::ofstream(root_ / "fonts" / "ComicNeue-Regular.ttf", std::ios::binary)
        .write(reinterpret_cast<const char*>(comic.data()),
               static_cast<std::streamsize>(comic.size()));
    std::ofstream(root_ / "fonts.conf")
        << "<?xml version=\"1.0\"?>\n<fontconfig>\n  <dir>" << (root_ / "fonts").string()
        << "</dir>\n  <cachedir>" << (root_ / "cache").string() << "</cachedir>\n</fontconfig>\n";
  }
  ~PrivateFonts() { std::filesystem::remove_all(root_); }

  const std::filesystem::path& root() const { return root_; }
  InstalledFontsFactory factory() const {
    auto conf = root_ / "fonts.conf";
    return [conf] { return fontconfig_fonts(conf); };
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path root_;
};

}  // namespace tovana::renderer::testing
