// The host with the built-in page, for the browser test: prints the page's address on one line,
// serves until its standard input closes. Start-up is complete from the start, so the page's
// subscribe answers at once. Besides the registry's commands it answers
// "test_publish" {onMessage, count}: `count` messages {"n": i} on the channel, then null. Each
// window report of a page is printed on a line of its own, "window <report as JSON>".

#include "app/commands/bodies.hpp"
#include "app/host/builtin_page.hpp"
#include "app/host/host.hpp"
#include "app/interface/channel.hpp"
#include "app/interface/registry.hpp"
#include "app/jobs/initialization.hpp"
#include "app/jobs/processing.hpp"
#include "desktop/desktop.hpp"
#include "runtime/runtime.hpp"

#include <cstdio>
#include <iostream>
#include <memory>

int main() {
  namespace app = tovana::app;
  using Json = nlohmann::ordered_json;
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
  auto handler = [registry](app::Call call) {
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
  app::HostOptions options;
  options.on_window_report = [](const app::WindowObservation& o) {
    Json report = {{"width", o.width}, {"height", o.height},       {"x", o.x},
                   {"y", o.y},         {"maximized", o.maximized}, {"fullscreen", o.fullscreen}};
    std::printf("window %s\n", report.dump().c_str());
    std::fflush(stdout);
  };
  auto host =
      app::Host::start(runtime.io_context(), app::builtin_page(), handler, std::move(options));
  if (!host) {
    std::fprintf(stderr, "%s\n", host.error().display().c_str());
    return 1;
  }
  std::printf("%s\n", (*host)->page_url().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*host)->stop();
  return 0;
}
