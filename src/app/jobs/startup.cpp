/*
 * Finishes the application's start-up and keeps the renderer's font set current. install_tovana
 * runs in a fixed order: it finds the detector model, builds a signed-in client, wraps it in a
 * TovanaContext with glossary and settings files, installs that context, then registers
 * AccountState and a Pipeline whose run contexts read the client's limiter. Next it shows the open
 * project's page and marks Initialization complete. Failures in that path go through fail and end
 * the process. refresh_font_set uses the same client type without tokens, and any failure there
 * ends in a warning only.
 */
#include "app/jobs/startup.hpp"

#include "app/jobs/account_state.hpp"
#include "app/jobs/initialization.hpp"
#include "app/project/current_project.hpp"
#include "base/panic.hpp"
#include "cloud/data_path.hpp"
#include "desktop/desktop.hpp"
#include "pipeline/context/tovana_context.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/run/run_context.hpp"
#include "pipeline/stages/cleaning/inpainting_stage.hpp"
#include "pipeline/stages/detection/detection_stage.hpp"
#include "pipeline/stages/reading/ocr_stage.hpp"
#include "pipeline/stages/translation/translation_stage.hpp"
#include "runtime/thread_pool.hpp"
#include "runtime/trace.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>
#include <utility>

namespace tovana::app {

namespace {

namespace trace = runtime::trace;
using pipeline::stages::service::TovanaContext;

// Logs a recoverable problem under the tovana_app::app target, with the error text as its "error"
// field.
void warn(std::string_view message, const std::string& error) {
  trace::event_in("tovana_app::app", trace::Level::kWarn, message, {{"error", error}});
}

// Never returns: the panic message is kStartupFailed, a colon, then the cause, e.g. "failed to
// initialize the desktop runtime: <cause>".
[[noreturn]] void fail(const std::string& error) {
  base::panic(fmt::format("{}: {}", kStartupFailed, error));
}

// The host of a base address, for the refresh's log line: "https://a.example:8443/x" gives
// "a.example:8443".
std::string host_of(std::string_view base) {
  if (auto scheme = base.find("://"); scheme != std::string_view::npos)
    base.remove_prefix(scheme + 3);
  if (auto path = base.find('/'); path != std::string_view::npos) base = base.substr(0, path);
  return std::string(base);
}

// What a run asks of the installed stage context: the client's concurrency, read from the
// limiter that every copy of the start-up's client shares, and the over-allowance marks.
class InstalledRun final : public pipeline::RunContext {
 public:
  InstalledRun(std::shared_ptr<TovanaContext> context, std::shared_ptr<cloud::Limiter> limiter)
      : context_(std::move(context)), limiter_(std::move(limiter)) {}

  // Read from the shared limiter on every call, so a limit changed on the client is seen by the
  // next run.
  std::size_t concurrency() const override { return limiter_->limit(); }
  std::optional<double> take_over(const scene::EntityId& page) override {
    return context_->take_over(page);
  }

