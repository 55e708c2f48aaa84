#include "app/shell/context.hpp"

namespace tovana::app {

Context generate_context() {
  Context context;
  context.windows.push_back(WindowConfig{.label = "main",
                                         .url = "index.html",
                                         .width = 1280,
                                         .height = 800,
                                         .min_width = 900,
                                         .min_height = 600});
  return context;
}

}  // namespace tovana::app
