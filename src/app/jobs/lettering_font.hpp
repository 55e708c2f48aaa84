#pragma once
// The step that makes a language's lettering font present on this computer, as opening a project
// and starting a job need it. The shell manages a LetteringFont whose `ensure` downloads the font;
// without one (or with an empty `ensure`) there is nothing to do.
//
//   auto present = co_await ensure_lettering_font(*app, edition);   // its error, or nothing

#include "app/interface/error.hpp"
#include "app/interface/registry.hpp"
#include "runtime/task.hpp"
#include "scene/id.hpp"

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <string>

namespace tovana::desktop {
class Desktop;
}

namespace tovana::app {

struct LetteringFont {
  // Given the canvas (whose renderer reads the fonts folder) and the target language tag.
  using Ensure = std::function<runtime::Task<tl::expected<void, Error>>(
      std::shared_ptr<desktop::Desktop>, std::string)>;
  Ensure ensure;
};

runtime::Task<tl::expected<void, Error>> ensure_lettering_font(AppHandle& app,
                                                               std::string language);

}  // namespace tovana::app