 private:
  std::shared_ptr<TovanaContext> context_;
  std::shared_ptr<cloud::Limiter> limiter_;
};

// The processors are listed in the order detection, OCR, translation, inpainting. The
// installed-context factory is called per run and yields null whenever TovanaContext::installed()
// gives no context.
std::shared_ptr<pipeline::Pipeline> make_pipeline(std::shared_ptr<cloud::Limiter> limiter) {
  pipeline::stages::Stages::Processors processors = {
      std::make_shared<const pipeline::stages::detection::Processor>(),
      std::make_shared<const pipeline::stages::ocr::Processor>(),
      std::make_shared<const pipeline::stages::translation::Processor>(),
      std::make_shared<const pipeline::stages::inpainting::Processor>()};
  auto stages = std::make_shared<const pipeline::stages::Stages>(std::move(processors));
  pipeline::InstalledContext installed =
      [limiter = std::move(limiter)]() -> std::shared_ptr<pipeline::RunContext> {
    std::shared_ptr<TovanaContext> context = TovanaContext::installed();
    if (!context) return nullptr;
    return std::make_shared<InstalledRun>(std::move(context), limiter);
  };
  return std::make_shared<pipeline::Pipeline>(std::move(stages), std::move(installed));
}

// The environment variable wins over the resource folder. Otherwise the folder comes from
// options.resources when set, else from resource_folder(), and having neither is fatal.
std::filesystem::path detector_model_path(const StartupOptions& options) {
  // Set to anything, even nothing: the detector reports a bad path when it is first used.
  if (const char* value = std::getenv("TOVANA_DETECTOR_MODEL")) return value;
  std::optional<std::filesystem::path> resources =
      options.resources ? options.resources() : resource_folder();
  if (!resources) fail(std::string(kNoResources));
  return *resources / "models" / "detector.onnx";
}

// A client that cannot be created is fatal. The saved token is loaded into a copy, so when reading
// it fails the original, token-less client is still there to return after the warning.
cloud::Client signed_in_client(const StartupOptions& options) {
  cloud::Client::Options client_options;
  client_options.version = std::string(kAppVersion);
  client_options.base = options.base;
  client_options.tokens = options.tokens;
  client_options.legacy = options.legacy;
  auto client = cloud::Client::create(std::move(client_options));
  if (!client) fail(client.error().message);
  auto loaded = cloud::Client(*client).with_saved_token();
  if (loaded) return std::move(*loaded);
  warn("could not read the saved sign-in; signing in again", loaded.error().message);
  return std::move(*client);
}

// The context keeps its glossaries and settings in the per-user data folder; without one they
// last only for the run.
TovanaContext with_glossaries(TovanaContext context) {
  // Without a per-user data path, the context keeps its in-memory glossaries and only a warning is
  // logged.
  auto path = cloud::data_path("glossaries.json");
  if (!path) {
    warn("glossaries are not kept", path.error().message);
    return context;
  }
  return std::move(context).with_glossaries_file(std::move(*path));
}

// Same fallback as for glossaries: no data path means the settings are not persisted, and start-up
// goes on.
TovanaContext with_settings(TovanaContext context) {
  auto path = cloud::data_path("settings.json");
  if (!path) {
    warn("the reader's settings are not kept", path.error().message);
    return context;
  }
  return std::move(context).with_settings_file(std::move(*path));
}

// Shows the open project's page, or clears the canvas when none is open. The project's lock is
// held for the snapshot only, never while the page is drawn.
runtime::Task<> show_open_page(std::shared_ptr<CurrentProject> current,
                               std::shared_ptr<desktop::Desktop> desktop) {
  // Both values are filled inside the guarded block, so the project's lock is released at its
  // closing brace, before anything is awaited on the desktop.
  std::optional<scene::Snapshot> snapshot;
  std::optional<scene::EntityId> page;
  {
    CurrentProject::Guard guard = co_await current->lock();
    std::optional<Project>& open = guard.slot();
    if (open) {
      snapshot = open->snapshot();
      page = open->active_page();
    }
  }
  // No open project: the canvas is cleared instead of drawn.
  if (!snapshot) {
    co_await desktop->clear();
    co_return;
  }
  auto shown = co_await desktop->show_page(std::move(*snapshot), std::move(page));
  // A page that cannot be shown is fatal, so Initialization stays incomplete.
  if (!shown) fail(shown.error().full_text());
}

// Looks up managed state of type T. A missing entry is fatal, with a message such as "Desktop is
// not registered".
template <class T>
std::shared_ptr<T> registered(AppHandle& app, std::string_view what) {
  std::shared_ptr<T> value = app.state().get<T>();
  if (!value) fail(fmt::format("{} is not registered", what));
  return value;
}

// The refresh up to the swap; the error's text on any failure.
runtime::Task<tl::expected<void, std::string>> refresh(renderer::Renderer renderer,
                                                       std::optional<std::string> base) {
  // This client gets only the version and base, with no token store or legacy path, so the font
  // set is fetched without the user's sign-in. A null base leaves the client's own default
  // address.
  cloud::Client::Options options;
  options.version = std::string(kAppVersion);
  options.base = std::move(base);
  auto client = cloud::Client::create(std::move(options));
  if (!client) co_return tl::make_unexpected(client.error().message);
  auto text = co_await client->font_set();
  if (!text) co_return tl::make_unexpected(text.error().message());
  auto parsed = renderer::FontSet::parse(*text);
  if (!parsed) co_return tl::make_unexpected(parsed.error().full_text());

  std::shared_ptr<const renderer::FontSet> current = renderer.font_set();
  // A renderer with no set yet always counts as changed. Otherwise the sets are compared with ==.
  const bool changed = !current || !(*current == *parsed);
  if (changed) {
    auto set = std::make_shared<const renderer::FontSet>(std::move(*parsed));
    // The set is saved only when the renderer has a font folder. A failed save returns before
    // replace_set, so the renderer keeps its old set.
    if (std::optional<std::filesystem::path> folder = renderer.font_folder()) {
      auto save = [set, folder = *folder] { return set->save(folder); };
      // The file write runs through runtime::blocking. The lambda holds its own shared_ptr to the
      // set and a copy of the folder.
      auto saved = co_await runtime::blocking(save);
      if (!saved) co_return tl::make_unexpected(saved.error().full_text());
    }
    co_await renderer.fonts()->replace_set(std::move(set));
  }
  // Logged on success whether or not anything changed; the "changed" field tells which.
  trace::event_in("tovana_app::app", trace::Level::kInfo,
                  fmt::format("font set refreshed from {}", host_of(client->base())),
                  {{"changed", changed}});
  co_return tl::expected<void, std::string>{};
}

}  // namespace

// Linux only: follows /proc/self/exe. For /opt/t/bin/tovana the result is /opt/t/bin/resources
// when that directory exists, else /opt/t/share/tovana, which is not checked for existence.
std::optional<std::filesystem::path> resource_folder() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  std::filesystem::path beside = exe.parent_path() / "resources";
  if (std::filesystem::is_directory(beside, ec)) return beside;
  return exe.parent_path().parent_path() / "share" / "tovana";
}

