// The cell is a template; this file gives the library something to build.
#include "config/config.hpp"
