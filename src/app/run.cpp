/*
 * Returns an error on every call and ignores the given context.
 */
#include "app/run.hpp"

namespace tovana::app {

tl::expected<void, Error> run(Context /*context*/) {
  return tl::make_unexpected(Error("the desktop application is not built yet"));
}

}  // namespace tovana::app