// Runs the start-up with default-constructed options.
runtime::Task<> install_tovana(std::shared_ptr<AppHandle> app) {
  co_await install_tovana(std::move(app), StartupOptions());
}

runtime::Task<> install_tovana(std::shared_ptr<AppHandle> app, StartupOptions options) {
  // The detector path is settled first, so missing resources stop start-up before any client is
  // built.
  std::filesystem::path detector = detector_model_path(options);
  cloud::Client client = signed_in_client(options);
  // Taken before the client is moved into the context, so the pipeline can read the same limiter
  // later.
  std::shared_ptr<cloud::Limiter> limiter = client.limiter();

  auto context = std::make_shared<TovanaContext>(
      with_settings(with_glossaries(TovanaContext(std::move(client), std::move(detector)))));
  // The context must be installed before the pipeline is managed, since each run's context comes
  // from TovanaContext::installed().
  if (auto installed = TovanaContext::install(context); !installed) fail(installed.error().full());

  app->state().manage(std::make_shared<AccountState>(context, options.open_browser));
  app->state().manage(make_pipeline(std::move(limiter)));

  // These three are read only after AccountState and Pipeline are managed. Initialization is
  // completed last, once the page is shown, so waiting code sees the full state.
  auto current = registered<CurrentProject>(*app, "CurrentProject");
  auto desktop = registered<desktop::Desktop>(*app, "Desktop");
  auto init = registered<Initialization>(*app, "Initialization");
  co_await show_open_page(std::move(current), std::move(desktop));
  init->complete();
}

runtime::Task<> refresh_font_set(renderer::Renderer renderer) {
  co_await refresh_font_set(std::move(renderer), std::nullopt);
}

runtime::Task<> refresh_font_set(renderer::Renderer renderer, std::optional<std::string> base) {
  auto outcome = co_await refresh(std::move(renderer), std::move(base));
  // Any failure in the refresh only logs kFontSetNotRefreshed with the cause.
  if (!outcome) warn(kFontSetNotRefreshed, outcome.error());
}

}  // namespace tovana::app
