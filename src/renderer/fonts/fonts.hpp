#pragma once
// The renderer's shared font service: the current font set, the installed families the user
// added, and the font system of the set, built once on the compute pool when first needed.
//
//   auto fonts = Fonts::with_set(set, folder);
//   co_await fonts->prepare(requests);              // before any text of a page is shaped
//   auto faces = fonts->resolve(family, weight, style, further, text, language);
//
// The set and its system cell are replaced together (replace_set builds the new system first),
// so a prepared system always belongs to the set beside it; callers that took the old pair keep
// using it until they let it go. Locks: the state lock (short, never across an await), then the
// system mutex, never the other way round.

#include "base/try.hpp"
#include "rasterizer/scene.hpp"
#include "renderer/fonts/failure.hpp"
#include "renderer/fonts/font.hpp"
#include "renderer/fonts/font_system.hpp"
#include "renderer/fonts/fontset.hpp"
#include "renderer/fonts/types.hpp"
#include "runtime/once_cell.hpp"
#include "runtime/task.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::renderer {

// A font a page's text asks for; the service only looks at whether a list of them is empty.
struct FontRequest {
  std::string family;
  std::optional<std::uint16_t> weight;
  std::optional<FontStyle> style;
};

// A family's sample drawn in black, 96 pixels high: the scene and its width in whole pixels.
struct FontPreview {
  rasterizer::vector::Scene scene;
  std::uint32_t width = 1;
};

// A font system and the mutex that every call on it holds.
struct LockedFontSystem {
  std::mutex mutex;
  std::unique_ptr<FontSystem> system;
};

class Fonts {
 public:
  using System = std::shared_ptr<LockedFontSystem>;
  // Builds the font system of a set; FontSystem::with_set by default.
  using Builder = std::function<std::unique_ptr<FontSystem>(std::shared_ptr<const FontSet>,
                                                            std::optional<std::filesystem::path>)>;

  static std::shared_ptr<Fonts> with_set(std::shared_ptr<const FontSet> set,
                                         std::optional<std::filesystem::path> folder,
                                         Builder builder = {});

  std::shared_ptr<const FontSet> set() const;
  const std::optional<std::filesystem::path>& folder() const { return folder_; }
  void set_added(std::vector<std::string> families);

  // The font system of the current set, built on the compute pool by the first caller; later and
  // concurrent callers get the same one. A build that fails leaves the cell empty.
  runtime::Task<System> ensure_system();

  // Prepares the system when the list is not empty.
  runtime::Task<void> prepare(std::vector<FontRequest> requests);

  // True before the system exists; afterwards, whether the family is in the set or installed
  // (adopting it then).
  bool has_family(std::string_view name);

  // The faces for a text: the family (when not blank), the further families, then the set's
  // fallback chain for the language. Fails with "font system was not prepared before shaping"
  // when no system has been prepared.
  expected<std::vector<Font>, Failure> resolve(std::optional<std::string_view> family,
                                               std::optional<std::uint16_t> weight,
                                               std::optional<FontStyle> style,
                                               const std::vector<std::string>& further,
                                               std::string_view text,
                                               std::optional<std::string_view> language);

  // Registers a downloaded file whose size and digest the caller has checked and which it has
  // stored in the font folder.
  runtime::Task<expected<void, Failure>> register_file(std::string file,
                                                       std::vector<std::uint8_t> bytes);

  runtime::Task<std::vector<InstalledFamily>> installed();

  // The file names of the set's faces that the font system has loaded (compiled in, found in the
  // font folder at the set's size and readable, or registered since).
  runtime::Task<std::set<std::string, std::less<>>> loaded_files();

  // The font list: the set's families, then the added installed ones.
  runtime::Task<std::vector<types::FontFamily>> families();

  // The family's sample (its white space collapsed; the family name when it is blank) laid out
  // without limits and scaled to 96 pixels high (previews.cpp). A family that does not render the
  // sample previews in "Arial" and the fallback chain instead. Fails with "no font found for
  // family {}" (the name in double quotes) for an unknown family. The service must outlive the
  // call.
  runtime::Task<expected<FontPreview, Failure>> preview(std::string family, std::string text);

  // Builds the system of `set` and then swaps set and system in at once.
  runtime::Task<void> replace_set(std::shared_ptr<const FontSet> set);

  Fonts(std::shared_ptr<const FontSet> set, std::optional<std::filesystem::path> folder,
        Builder builder);

 private:
  using Cell = runtime::OnceCell<System>;
  struct State {
    std::shared_ptr<const FontSet> set;
    std::shared_ptr<Cell> system;
    std::vector<std::string> added;
  };
  State snapshot() const;
  runtime::Task<System> build(std::shared_ptr<const FontSet> set);

  const std::optional<std::filesystem::path> folder_;
  const Builder builder_;
  mutable std::shared_mutex state_mutex_;
  State state_;
};

}  // namespace tovana::renderer
