#pragma once
// The desktop application: assembled from the generated application context and run on the main
// thread until its last window is gone.

#include "app/context.hpp"
#include "app/error.hpp"

#include <tl/expected.hpp>

namespace tovana::app {

// Runs the application. The desktop shell (plugins, managed state, main window) is not built yet,
// so this fails with "the desktop application is not built yet".
tl::expected<void, Error> run(Context context);

}  // namespace tovana::app
