#pragma once
// The interface's files compiled into the program: the build step (tools/embed_assets.cpp) packs
// the folder named by the CMake variable TOVANA_INTERFACE_DIR, the built-in page of host/builtin
// until the web build takes its place.

#include "app/host/asset_table.hpp"

namespace tovana::app {

AssetTable embedded_assets();

}  // namespace tovana::app
