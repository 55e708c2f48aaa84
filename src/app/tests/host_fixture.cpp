// The host with the built-in page, for the browser test: prints the page's address on one line,
// serves until its standard input closes. Start-up is complete from the start, so the page's
// subscribe answers at once. Besides the registry's commands it answers
// "test_publish" {onMessage, count}: `count` messages {"n": i} on the channel, then null. Each
// window report of a page is printed on a line of its own, "window <report as JSON>". Plugin
// calls go through the application's allow-list and handlers, but nothing is opened: what the
// opener would start is printed, "spawn <arguments>".
//
//   tovana_host_fixture [--file /path=<file>]... [--window <window state file>]
//
// --file serves a file beside the embedded ones. --window opens the host as the application's
// main window does, keeping its port beside the given state file; window reports are then kept
// there rather than printed.

#include "app/commands/bodies.hpp"
#include "app/host/asset_pack.hpp"
#include "app/host/embedded_assets.hpp"
#include "app/host/host.hpp"
#include "app/host/plugins.hpp"
#include "app/interface/channel.hpp"
#include "app/interface/registry.hpp"
#include "app/jobs/initialization.hpp"
#include "app/jobs/processing.hpp"
#include "app/shell/context.hpp"
#include "app/shell/host_window.hpp"
#include "app/shell/shell_plugins.hpp"
#include "desktop/desktop.hpp"
#include "runtime/runtime.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>

namespace {

// The embedded files and the extra ones, packed again into one table.
std::optional<tovana::app::PackedAssets> with_files(
    const std::vector<tovana::app::AssetFile>& extra) {
  namespace app = tovana::app;
  app::AssetTable embedded = app::embedded_assets();
  std::vector<app::AssetFile> files = extra;
  for (const app::AssetEntry& entry : embedded.entries())
    files.push_back({std::string(entry.path), *embedded.lookup(entry.path)});
  auto packed = app::pack_assets(std::move(files), /*quality=*/5);
  if (!packed) {
    std::fprintf(stderr, "%s\n", packed.error().c_str());
    return std::nullopt;
  }
  return *std::move(packed);
}

}  // namespace

int main(int argc, char** argv) {
  namespace app = tovana::app;
  using Json = nlohmann::ordered_json;
  std::vector<app::AssetFile> extra;
  std::optional<std::filesystem::path> window_state;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string value = argv[i + 1];
    if (std::strcmp(argv[i], "--window") == 0) {
      window_state = value;
    } else if (std::strcmp(argv[i], "--file") == 0 && value.find('=') != std::string::npos) {
      std::ifstream in(value.substr(value.find('=') + 1), std::ios::binary);
      extra.push_back({value.substr(0, value.find('=')),
                       std::string(std::istreambuf_iterator<char>(in), {})});
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  std::optional<app::PackedAssets> packed;
  app::AssetTable assets = app::embedded_assets();
  if (!extra.empty()) {
    packed = with_files(extra);
    if (!packed) return 1;
    assets = packed->table();
  }
  tovana::runtime::Runtime runtime(tovana::runtime::RuntimeOptions::small());
  auto handle = std::make_shared<app::AppHandle>(runtime);
  // What subscribe reaches, start-up complete: the page subscribes as it loads.
  auto init = std::make_shared<app::Initialization>();
  init->complete();
  handle->state().manage(init);
  handle->state().manage(std::make_shared<app::CanvasChannel>());
  handle->state().manage(std::make_shared<app::JobChannel>());
  handle->state().manage(std::make_shared<app::ProjectChannel>());
  handle->state().manage(std::make_shared<app::Processing>());
  auto make = []() -> tovana::runtime::Task<
                       tl::expected<std::shared_ptr<tovana::desktop::Desktop>, tovana::desktop::Error>> {
    co_return tovana::desktop::Desktop::create(std::nullopt);
  };
  auto desktop = runtime.block_on(make());
  if (!desktop) {
    std::fprintf(stderr, "%s\n", desktop.error().full_text().c_str());
    return 1;
  }
  handle->state().manage(*desktop);
  auto registry = std::make_shared<app::Registry>(handle, app::built_body, app::managed_context);
  auto plugins = std::make_shared<app::Plugins>(app::generate_context().permissions);
  app::ShellPluginParts parts;
  parts.spawn = [](const std::vector<std::string>& args) {
    std::string line = "spawn";
    for (const auto& a : args)
      line += " " + a;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return tl::expected<void, app::Error>();
  };
  app::add_shell_plugins(*plugins, parts);
  auto handler = [registry, plugins](app::Call call) {
    if (plugins->dispatch(call)) return;
    // Answers the bytes 0, 1, 255 and 10 as a binary result.
    if (call.command == "test_bytes") {
      call.responder->resolve_bytes({0, 1, 255, 10});
      return;
    }
    if (call.command != "test_publish") {
      registry->handle(std::move(call));
      return;
    }
    const Json* args = std::get_if<Json>(&call.payload);
    auto channel =
        args && call.channels ? call.channels(args->value("onMessage", Json())) : nullptr;
    if (!channel) {
      call.responder->reject("no channel");
      return;
    }
    for (int i = 0; i < args->value("count", 0); ++i) {
      channel->send(Json({{"n", i}}).dump());
    }
    call.responder->resolve(nullptr);
  };
  std::string line;
  if (window_state) {
    app::HostWindow window(
        runtime, handler,
        [](const std::string& url, const std::optional<app::WindowState>&) {
          std::printf("%s\n", url.c_str());
          std::fflush(stdout);
          return tl::expected<void, app::Error>();
        },
        window_state, assets);
    auto created = window.create(app::generate_context().windows.front());
    if (!created || !window.show()) {
      std::fprintf(stderr, "the window did not open\n");
      return 1;
    }
    while (std::getline(std::cin, line)) {
    }
    window.close();
    return 0;
  }
  app::HostOptions options;
  options.on_window_report = [](const app::WindowObservation& o) {
    Json report = {{"width", o.width}, {"height", o.height},       {"x", o.x},
                   {"y", o.y},         {"maximized", o.maximized}, {"fullscreen", o.fullscreen}};
    std::printf("window %s\n", report.dump().c_str());
    std::fflush(stdout);
  };
  auto host =
      app::Host::start(runtime.io_context(), assets, handler, std::move(options));
  if (!host) {
    std::fprintf(stderr, "%s\n", host.error().display().c_str());
    return 1;
  }
  std::printf("%s\n", (*host)->page_url().c_str());
  std::fflush(stdout);
  while (std::getline(std::cin, line)) {
  }
  (*host)->stop();
  return 0;
}
