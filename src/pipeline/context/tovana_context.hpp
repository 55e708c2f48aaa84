#pragma once
// TovanaContext: the one process-wide context of the stage work. It owns the cloud client, the
// reader and font settings (mirrored in settings.json), the glossary store, the service's model
// list once fetched, and the small per-page memories that carry facts from one service call to
// the next (the service's page id, the image hash it was registered under, the price of a page
// found over its allowance, the amount agreed for a page's next charged call).
//
// Start-up builds it, configures it with the per-user files, and installs it once; from then on
// stage work and commands reach it through installed() or get(), never by argument:
//
//   auto context = TovanaContext(std::move(client), detector_path);
//   context = std::move(context).with_glossaries_file(glossaries).with_settings_file(settings);
//   TRY(TovanaContext::install(std::make_shared<TovanaContext>(std::move(context))));
//   ...
//   auto context = TRY(TovanaContext::get());  // "Tovana is not set up (no context installed)"
//
// The client, the settings and the model list sit behind asynchronous read-write locks; the maps
// and the notes each have a plain mutex held for one operation only. No operation holds two of
// these locks at once.

#include "cloud/client.hpp"
#include "detector/detector.hpp"
#include "pipeline/context/context.hpp"
#include "pipeline/context/context_text.hpp"
#include "pipeline/context/glossary_store.hpp"
#include "pipeline/context/reader_settings.hpp"
#include "pipeline/run/error.hpp"
#include "runtime/rw_lock.hpp"
#include "runtime/task.hpp"
#include "scene/id.hpp"
#include "scene/snapshot.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::pipeline {

// Why stage work left a line or a block as it was; written by these names.
enum class Reason : std::uint8_t { no_text, no_area, block_refunded, block_used };
std::string_view reason_name(Reason reason);

}  // namespace tovana::pipeline

namespace tovana::pipeline::stages::service {

inline constexpr std::string_view kNotInstalled = "Tovana is not set up (no context installed)";
inline constexpr std::string_view kAlreadyInstalled = "Tovana context is already installed";

struct TovanaSettings {
  std::optional<std::string> default_model;
  bool keep_sound_effects = false;
  // Put before the project's glossary in every translate request; nothing fills it yet.
  context::TermMap terms;
};

struct Note {
  scene::EntityId page;
  // The line's text layer, or a block's text region.
  std::optional<scene::EntityId> line;
  Reason reason = Reason::no_text;
  std::optional<std::string> detail;
  friend bool operator==(const Note&, const Note&) = default;
};

class TovanaContext {
 public:
  TovanaContext(cloud::Client client, std::filesystem::path detector_path);
  TovanaContext(TovanaContext&&) noexcept;
  TovanaContext& operator=(TovanaContext&&) = delete;
  ~TovanaContext();

  // Replaces the glossary store by the one in the file. Never fails.
  TovanaContext with_glossaries_file(std::filesystem::path path) &&;
  // Applies the file (defaults when it is missing or unusable) and saves there from now on. An
  // unusable file is kept aside before the first save rather than overwritten. Never fails.
  TovanaContext with_settings_file(std::filesystem::path path) &&;

  // Fails with kAlreadyInstalled when a context is installed; the first one stays.
  static tl::expected<void, ErrorChain> install(std::shared_ptr<TovanaContext> context);
  // The override in force, else the installed context, else none.
  static std::shared_ptr<TovanaContext> installed();
  static tl::expected<std::shared_ptr<TovanaContext>, ErrorChain> get();

  // While it lives, installed() answers `context` in place of the installed one, for the whole
  // process; what tests use, since a process installs its context only once. Overrides nest.
  class Override {
   public:
    explicit Override(std::shared_ptr<TovanaContext> context);
    ~Override();
    Override(const Override&) = delete;
    Override& operator=(const Override&) = delete;

   private:
    std::shared_ptr<TovanaContext> previous_;
  };

  // --- Detector -------------------------------------------------------------------------------
  // The detector, loaded from detector_path() on first use and then kept for the process; a
  // failed load is not kept, so the next call tries again ("failed to load the detector at {}"
  // over the loader's message). Loading reads and builds both models: call it, like the
  // detector's own work, from the compute pool. Two first calls may both load; the first to
  // finish is kept.
  tl::expected<std::shared_ptr<const detector::Detector>, ErrorChain> detector();
  // The detector's text boxes (x0, y0, x1, y1) on the image in its order; bubbles and scores are
  // dropped. Processor work, as above.
  tl::expected<std::vector<std::array<float, 4>>, ErrorChain> detect_text(
      const resize::AnyImage& image);

  // --- Client ---------------------------------------------------------------------------------
  // A copy of the client, taken under the read lock.
  runtime::Task<cloud::Client> client();
  // Replaces the client (a change of sign-in) under the write lock.
  runtime::Task<void> set_client(cloud::Client client);

