/*
 * Looks up the managed LetteringFont and awaits its ensure with the managed Desktop and the
 * language; with no LetteringFont, or an empty ensure, it succeeds at once.
 */
#include "app/jobs/lettering_font.hpp"

#include "desktop/desktop.hpp"

#include <utility>

namespace tovana::app {

runtime::Task<tl::expected<void, Error>> ensure_lettering_font(AppHandle& app,
                                                               std::string language) {
  std::shared_ptr<LetteringFont> font = app.state().get<LetteringFont>();
  if (!font || !font->ensure) co_return tl::expected<void, Error>();
  std::shared_ptr<desktop::Desktop> desktop = app.state().get<desktop::Desktop>();
  auto present = co_await font->ensure(std::move(desktop), std::move(language));
  co_return present;
}

}  // namespace tovana::app
