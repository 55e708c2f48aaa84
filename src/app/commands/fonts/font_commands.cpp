/*
 * Bodies of the font commands. Each one reaches the account state and the desktop through the
 * handle. It reads or writes the font settings held in the account state's stage context, asks the
 * renderer for families, previews or downloads, and turns pipeline or renderer failures into the
 * command's Error. get_fonts and set_font_preferences both push the added-family list into the
 * renderer before anything else happens, so the renderer follows the settings. Download progress
 * goes to the channel passed as the second argument.
 */
#include "app/commands/fonts/font_commands.hpp"

#include "app/commands/fonts/font_records.hpp"
#include "app/jobs/account_state.hpp"
#include "app/jobs/font_fetch.hpp"
#include "desktop/desktop.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovana::app::fonts {
namespace {

using Json = nlohmann::ordered_json;

std::shared_ptr<AccountState> account_of(AppHandle& app) {
  return managed<AccountState>(app, "the account state");
}

std::shared_ptr<desktop::Desktop> desktop_of(AppHandle& app) {
  return managed<desktop::Desktop>(app, "the desktop canvas");
}

// Gathers the message of each link in the order links() gives them and builds a single Error from
// that list, so the whole chain of a failed save reaches the interface.
Error chain_error(const pipeline::ErrorChain& chain) {
  std::vector<std::string> messages;
  for (const auto& link : chain.links())
    messages.push_back(link.message);
  return Error::from_chain(std::move(messages));
}

// The renderer error's own text comes first, followed by each of its sources in turn.
Error renderer_error(const renderer::Error& error) {
  std::vector<std::string> messages{error.text()};
  for (auto& source : error.sources())
    messages.push_back(std::move(source));
  return Error::from_chain(std::move(messages));
}

}  // namespace

runtime::Task<CommandResult> get_fonts(std::shared_ptr<AppHandle> app, Arguments) {
  // The stored added list is handed to the renderer before families() is awaited, so the catalogue
  // it returns reflects the user's current additions.
  const FontSettings settings = account_of(*app)->context()->font_settings();
  const renderer::Renderer renderer = desktop_of(*app)->renderer();
  renderer.set_added_fonts(settings.added);
  std::shared_ptr<renderer::Fonts> service = renderer.fonts();
  const std::vector<renderer::types::FontFamily> families = co_await service->families();
  Json out = Json::array();
  for (const auto& family : families)
    out.push_back(font_family_json(family));
  co_return out;
}

runtime::Task<CommandResult> get_installed_fonts(std::shared_ptr<AppHandle> app, Arguments) {
  std::shared_ptr<renderer::Fonts> service = desktop_of(*app)->renderer().fonts();
  const std::vector<renderer::InstalledFamily> families = co_await service->installed();
  Json out = Json::array();
  for (const auto& family : families)
    out.push_back(installed_font_json(family));
  co_return out;
}

runtime::Task<CommandResult> get_font_preferences(std::shared_ptr<AppHandle> app, Arguments) {
  co_return font_preferences_json(account_of(*app)->context()->font_settings());
}

runtime::Task<CommandResult> set_font_preferences(std::shared_ptr<AppHandle> app, Arguments args) {
  // Argument 0 is read as FontPreferences; a wrong type or a missing key fails the command as an
  // argument error for the parameter "preferences", and nothing is changed.
  auto sent = read_font_preferences(args.value(0));
  if (!sent) {
    co_return tl::make_unexpected(
        Error(argument_error("preferences", "set_font_preferences", sent.error())));
  }
  FontSettings cleaned = clean_font_preferences(*std::move(sent));
  // The renderer gets the cleaned list before the save is attempted, so a failed save still leaves
  // the new added fonts in force for rendering.
  desktop_of(*app)->renderer().set_added_fonts(cleaned.added);
  auto saved = co_await account_of(*app)->context()->set_font_settings(std::move(cleaned));
  if (!saved) co_return tl::make_unexpected(chain_error(saved.error()));
  co_return Json(nullptr);
}

runtime::Task<CommandResult> get_font_preview(std::shared_ptr<AppHandle> app, Arguments args) {
  // The family name must be a JSON string; a second argument that is not a string, such as null or
  // an absent value, means no sample text is passed.
  std::string family = args.value(0).get<std::string>();
  std::optional<std::string> text;
  if (args.value(1).is_string()) text = args.value(1).get<std::string>();
  std::shared_ptr<desktop::Desktop> desktop = desktop_of(*app);
  // The rasterizer is awaited first; if no GPU rasterizer is available, the command fails with its
  // full text and no preview is attempted.
  auto gpu = co_await desktop->rasterizer();
  if (!gpu) co_return tl::make_unexpected(Error(gpu.error().full_text()));
  auto image = co_await desktop->renderer().font_preview(std::move(family), std::move(text),
                                                         std::move(*gpu));
  if (!image) co_return tl::make_unexpected(renderer_error(image.error()));
  // The preview is answered as raw bytes rather than as JSON.
  co_return RawBytes(std::move(*image));
}

runtime::Task<CommandResult> download_font(std::shared_ptr<AppHandle> app, Arguments args) {
  std::string family = args.value(0).get<std::string>();
  // The channel may be null, so the progress callback checks it on every call instead of once
  // here.
  std::shared_ptr<Channel> channel = args.channel(1);
  cloud::Client client = co_await account_of(*app)->context()->client();
  // The callback captures the channel pointer and the family by value, so it holds its own copies
  // for as long as fetch_font_family keeps it.
  FontProgress progress = [channel, family](std::uint32_t received, std::uint32_t total,
                                            const std::string& file) {
    // An interface that has gone misses the message; the download goes on.
    if (channel) channel->send(font_download_json(family, file, received, total).dump());
  };
  auto done = co_await fetch_font_family(std::move(client), desktop_of(*app)->renderer(), family,
                                         progress);
  // A fetch failure is passed through unchanged as the command's error.
  if (!done) co_return tl::make_unexpected(std::move(done).error());
  co_return Json(nullptr);
}

}  // namespace tovana::app::fonts
