/*
 * Implements the process-wide context and the free functions that stage work calls through it. A
 * context is configured by value through the with_* methods, then shared by pointer through
 * install, and Override can shadow it. Settings changes follow one path: each setter updates its
 * part under that part's lock, then save_settings gathers all parts one lock at a time, renders
 * the JSON and writes it on the blocking pool. The free functions look up the installed context
 * themselves and, when there is none, either fail with kNotInstalled or do nothing.
 */
#include "pipeline/context/tovana_context.hpp"

#include "pipeline/context/tier.hpp"
#include "pipeline/context/user_file.hpp"
#include "renderer/fonts/fontset.hpp"
#include "runtime/runtime.hpp"
#include "runtime/trace.hpp"

#include <fmt/format.h>

#include "base/try.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace tovana::pipeline {

std::string_view reason_name(Reason reason) {
  switch (reason) {
    case Reason::no_text:
      return "no_text";
    case Reason::no_area:
      return "no_area";
    case Reason::block_refunded:
      return "block_refunded";
    case Reason::block_used:
      return "block_used";
  }
  // Reached only for a value outside the enumerators, which then reads as no_text.
  return "no_text";
}

}  // namespace tovana::pipeline

namespace tovana::pipeline::stages::service {

namespace fs = std::filesystem;

namespace {

// The installed context; filled at most once.
std::mutex installed_lock;
std::shared_ptr<TovanaContext> installed_context;
// Set and restored only by Override, and looked at before installed_context.
std::shared_ptr<TovanaContext> override_context;

// Returns a copy, so the caller keeps no reference into a map guarded by maps_.
template <class Map>
std::optional<typename Map::mapped_type> copy_of(const Map& map, const scene::EntityId& page) {
  auto it = map.find(page);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

template <class Map>
std::optional<typename Map::mapped_type> take(Map& map, const scene::EntityId& page) {
  auto it = map.find(page);
  if (it == map.end()) return std::nullopt;
  auto value = std::move(it->second);
  map.erase(it);
  return value;
}

// What a save writes: the file's path and text, and whether an unusable file must first be
// kept aside. Not an aggregate: it goes to the blocking pool.
struct SettingsWrite {
  SettingsWrite(fs::path path, std::string text) : path(std::move(path)), text(std::move(text)) {}
  fs::path path;
  std::string text;
};

}  // namespace

TovanaContext::TovanaContext(cloud::Client client, fs::path detector_path)
    : client_(std::move(client)), detector_path_(std::move(detector_path)) {}

TovanaContext::TovanaContext(TovanaContext&& other) noexcept
    : client_(std::move(other.client_)),
      settings_(std::move(other.settings_)),
      detector_path_(std::move(other.detector_path_)),
      loaded_detector_(std::move(other.loaded_detector_)),
      page_ids_(std::move(other.page_ids_)),
      page_hashes_(std::move(other.page_hashes_)),
      over_marks_(std::move(other.over_marks_)),
      agreements_(std::move(other.agreements_)),
      cached_models_(std::move(other.cached_models_)),
      pending_notes_(std::move(other.pending_notes_)),
      settings_path_(std::move(other.settings_path_)),
      settings_damaged_(other.settings_damaged_),
      fonts_(std::move(other.fonts_)),
      glossary_store_(std::move(other.glossary_store_)) {}

TovanaContext::~TovanaContext() = default;

TovanaContext TovanaContext::with_glossaries_file(fs::path path) && {
  // Replaces any store set before, dropping its in-memory glossaries.
  glossary_store_ = context::GlossaryStore::load(std::move(path));
  return std::move(*this);
}

TovanaContext TovanaContext::with_settings_file(fs::path path) && {
  SavedSettings saved;
  const user_file::Content content = user_file::read(path);
  // A missing file is not damage: the defaults apply and the first save creates it.
  if (content.exists) {
    auto read =
        content.bytes
            ? read_saved_settings(*content.bytes)
            : Read<SavedSettings>(tl::make_unexpected(ArgumentError{"the file could not be read"}));
    if (read) {
      saved = std::move(*read);
    } else {
      // Only the flag is set here; the file itself is kept aside by the first save_settings.
      settings_damaged_ = true;
      runtime::trace::warn("the reader's settings file is unreadable; it will be kept aside",
                           {{"path", path.string()}, {"error", read.error().message}});
    }
  }
  // Also runs for a damaged file, which therefore gives all the defaults rather than part of its
  // values.
  settings_.keep_sound_effects = saved.keep_sound_effects;
  settings_.default_model = std::move(saved.default_model);
  fonts_ = std::move(saved.fonts);
  // Clamped before narrowing to unsigned: a stored 5000000 becomes 1048576, and a value past 32
  // bits cannot wrap to a small one.
  client_.set_concurrency(
      static_cast<unsigned>(std::min<std::uint64_t>(saved.concurrency, 1u << 20)));
  // From here on save_settings writes to this path.
  settings_path_ = std::move(path);
  return std::move(*this);
}

tl::expected<void, ErrorChain> TovanaContext::install(std::shared_ptr<TovanaContext> context) {
  std::lock_guard lock(installed_lock);
  // The first context stays installed; the second one is not stored.
  if (installed_context) return tl::make_unexpected(ErrorChain(std::string(kAlreadyInstalled)));
  installed_context = std::move(context);
  return {};
}

std::shared_ptr<TovanaContext> TovanaContext::installed() {
  std::lock_guard lock(installed_lock);
  // An override in force wins even when a context is installed.
  return override_context ? override_context : installed_context;
}

TovanaContext::Override::Override(std::shared_ptr<TovanaContext> context) {
  std::lock_guard lock(installed_lock);
  // Keeps the override it displaces so the destructor can put it back.
  previous_ = std::exchange(override_context, std::move(context));
}

TovanaContext::Override::~Override() {
  std::lock_guard lock(installed_lock);
  override_context = std::move(previous_);
}

tl::expected<std::shared_ptr<const detector::Detector>, ErrorChain> TovanaContext::detector() {
  {
    std::lock_guard lock(detector_lock_);
    // The lock is dropped before loading, so other callers are not held up during the slow load.
    if (loaded_detector_) return loaded_detector_;
  }
  auto loaded = detector::Detector::load(detector_path_);
  if (!loaded) {
    return tl::make_unexpected(
        ErrorChain(loaded.error().text())
            .context(fmt::format("failed to load the detector at {}", detector_path_.string())));
  }
  auto shared = std::make_shared<const detector::Detector>(std::move(*loaded));
  std::lock_guard lock(detector_lock_);
  // When another call stored its detector meanwhile, this call's one is dropped and the stored one
  // returned.
  if (!loaded_detector_) loaded_detector_ = std::move(shared);
  return loaded_detector_;
}

tl::expected<std::vector<std::array<float, 4>>, ErrorChain> TovanaContext::detect_text(
    const resize::AnyImage& image) {
  const std::shared_ptr<const detector::Detector> found = TRY(detector());
  auto detections = found->detect(image);
  if (!detections) return tl::make_unexpected(ErrorChain(detections.error().text()));
  std::vector<std::array<float, 4>> boxes;
  // Keeps only text detections, in the detector's order.
  for (const detector::Detection& d : *detections)
    if (d.kind == detector::DetectionKind::kText) boxes.push_back(d.box);
  return boxes;
}

tl::expected<std::shared_ptr<TovanaContext>, ErrorChain> TovanaContext::get() {
  auto context = installed();
  // Fails with kNotInstalled when there is neither an override nor an installed context.
  if (!context) return tl::make_unexpected(ErrorChain(std::string(kNotInstalled)));
  return context;
}

runtime::Task<cloud::Client> TovanaContext::client() {
  auto guard = co_await client_lock_.read();
  // Returned as a copy, so callers can use it after the read lock is released.
  co_return client_;
}

runtime::Task<void> TovanaContext::set_client(cloud::Client client) {
  auto guard = co_await client_lock_.write();
  client_ = std::move(client);
}

runtime::Task<tl::expected<cloud::DeviceCode, cloud::ApiError>>
TovanaContext::start_device_login() {
  auto guard = co_await client_lock_.read();
  auto answer = co_await client_.start_device_login();
  co_return answer;
}

runtime::Task<tl::expected<cloud::device_login::Poll, cloud::ApiError>>
TovanaContext::poll_device_login(std::string device_code) {
  auto guard = co_await client_lock_.read();
  auto answer = co_await client_.poll_device_login(std::move(device_code));
  co_return answer;
}

runtime::Task<std::optional<tl::expected<cloud::Me, cloud::ApiError>>> TovanaContext::me() {
  auto guard = co_await client_lock_.read();
  if (!client_.signed_in()) co_return std::nullopt;
  auto answer = co_await client_.me();
  co_return answer;
}

runtime::Task<tl::expected<void, cloud::Error>> TovanaContext::save_token(
    cloud::SecretString token) {
  auto guard = co_await client_lock_.write();
  co_return client_.save_token(token.view());
}

runtime::Task<tl::expected<void, cloud::Error>> TovanaContext::clear_token() {
  auto guard = co_await client_lock_.write();
  co_return client_.clear_token();
}

runtime::Task<std::optional<cloud::Models>> TovanaContext::cached_models() {
  auto guard = co_await models_lock_.read();
  co_return cached_models_;
}

runtime::Task<tl::expected<cloud::Models, cloud::ApiError>> TovanaContext::models(bool refresh) {
  if (!refresh) {
    std::optional<cloud::Models> cached = co_await cached_models();
    // A cache hit returns without touching the client lock.
    if (cached) co_return std::move(*cached);
  }
  // Holds the answer outside the block so the client's read lock is released before the models
  // write lock is taken, keeping to one lock at a time.
  std::optional<tl::expected<cloud::Models, cloud::ApiError>> fetched;
  {
    // A change of sign-in waits until the answer is read.
    auto guard = co_await client_lock_.read();
    auto answer = co_await client_.models();
    fetched = std::move(answer);
  }
  // A failed fetch returns here, leaving the cache as it was.
  if (!*fetched) co_return std::move(*fetched);
  auto guard = co_await models_lock_.write();
  // The cache takes a copy; the fetched list itself is returned.
  cached_models_ = **fetched;
  co_return std::move(*fetched);
}

runtime::Task<tl::expected<std::string, cloud::ApiError>> TovanaContext::translation_model(
    scene::Snapshot snapshot, std::optional<std::string> requested) {
  // An explicit request wins without reading the project or the settings.
  if (requested) co_return std::move(*requested);
  if (auto project = tier::project_model(snapshot)) co_return std::move(*project);
  std::optional<std::string> user;
  {
    auto guard = co_await settings_lock_.read();
    // Copied under the lock so that the lock is not held across the later models() await.
    user = settings_.default_model;
  }
  if (user) co_return std::move(*user);
  auto models = co_await this->models(false);
  if (!models) co_return tl::make_unexpected(std::move(models.error()));
  // Only this last step can fail, and only when no list is cached and the fetch fails.
  co_return std::move(models->default_model);
}

runtime::Task<TovanaSettings> TovanaContext::settings() {
  auto guard = co_await settings_lock_.read();
  co_return settings_;
}

FontSettings TovanaContext::font_settings() const {
  std::shared_lock lock(fonts_lock_);
  // A copy under the shared lock; a concurrent set_font_settings waits until it is taken.
  return fonts_;
}

runtime::Task<tl::expected<void, ErrorChain>> TovanaContext::save_settings() {
  // Without a settings file this succeeds without writing, so changes live in memory only.
  if (!settings_path_) co_return tl::expected<void, ErrorChain>();
  SavedSettings saved;
  {
    auto guard = co_await settings_lock_.read();
    saved.keep_sound_effects = settings_.keep_sound_effects;
    saved.default_model = settings_.default_model;
  }
  {
    auto guard = co_await client_lock_.read();
    saved.concurrency = client_.concurrency_setting();
  }
  saved.fonts = font_settings();
  SettingsWrite write(*settings_path_, write_saved_settings(saved));
  // Captures the write by value, so the job owns its path and text on the blocking pool; it still
  // reaches through this for the flag and its lock.
  auto job = [this, write]() -> tl::expected<void, ErrorChain> {
    {
      std::lock_guard lock(save_lock_);
      // Under save_lock_, only one of several concurrent saves keeps the damaged file aside.
      if (settings_damaged_) {
        std::error_code ec;
        // If keep_aside fails, the job returns its error with the flag still set, so the next save
        // tries again; a file that is gone meanwhile needs nothing kept.
        if (fs::exists(write.path, ec)) TRY(user_file::keep_aside(write.path));
        settings_damaged_ = false;
      }
    }
    // Written outside save_lock_, after any keep-aside has finished.
    return user_file::replace(write.path, write.text);
  };
  co_return co_await runtime::blocking(job);
}

runtime::Task<tl::expected<void, ErrorChain>> TovanaContext::set_keep_sound_effects(bool keep) {
  {
    auto guard = co_await settings_lock_.write();
    // Released before saving, since save_settings takes the read side of this same lock.
    settings_.keep_sound_effects = keep;
  }
  co_return co_await save_settings();
}

runtime::Task<tl::expected<void, ErrorChain>> TovanaContext::set_default_model(
    std::optional<std::string> model) {
  {
    auto guard = co_await settings_lock_.write();
    settings_.default_model = std::move(model);
  }
  co_return co_await save_settings();
}

runtime::Task<tl::expected<void, ErrorChain>> TovanaContext::set_concurrency(unsigned concurrency) {
  {
    auto guard = co_await client_lock_.read();
    // The new limit applies to the client at once; saving only records it.
    client_.set_concurrency(concurrency);
  }
  co_return co_await save_settings();
}

runtime::Task<tl::expected<void, ErrorChain>> TovanaContext::set_font_settings(FontSettings fonts) {
  {
    std::unique_lock lock(fonts_lock_);
    // Released before save_settings, which reads the fonts back through font_settings under the
    // shared lock.
    fonts_ = std::move(fonts);
  }
  co_return co_await save_settings();
}

void TovanaContext::remember_page_id(const scene::EntityId& page, std::string id) {
  std::lock_guard lock(maps_);
  // insert_or_assign replaces an earlier id for the page.
  page_ids_.insert_or_assign(page, std::move(id));
}
std::optional<std::string> TovanaContext::page_id(const scene::EntityId& page) const {
  std::lock_guard lock(maps_);
  return copy_of(page_ids_, page);
}
void TovanaContext::forget_page_id(const scene::EntityId& page) {
  std::lock_guard lock(maps_);
  page_ids_.erase(page);
}
void TovanaContext::remember_page_hash(const scene::EntityId& page, std::string hash) {
  std::lock_guard lock(maps_);
  page_hashes_.insert_or_assign(page, std::move(hash));
}
std::optional<std::string> TovanaContext::page_hash(const scene::EntityId& page) const {
  std::lock_guard lock(maps_);
  return copy_of(page_hashes_, page);
}
void TovanaContext::mark_over(const scene::EntityId& page, double price) {
  std::lock_guard lock(maps_);
  // A later mark replaces the price of an earlier one not yet taken.
  over_marks_.insert_or_assign(page, price);
}
std::optional<double> TovanaContext::take_over(const scene::EntityId& page) {
  std::lock_guard lock(maps_);
  return take(over_marks_, page);
}
void TovanaContext::agree_for_next_call(const scene::EntityId& page, std::uint32_t amount) {
  std::lock_guard lock(maps_);
  agreements_.insert_or_assign(page, amount);
}
std::optional<std::uint32_t> TovanaContext::agreed(const scene::EntityId& page) const {
  std::lock_guard lock(maps_);
  // agreed only looks; take_agreed consumes the agreement.
  return copy_of(agreements_, page);
}
std::optional<std::uint32_t> TovanaContext::take_agreed(const scene::EntityId& page) {
  std::lock_guard lock(maps_);
  return take(agreements_, page);
}

void TovanaContext::note(Note note) {
  std::lock_guard lock(notes_lock_);
  // Equality covers page, line, reason and detail, so the same reason with a different detail is a
  // new note.
  if (std::find(pending_notes_.begin(), pending_notes_.end(), note) != pending_notes_.end()) return;
  // Logged only for a note that is recorded; repeats are silent.
  runtime::trace::info("left as it was",
                       {{"page", note.page.to_string()},
                        {"line", note.line ? note.line->to_string() : std::string("none")},
                        {"reason", reason_name(note.reason)}});
  pending_notes_.push_back(std::move(note));
}

std::vector<Note> TovanaContext::take_notes() {
  std::lock_guard lock(notes_lock_);
  // Leaves an empty list, so each note is handed out once.
  return std::exchange(pending_notes_, {});
}

std::vector<context::Glossary> TovanaContext::glossaries() const {
  return glossary_store_.all();
}
tl::expected<context::Glossary, ErrorChain> TovanaContext::put_glossary(
    context::Glossary glossary) {
  return glossary_store_.put(std::move(glossary));
}
tl::expected<void, ErrorChain> TovanaContext::delete_glossary(std::string_view id) {
  return glossary_store_.remove(id);
}

std::vector<std::vector<std::string>> TovanaContext::earlier_pages() const {
  return {};
}

std::string lettering_font(std::string_view language) {
  if (auto context = TovanaContext::installed()) {
    const FontSettings fonts = context->font_settings();
    // Exact key lookup: a choice stored for "zh-Hans" does not apply to "zh".
    auto it = fonts.defaults.find(std::string(language));
    if (it != fonts.defaults.end()) return it->second;
  }
  // Used without a context and for languages the user chose no font for.
  return renderer::font_for(language);
}

runtime::Task<tl::expected<bool, ErrorChain>> keep_sound_effects() {
  auto context = TovanaContext::get();
  // Fails with kNotInstalled when there is no context.
  if (!context) co_return tl::make_unexpected(std::move(context.error()));
  TovanaSettings settings = co_await (*context)->settings();
  co_return settings.keep_sound_effects;
}

tl::expected<void, ErrorChain> agree_for_next_call(const scene::EntityId& page,
                                                   std::uint32_t amount) {
  auto context = TRY(TovanaContext::get());
  context->agree_for_next_call(page, amount);
  return {};
}

void cancel_agreement(const scene::EntityId& page) {
  // The taken amount is discarded; a page with no agreement is no error.
  if (auto context = TovanaContext::installed()) (void)context->take_agreed(page);
}

void note_why(const scene::EntityId& page, std::optional<scene::EntityId> line, Reason reason,
              std::optional<std::string> detail) {
  auto context = TovanaContext::installed();
  // Without a context the note is dropped silently.
  if (!context) return;
  Note note{page, std::move(line), reason, std::move(detail)};
  context->note(std::move(note));
}

}  // namespace tovana::pipeline::stages::service

namespace tovana::pipeline::context {

runtime::Task<TermMap> project_glossary(scene::Snapshot snapshot, std::string target_lang) {
  auto installed = stages::service::TovanaContext::installed();
  if (!installed) co_return TermMap();
  stages::service::TovanaSettings settings = co_await installed->settings();
  // The settings' terms go in first, so they keep their targets against the project's.
  TermMap terms = std::move(settings.terms);
  const Story story = project_story(snapshot);
  const std::vector<Glossary> glossaries = installed->glossaries();
  for (auto& [source, target] : glossary_map(snapshot, story, glossaries, target_lang)) {
    // Checked before each insert, so settings terms already at kMaxTerms leave no room for any
    // project term.
    if (terms.size() >= kMaxTerms) break;
    // emplace leaves an existing key alone, so a source already among the settings' terms keeps
    // the settings' target.
    terms.emplace(source, std::move(target));
  }
  co_return terms;
}

}  // namespace tovana::pipeline::context
