#pragma once
// The font commands of the settings screen and the font pickers:
//
//   get_fonts()                       the catalogue: the set's families in set order, each with
//                                     where it comes from and the bytes it still needs, then the
//                                     installed families the user added, in the added order
//   get_installed_fonts()             the computer's families other than the set's, with the
//                                     target languages each covers
//   get_font_preferences()            the added families and the default family per language
//   set_font_preferences(preferences) cleans them (font_records.hpp), hands the added list to the
//                                     renderer, keeps them in the stage context and saves the
//                                     settings; a failed save fails the command with the system's
//                                     text, the new preferences staying in force
//   get_font_preview(familyName, text?)
//                                     the sample as WebP bytes (Renderer::font_preview)
//   download_font(family, onProgress) fetches the family's missing faces (fetch_font_family),
//                                     telling the channel each FontDownload; a message that
//                                     cannot be sent is dropped and the download goes on
//
// None needs an open project or looks at running jobs. Desktop and AccountState are resolved by
// the registry before a body runs.

#include "app/interface/registry.hpp"

#include <memory>

namespace tovana::app::fonts {

runtime::Task<CommandResult> get_fonts(std::shared_ptr<AppHandle> app, Arguments args);
runtime::Task<CommandResult> get_installed_fonts(std::shared_ptr<AppHandle> app, Arguments args);
runtime::Task<CommandResult> get_font_preferences(std::shared_ptr<AppHandle> app, Arguments args);
runtime::Task<CommandResult> set_font_preferences(std::shared_ptr<AppHandle> app, Arguments args);
runtime::Task<CommandResult> get_font_preview(std::shared_ptr<AppHandle> app, Arguments args);
runtime::Task<CommandResult> download_font(std::shared_ptr<AppHandle> app, Arguments args);

}  // namespace tovana::app::fonts
