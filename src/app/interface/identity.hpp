#pragma once
// Who the application is: its name on the command line, its version and the identifier that names
// its per-user folders.

#include <string_view>

namespace tovana::app {

inline constexpr std::string_view kCommandName = "tovana";
inline constexpr std::string_view kVersion = "1.0.21";
inline constexpr std::string_view kAbout = "Manga translation tools";
// The same identifier names the per-user data folder and the sign-in's item (cloud/data_path.hpp).
inline constexpr std::string_view kAppIdentifier = "dev.tovana.desktop";

}  // namespace tovana::app
