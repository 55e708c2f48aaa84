#include "app/shell/shell_plugins.hpp"

#include "app/interface/identity.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace tovana::app {
namespace {

using Json = nlohmann::ordered_json;

void needs(const Call& call, std::string_view what) {
  call.responder->reject(fmt::format("plugin command {} needs {}", call.command, what));
}

// The call's argument object; none for raw bytes.
const Json* arguments(const Call& call) {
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
    bool plain = args && (!args->contains("with") || (*args)["with"].is_null());
    if (!url || !url->is_string() || !plain) return needs(call, "`url`, a string, and no `with`");
    answer(call, open_url(url->get_ref<const std::string&>(), spawn));
  });
  plugins.handle("opener.reveal_item_in_dir", [spawn = parts.spawn](Call call) {
    const Json* args = arguments(call);
    const Json* paths = args && args->contains("paths") ? &(*args)["paths"] : nullptr;
    if (!paths || !paths->is_array() || paths->size() != 1 || !(*paths)[0].is_string()) {
      return needs(call, "`paths`, a list of one path");
    }
    answer(call, reveal_item_in_dir((*paths)[0].get_ref<const std::string&>(), spawn));
  });
  plugins.handle("process.restart", [exec = parts.exec](Call call) {
    // Returns only when the program could not be started again.
    answer(call, restart(exec));
  });
  plugins.handle("app.version",
                 [](Call call) { call.responder->resolve(std::string(kVersion)); });
  for (const char* name : {"updater.check", "updater.download_and_install"}) {
    plugins.handle(name, [](Call call) { call.responder->reject(std::string(kUpdaterUnavailable)); });
  }
}

}  // namespace tovana::app
