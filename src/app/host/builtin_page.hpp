#pragma once
// The interface files built into the executable until the real interface comes: an entry page and
// the script that connects it to the host (the same protocol as web/src/transport.ts), exposed to
// the page as `window.tovanaHost`:
//
//   const host = await window.tovanaHost.connect();
//   await host.invoke("report_timing", {label: "x", detail: "y"});   // resolves with the result
//   const channel = host.channel(message => ...);                     // pass it as an argument

#include "app/host/asset_table.hpp"

namespace tovana::app {

AssetTable builtin_page();

}  // namespace tovana::app
