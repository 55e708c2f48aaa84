/*
 * Gives a renderer error's own texts when it holds one; otherwise both give the stored message.
 */
#include "desktop/error.hpp"

namespace tovana::desktop {

std::string Error::text() const {
  if (const auto* e = renderer()) return e->text();
  return std::get<std::string>(v_);
}

std::string Error::full_text() const {
  if (const auto* e = renderer()) return e->full_text();
  return std::get<std::string>(v_);
}

}  // namespace tovana::desktop
