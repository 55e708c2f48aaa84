#pragma once
// The user's glossaries: all of them in memory behind one lock, mirrored whole in
// `glossaries.json` (a two-space indented array) after every change. The in-memory list is the
// truth; the file is read once, when the store is loaded.
//
// A file that exists but cannot be understood is never overwritten: the first save keeps it
// aside (see user_file::keep_aside) before writing the list, so a damaged file can be recovered
// by hand.

#include "pipeline/context/context.hpp"
#include "pipeline/run/error.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::pipeline::context {

inline constexpr std::array<std::string_view, 5> kSourceLanguages = {"ja", "ko", "en", "zh-Hans",
                                                                     "zh-Hant"};
inline constexpr std::array<std::string_view, 11> kTargetLanguages = {
    "en", "ko", "fr", "it", "de", "id", "ja", "pt-BR", "es-419", "zh-Hans", "zh-Hant"};

class GlossaryStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // In memory only: changes are kept until the process ends.
  GlossaryStore();
  // The list in the file, or an empty list when it is missing or unreadable. Never fails.
  static GlossaryStore load(std::filesystem::path path);

  GlossaryStore(GlossaryStore&& other) noexcept;
  GlossaryStore& operator=(GlossaryStore&& other) noexcept;

  // A copy of the list; empty once the store is unusable.
  std::vector<Glossary> all() const;
  // Checks and normalises the glossary, gives it an id when it has none, adds it or replaces the
  // one with its id, and saves. On a failed save the change stays in memory.
  tl::expected<Glossary, ErrorChain> put(Glossary glossary);
  // Removes every glossary with exactly this id (none is no error) and saves.
  tl::expected<void, ErrorChain> remove(std::string_view id);

  // For tests: the time new ids are made from.
  void set_clock(Clock clock);

  // The file's text for a list.
  static std::string file_text(const std::vector<Glossary>& glossaries);

 private:
  tl::expected<void, ErrorChain> save_locked();
  std::string new_id_locked() const;

  std::optional<std::filesystem::path> path_;
  // The file at the path could not be read or parsed: keep it aside before the first write.
  bool damaged_ = false;
  mutable std::mutex mutex_;
  bool unusable_ = false;
  std::vector<Glossary> glossaries_;
  Clock clock_;
};

}  // namespace tovana::pipeline::context
