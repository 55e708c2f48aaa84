/*
 * Implements the shared font service. A State of the set, the once-cell that holds the set's font
 * system, and the added installed family names sits behind a shared mutex; every method copies it
 * out under a short lock, so no await ever holds that lock. ensure_system fills the cell on first
 * need by running the builder on the compute pool. resolve, has_family and the task methods take
 * the LockedFontSystem's own mutex around each FontSystem call. families merges the set's families
 * with the added installed ones, and replace_set builds the new system before it swaps set and
 * cell together.
 */
#include "renderer/fonts/fonts.hpp"

#include "renderer/fonts/script.hpp"
#include "runtime/thread_pool.hpp"

#include <algorithm>
#include <tuple>

namespace tovana::renderer {
namespace {

// True for an empty view and for text made only of spaces and the '\t' to '\r' controls (tab,
// newline, vertical tab, form feed, carriage return); resolve uses it to drop a blank family name.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

FontStyle face_style(SetStyle s) {
  return s == SetStyle::kItalic ? FontStyle::kItalic : FontStyle::kNormal;
}

// Cuts at the last dot only, so "a.b.ttf" gives "a.b", and a name without a dot comes back whole.
std::string without_extension(const std::string& file) {
  auto dot = file.rfind('.');
  return dot == std::string::npos ? file : file.substr(0, dot);
}

// Sorts by style (in FontStyle's enum order), then weight, then name; the sort is stable, so
// entries that compare equal keep the set's order.
void sort_faces(std::vector<types::FontFace>& faces) {
  std::stable_sort(
      faces.begin(), faces.end(), [](const types::FontFace& a, const types::FontFace& b) {
        return std::tie(a.style, a.weight, a.name) < std::tie(b.style, b.weight, b.name);
      });
}

}  // namespace

// An empty builder falls back to FontSystem::with_set with its default installed-fonts factory.
// The cell starts empty, so no system exists until ensure_system or replace_set fills it.
Fonts::Fonts(std::shared_ptr<const FontSet> set, std::optional<std::filesystem::path> folder,
             Builder builder)
    : folder_(std::move(folder)),
      builder_(builder ? std::move(builder) : Builder([](auto s, auto f) {
        return FontSystem::with_set(std::move(s), std::move(f));
      })) {
  state_.set = std::move(set);
  state_.system = std::make_shared<Cell>();
}

std::shared_ptr<Fonts> Fonts::with_set(std::shared_ptr<const FontSet> set,
                                       std::optional<std::filesystem::path> folder,
                                       Builder builder) {
  return std::make_shared<Fonts>(std::move(set), std::move(folder), std::move(builder));
}

Fonts::State Fonts::snapshot() const {
  std::shared_lock lock(state_mutex_);
  return state_;
}

std::shared_ptr<const FontSet> Fonts::set() const {
  std::shared_lock lock(state_mutex_);
  return state_.set;
}

void Fonts::set_added(std::vector<std::string> families) {
  std::unique_lock lock(state_mutex_);
  state_.added = std::move(families);
}

runtime::Task<Fonts::System> Fonts::build(std::shared_ptr<const FontSet> set) {
  // Everything is captured by value, so the job reads no member of this object after it is queued
  // and can run on a pool thread while the state changes.
  auto job = [builder = builder_, set = std::move(set), folder = folder_]() {
    auto locked = std::make_shared<LockedFontSystem>();
    locked->system = builder(set, folder);
    return locked;
  };
  System system = co_await runtime::compute(job);
  co_return system;
}

runtime::Task<Fonts::System> Fonts::ensure_system() {
  // The snapshot pins the set and cell of this moment. If replace_set swaps them meanwhile, this
  // call still builds and returns the system of the set it saw.
  State state = snapshot();
  if (const System* ready = state.system->get()) co_return *ready;
  // The cell lets one caller build; the others wait for it. A build that throws leaves the cell
  // empty, so the next caller builds again.
  auto make = [&]() { return build(state.set); };
  System system = co_await state.system->get_or_init(make);
  co_return system;
}

runtime::Task<void> Fonts::prepare(std::vector<FontRequest> requests) {
  // Only emptiness matters: the families in the requests are never read, and an empty list leaves
  // the system unbuilt.
  if (requests.empty()) co_return;
  co_await ensure_system();
}

bool Fonts::has_family(std::string_view name) {
  std::shared_lock lock(state_mutex_);
  const System* ready = state_.system->get();
  // Before any system is built, every name counts as present.
  if (ready == nullptr) return true;
  // The system mutex is taken while the state lock is still held, which keeps the
  // state-then-system order.
  std::lock_guard system_lock((*ready)->mutex);
  // A family of the set needs no adoption. Only other names reach use_installed, which may adopt
  // an installed family as a side effect.
  if (state_.set->family(name) != nullptr) return true;
  return (*ready)->system->use_installed(name);
}

expected<std::vector<Font>, Failure> Fonts::resolve(std::optional<std::string_view> family,
                                                    std::optional<std::uint16_t> weight,
                                                    std::optional<FontStyle> style,
                                                    const std::vector<std::string>& further,
                                                    std::string_view text,
                                                    std::optional<std::string_view> language) {
  std::vector<std::string> requested;
  if (family && !blank(*family)) requested.emplace_back(*family);
  // The order is family first, then the further names in their own order, skipping any name that
  // repeats a kept one when ASCII case is ignored. For example, family "A" with further
  // {"a","B","b"} gives {"A","B"}.
  for (const auto& name : further) {
    if (std::none_of(requested.begin(), requested.end(),
                     [&](const std::string& n) { return ascii_iequal(n, name); }))
      requested.push_back(name);
  }
  FontAttributes attributes;
  attributes.weight = weight.value_or(400);
  attributes.style = style.value_or(FontStyle::kNormal);
  // Unlike the task methods, this does not build the system. prepare must already have filled the
  // cell of the current snapshot, or the failure below is returned.
  State state = snapshot();
  const System* ready = state.system->get();
  if (ready == nullptr)
    return make_unexpected(Failure("font system was not prepared before shaping"));
  // The chain and the scripts are worked out outside the system mutex, which is held only around
  // the resolution call.
  auto chain = state.set->fallback_chain(language);
  auto scripts = script::collection_scripts(text);
  std::lock_guard lock((*ready)->mutex);
  return (*ready)->system->resolve_with_fallback_families(requested, chain, attributes, scripts,
                                                          language);
}

runtime::Task<expected<void, Failure>> Fonts::register_file(std::string file,
                                                            std::vector<std::uint8_t> bytes) {
  System system = co_await ensure_system();
  // The bytes move into the job and on into register_file. The System pointer is copied, so the
  // LockedFontSystem stays alive until the job ends.
  auto job = [system, file = std::move(file), bytes = std::move(bytes)]() mutable {
    std::lock_guard lock(system->mutex);
    return system->system->register_file(file, std::move(bytes));
  };
  expected<void, Failure> result = co_await runtime::compute(job);
  co_return result;
}

runtime::Task<std::vector<InstalledFamily>> Fonts::installed() {
  System system = co_await ensure_system();
  auto job = [system]() {
    std::lock_guard lock(system->mutex);
    return system->system->installed_families();
  };
  std::vector<InstalledFamily> list = co_await runtime::compute(job);
  co_return list;
}

runtime::Task<std::set<std::string, std::less<>>> Fonts::loaded_files() {
  System system = co_await ensure_system();
  // The mutex is held while co_return copies the registered set into the task's result.
  std::lock_guard lock(system->mutex);
  co_return system->system->registered_files();
}

runtime::Task<std::vector<types::FontFamily>> Fonts::families() {
  // Awaiting loaded_files builds the system when it is missing.
  std::set<std::string, std::less<>> registered = co_await loaded_files();
  State state = snapshot();
  std::vector<types::FontFamily> out;
  for (const auto& family : state.set->families) {
    types::FontFamily entry;
    entry.name = family.family;
    entry.metadata.languages = family.languages;
    entry.metadata.category = std::string(role_name(family.role));
    bool all_bundled = std::all_of(family.faces.begin(), family.faces.end(),
                                   [](const SetFace& f) { return f.bundled; });
    bool all_present = std::all_of(family.faces.begin(), family.faces.end(),
                                   [&](const SetFace& f) { return registered.contains(f.file); });
    // Bundled wins when every face is bundled. Otherwise Downloaded applies when every file is
    // registered, and Available in any other case. A family with no faces counts as bundled,
    // because all_of is true on an empty range.
    entry.sources.push_back(all_bundled   ? types::FontSource::kBundled
                            : all_present ? types::FontSource::kDownloaded
                                          : types::FontSource::kAvailable);
    for (const auto& face : family.faces)
      entry.faces.push_back(
          {without_extension(face.file), face.weight, face.weight_range, face_style(face.style)});
    sort_faces(entry.faces);
    entry.role = std::string(role_name(family.role));
    // Sums the sizes of the faces that are neither bundled nor registered.
    entry.download_bytes = family.download_bytes(registered);
    out.push_back(std::move(entry));
  }
  // The installed list is only fetched when the user added families. Added names that are not
  // installed are skipped, and an entry takes the installed family's own spelling; its faces carry
  // no file name and no weight range.
  if (!state.added.empty()) {
    auto installed_list = co_await installed();
    for (const auto& name : state.added) {
      auto it = std::find_if(installed_list.begin(), installed_list.end(),
                             [&](const InstalledFamily& f) { return ascii_iequal(f.name, name); });
      if (it == installed_list.end()) continue;
      types::FontFamily entry;
      entry.name = it->name;
      entry.metadata.languages = it->languages;
      entry.sources.push_back(types::FontSource::kComputer);
      for (const auto& face : it->faces)
        entry.faces.push_back({std::string(), face.weight, std::nullopt, face.style});
      out.push_back(std::move(entry));
    }
  }
  co_return out;
}

runtime::Task<void> Fonts::replace_set(std::shared_ptr<const FontSet> set) {
  // The new system is built before the state lock is taken, so readers keep the old pair during
  // the build. Set and cell are then swapped under one exclusive lock, never one without the
  // other.
  System system = co_await build(set);
  auto cell = std::make_shared<Cell>();
  // The cell is filled before it is published, so any caller that sees it finds a system already
  // in it.
  cell->try_set(system);
  std::unique_lock lock(state_mutex_);
  state_.set = std::move(set);
  state_.system = std::move(cell);
}

}  // namespace tovana::renderer
