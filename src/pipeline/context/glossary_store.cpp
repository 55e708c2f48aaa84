/*
 * Keeps the user's glossaries in memory behind a mutex and writes each change back to a JSON file.
 * load reads the file once and fills empty source languages with "ja". If the content is
 * unreadable, the store is marked damaged, so the first save moves the old file aside before
 * writing. put checks and normalises a glossary, gives it a clock-based id if it has none, then
 * replaces by id or appends and saves. remove erases by id and saves. An exception during a change
 * marks the store unusable. Methods ending in _locked expect mutex_ to be held.
 */
#include "pipeline/context/glossary_store.hpp"

#include "pipeline/context/unicode_text.hpp"
#include "pipeline/context/user_file.hpp"
#include "runtime/trace.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tovana::pipeline::context {

namespace fs = std::filesystem;

namespace {

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

tl::unexpected<ErrorChain> fail(std::string message) {
  return tl::make_unexpected(ErrorChain(std::move(message)));
}

// "g" and the nanoseconds since 1970 in lower-case hexadecimal; "g0" before 1970.
std::string clock_id(std::uint64_t nanos) {
  std::string digits;
  do {
    // Example: nanos 0x1a3 puts "3", then "a", then "1" at the front, giving "g1a3". The do-while
    // makes 0 give "g0".
    digits.insert(digits.begin(), "0123456789abcdef"[static_cast<unsigned>(nanos & 0xF)]);
    nanos >>= 4;
  } while (nanos != 0);
  return "g" + digits;
}

}  // namespace

GlossaryStore::GlossaryStore() : clock_([] { return std::chrono::system_clock::now(); }) {}

// The mutex is not moved; the new store starts with its own unlocked one.
GlossaryStore::GlossaryStore(GlossaryStore&& other) noexcept
    : path_(std::move(other.path_)),
      damaged_(other.damaged_),
      unusable_(other.unusable_),
      glossaries_(std::move(other.glossaries_)),
      clock_(std::move(other.clock_)) {}

GlossaryStore& GlossaryStore::operator=(GlossaryStore&& other) noexcept {
  if (this == &other) return *this;
  // scoped_lock takes both mutexes without deadlock, whichever order two stores are moved in.
  std::scoped_lock both(mutex_, other.mutex_);
  path_ = std::move(other.path_);
  damaged_ = other.damaged_;
  unusable_ = other.unusable_;
  glossaries_ = std::move(other.glossaries_);
  clock_ = std::move(other.clock_);
  return *this;
}

GlossaryStore GlossaryStore::load(fs::path path) {
  GlossaryStore store;
  const user_file::Content content = user_file::read(path);
  // A missing file leaves an empty store that is not damaged, so nothing is set aside on the first
  // save.
  if (content.exists) {
    // An existing file whose bytes could not be read goes down the same damaged path as text that
    // fails to parse.
    auto list = content.bytes ? read_glossaries(*content.bytes)
                              : Read<std::vector<Glossary>>(tl::make_unexpected(
                                    ArgumentError{"the file could not be read"}));
    if (list) {
      for (Glossary& g : *list) {
        if (g.source_lang.empty()) g.source_lang = "ja";
      }
      store.glossaries_ = std::move(*list);
    } else {
      store.damaged_ = true;
      runtime::trace::warn("the glossaries file is unreadable; it will be kept aside",
                           {{"path", path.string()}, {"error", list.error().message}});
    }
  }
  // The path is kept in every case, so later saves write back to it.
  store.path_ = std::move(path);
  return store;
}

void GlossaryStore::set_clock(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

std::vector<Glossary> GlossaryStore::all() const {
  std::lock_guard lock(mutex_);
  // Once a change has thrown, readers see no glossaries.
  if (unusable_) return {};
  return glossaries_;
}

tl::expected<Glossary, ErrorChain> GlossaryStore::put(Glossary glossary) {
  // The name is trimmed before the empty check, so a name of only spaces is refused.
  glossary.name = std::string(unicode_text::trim(glossary.name));
  if (glossary.name.empty()) return fail("a glossary needs a name");
  if (glossary.source_lang.empty()) glossary.source_lang = "ja";
  if (!one_of(kSourceLanguages, glossary.source_lang)) {
    return fail(fmt::format("Tovana doesn't read {}", glossary.source_lang));
  }
  if (!one_of(kTargetLanguages, glossary.target_lang)) {
    return fail(fmt::format("Tovana doesn't translate into {}", glossary.target_lang));
  }
  if (glossary.source_lang == glossary.target_lang) {
    return fail("a glossary is into another language than its own");
  }
  // Terms with a blank source are dropped before the count check, so a list over kMaxTerms can
  // pass if enough of its entries are blank.
  std::erase_if(glossary.terms, [](const Term& t) { return unicode_text::trim(t.source).empty(); });
  if (glossary.terms.size() > kMaxTerms) {
    return fail(fmt::format("a glossary can have at most {} terms", kMaxTerms));
  }

  std::lock_guard lock(mutex_);
  if (unusable_) return fail("the glossaries are unavailable");
  try {
    if (glossary.id.empty()) glossary.id = new_id_locked();
    auto same = std::find_if(glossaries_.begin(), glossaries_.end(),
                             [&](const Glossary& g) { return g.id == glossary.id; });
    if (same != glossaries_.end()) {
      *same = glossary;
    } else {
      glossaries_.push_back(glossary);
    }
    // The in-memory list is changed before saving; if the save returns an error, the change stays
    // in memory.
    TRY(save_locked());
    return glossary;
  } catch (...) {
    // After an exception the list may be half changed, so the store refuses all later reads and
    // writes.
    unusable_ = true;
    throw;
  }
}

tl::expected<void, ErrorChain> GlossaryStore::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (unusable_) return fail("the glossaries are unavailable");
  try {
    // An unknown id erases nothing, but the file is still rewritten.
    std::erase_if(glossaries_, [&](const Glossary& g) { return g.id == id; });
    return save_locked();
  } catch (...) {
    unusable_ = true;
    throw;
  }
}

std::string GlossaryStore::new_id_locked() const {
  const auto since = clock_().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Times before 1970 clamp to 0, giving "g0".
  std::uint64_t n = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
  // Two glossaries saved within one tick of a coarse clock, or a clock set back, would otherwise
  // share an id, and the second would silently replace the first.
  for (;;) {
    std::string id = clock_id(n);
    const bool taken = std::any_of(glossaries_.begin(), glossaries_.end(),
                                   [&](const Glossary& g) { return g.id == id; });
    if (!taken) return id;
    // A taken id moves on by one nanosecond until the id is unused. Example: if "g1a3" exists,
    // "g1a4" is tried next.
    ++n;
  }
}

tl::expected<void, ErrorChain> GlossaryStore::save_locked() {
  // A store with no path, as after default construction, keeps changes in memory only.
  if (!path_) return {};
  if (damaged_) {
    std::error_code ec;
    if (fs::exists(*path_, ec)) TRY(user_file::keep_aside(*path_));
    // damaged_ is cleared only when the move aside succeeded or no file remains, so a failed move
    // is retried on the next save.
    damaged_ = false;
  }
  return user_file::replace(*path_, file_text(glossaries_));
}

std::string GlossaryStore::file_text(const std::vector<Glossary>& glossaries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Glossary& g : glossaries)
    list.push_back(to_json(g));
  // An indent of two spaces keeps the file readable by hand; invalid UTF-8 becomes replacement
  // characters instead of throwing.
  return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tovana::pipeline::context