  // The account's requests, each under the read lock, so that a change of sign-in waits for the
  // answer; none takes a permit of the limiter.
  runtime::Task<tl::expected<cloud::DeviceCode, cloud::ApiError>> start_device_login();
  runtime::Task<tl::expected<cloud::device_login::Poll, cloud::ApiError>> poll_device_login(
      std::string device_code);
  // The account record, or none, without a request, when the client holds no token.
  runtime::Task<std::optional<tl::expected<cloud::Me, cloud::ApiError>>> me();
  // The token store's changes, under the write lock.
  runtime::Task<tl::expected<void, cloud::Error>> save_token(cloud::SecretString token);
  runtime::Task<tl::expected<void, cloud::Error>> clear_token();

  // --- Models ---------------------------------------------------------------------------------
  // The cached list unless `refresh` or nothing is cached; a fetched list replaces the cache, a
  // failed fetch leaves it.
  runtime::Task<tl::expected<cloud::Models, cloud::ApiError>> models(bool refresh);
  // The cached list, if any.
  runtime::Task<std::optional<cloud::Models>> cached_models();
  // requested, else the project's, else the user's default, else the service's default.
  runtime::Task<tl::expected<std::string, cloud::ApiError>> translation_model(
      scene::Snapshot snapshot, std::optional<std::string> requested);

  // --- Settings -------------------------------------------------------------------------------
  runtime::Task<TovanaSettings> settings();
  FontSettings font_settings() const;
  runtime::Task<tl::expected<void, ErrorChain>> save_settings();
  runtime::Task<tl::expected<void, ErrorChain>> set_keep_sound_effects(bool keep);
  runtime::Task<tl::expected<void, ErrorChain>> set_default_model(std::optional<std::string> model);
  runtime::Task<tl::expected<void, ErrorChain>> set_concurrency(unsigned concurrency);
  runtime::Task<tl::expected<void, ErrorChain>> set_font_settings(FontSettings fonts);

  // --- Page memories --------------------------------------------------------------------------
  void remember_page_id(const scene::EntityId& page, std::string id);
  std::optional<std::string> page_id(const scene::EntityId& page) const;
  void forget_page_id(const scene::EntityId& page);
  void remember_page_hash(const scene::EntityId& page, std::string hash);
  std::optional<std::string> page_hash(const scene::EntityId& page) const;
  void mark_over(const scene::EntityId& page, double price);
  std::optional<double> take_over(const scene::EntityId& page);
  // In tenths of a credit.
  void agree_for_next_call(const scene::EntityId& page, std::uint32_t amount);
  std::optional<std::uint32_t> agreed(const scene::EntityId& page) const;
  std::optional<std::uint32_t> take_agreed(const scene::EntityId& page);

  // --- Notes ----------------------------------------------------------------------------------
  // Records the note unless an equal one is pending; logs "left as it was" when it does.
  void note(Note note);
  // Every note so far, in order; the list is left empty.
  std::vector<Note> take_notes();

  // --- Glossaries -----------------------------------------------------------------------------
  std::vector<context::Glossary> glossaries() const;
  tl::expected<context::Glossary, ErrorChain> put_glossary(context::Glossary glossary);
  tl::expected<void, ErrorChain> delete_glossary(std::string_view id);

  // Earlier pages' lines for the translator; nothing gathers them yet, so always empty.
  std::vector<std::vector<std::string>> earlier_pages() const;

  const std::filesystem::path& detector_path() const { return detector_path_; }

 private:
  runtime::AsyncRwLock client_lock_;
  cloud::Client client_;
  runtime::AsyncRwLock settings_lock_;
  TovanaSettings settings_;
  std::filesystem::path detector_path_;
  std::mutex detector_lock_;  // held only to look at or fill the cell
  std::shared_ptr<const detector::Detector> loaded_detector_;

  mutable std::mutex maps_;
  std::map<scene::EntityId, std::string> page_ids_;
  std::map<scene::EntityId, std::string> page_hashes_;
  std::map<scene::EntityId, double> over_marks_;
  std::map<scene::EntityId, std::uint32_t> agreements_;

  runtime::AsyncRwLock models_lock_;
  std::optional<cloud::Models> cached_models_;

  std::mutex notes_lock_;
  std::vector<Note> pending_notes_;

  std::optional<std::filesystem::path> settings_path_;
  // The settings file could not be understood: keep it aside before the first save.
  bool settings_damaged_ = false;
  std::mutex save_lock_;
  mutable std::shared_mutex fonts_lock_;
  FontSettings fonts_;
  context::GlossaryStore glossary_store_;
};

// The family to letter `language` with: the user's choice for exactly that key, else the
// built-in one.
std::string lettering_font(std::string_view language);
runtime::Task<tl::expected<bool, ErrorChain>> keep_sound_effects();
tl::expected<void, ErrorChain> agree_for_next_call(const scene::EntityId& page,
                                                   std::uint32_t amount);
// Without a context: nothing.
void cancel_agreement(const scene::EntityId& page);
void note_why(const scene::EntityId& page, std::optional<scene::EntityId> line, Reason reason,
              std::optional<std::string> detail);

}  // namespace tovana::pipeline::stages::service

namespace tovana::pipeline::context {

// The terms of a translate request: the settings' terms first, then the project's glossary and
// cast, at most 200 in all. Empty without an installed context.
runtime::Task<TermMap> project_glossary(scene::Snapshot snapshot, std::string target_lang);

}  // namespace tovana::pipeline::context
