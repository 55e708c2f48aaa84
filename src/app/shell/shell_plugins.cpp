/*
 * Registers the handlers that answer the interface's shell plugin calls in a Plugins table. Each
 * handler reads its arguments through arguments(), refuses a malformed call through needs(), and
 * turns an expected result into a resolve with null or a reject with the error's display text
 * through answer(). The updater's three calls first get handlers that always refuse;
 * add_updater_plugins, when its Updater can be made, registers handlers under the same names that
 * share one Updater and the runtime's blocking pool.
 */
#include "app/shell/shell_plugins.hpp"

#include "app/host/updater.hpp"
#include "app/interface/identity.hpp"
#include "runtime/runtime.hpp"
#include "runtime/trace.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>

namespace tovana::app {
namespace {

using Json = nlohmann::ordered_json;

void needs(const Call& call, std::string_view what) {
  call.responder->reject(fmt::format("plugin command {} needs {}", call.command, what));
}

// The call's argument object; none for raw bytes.
const Json* arguments(const Call& call) {
  // A raw-byte payload or JSON that is not an object, such as an array, gives null, and every
  // handler that needs arguments then refuses the call.
  const Json* args = std::get_if<Json>(&call.payload);
  return args && args->is_object() ? args : nullptr;
}

void answer(const Call& call, const tl::expected<void, Error>& done) {
  if (done) {
    call.responder->resolve(nullptr);
  } else {
    call.responder->reject(done.error().display());
  }
}

}  // namespace

void add_shell_plugins(Plugins& plugins, ShellPluginParts parts) {
  plugins.handle("opener.open_url", [spawn = parts.spawn](Call call) {
    const Json* args = arguments(call);
    const Json* url = args && args->contains("url") ? &(*args)["url"] : nullptr;
    // {"url": "x"} and {"url": "x", "with": null} pass; any non-null "with" is refused.
    bool plain = args && (!args->contains("with") || (*args)["with"].is_null());
    if (!url || !url->is_string() || !plain) return needs(call, "`url`, a string, and no `with`");
    answer(call, open_url(url->get_ref<const std::string&>(), spawn));
  });
  plugins.handle("opener.reveal_item_in_dir", [spawn = parts.spawn](Call call) {
    const Json* args = arguments(call);
    const Json* paths = args && args->contains("paths") ? &(*args)["paths"] : nullptr;
    // Exactly one string: {"paths": []} and {"paths": ["a", "b"]} are both refused.
    if (!paths || !paths->is_array() || paths->size() != 1 || !(*paths)[0].is_string()) {
      return needs(call, "`paths`, a list of one path");
    }
    answer(call, reveal_item_in_dir((*paths)[0].get_ref<const std::string&>(), spawn));
  });
  plugins.handle("process.restart", [exec = parts.exec](Call call) {
    // Returns only when the program could not be started again.
    answer(call, restart(exec));
  });
  plugins.handle("app.version", [](Call call) { call.responder->resolve(std::string(kVersion)); });
  // Registered under the same three names that add_updater_plugins uses.
  for (const char* name : {"updater.check", "updater.download_and_install", "resources.close"}) {
    plugins.handle(name,
                   [](Call call) { call.responder->reject(std::string(kUpdaterUnavailable)); });
  }
}

void add_updater_plugins(Plugins& plugins, const Context& context, runtime::Runtime& rt) {
  UpdaterSettings settings;
  settings.endpoint = context.updater.endpoint;
  settings.pubkey = context.updater.pubkey;
  settings.current_version = std::string(kVersion);
  settings.user_agent = fmt::format("Tovana/{}", kVersion);
  std::error_code ec;
  // The folder holding the running executable becomes the update tree; when the link cannot be
  // read, tree keeps its default.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) settings.tree = exe.parent_path();
  auto updater = Updater::create(std::move(settings));
  // On failure only a warning is logged; the refusing handlers registered earlier keep answering.
  if (!updater) {
    runtime::trace::warn("the updater could not be set up", {{"error", updater.error().display()}});
    return;
  }
  std::shared_ptr<Updater> shared = *std::move(updater);
  plugins.handle("updater.check", make_check_handler(shared, rt.blocking_pool()));
  plugins.handle("updater.download_and_install",
                 make_download_and_install_handler(shared, rt.blocking_pool()));
  plugins.handle("resources.close", [shared](Call call) {
    const Json* args = arguments(call);
    const Json* rid = args && args->contains("rid") ? &(*args)["rid"] : nullptr;
    // The id must fit in a uint32: -1 and 4294967296 are refused, 0 through 4294967295 pass.
    if (!rid || !rid->is_number_integer() || rid->get<std::int64_t>() < 0 ||
        rid->get<std::int64_t>() > UINT32_MAX) {
      return needs(call, "`rid`, an update offer's id");
    }
    shared->release(rid->get<std::uint32_t>());
    call.responder->resolve(nullptr);
  });
}

}  // namespace tovana::app
