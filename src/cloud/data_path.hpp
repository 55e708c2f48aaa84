#pragma once
// Files in the per-user data folder of the application: $XDG_DATA_HOME (or ~/.local/share), then
// a folder named after the application identifier, then the file's name. Folders are not created
// here.

#include "base/try.hpp"
#include "cloud/error.hpp"

#include <filesystem>
#include <string_view>

namespace tovana::cloud {

// Names the per-user data folder and the sign-in's item in the token store.
inline constexpr std::string_view kAppIdentifier = "dev.tovana.desktop";

// Fails with "no app data folder on this system" when neither $XDG_DATA_HOME (absolute) nor $HOME
// is set.
tl::expected<std::filesystem::path, Error> data_path(std::string_view name);

}  // namespace tovana::cloud
