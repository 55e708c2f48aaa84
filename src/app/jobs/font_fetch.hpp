#pragma once
// The faces of the font set that live on the online service rather than in the program: fetching
// a family's missing faces into the renderer's font folder, and making sure that the family that
// letters a language is there before anything is lettered in it.
//
//   auto done = co_await fonts::ensure_lettering_font(app, "ko");   // before a job letters "ko"
//
// A face is missing when it is not compiled in and the font folder has no file of its name at the
// set's size, or has one that the renderer's font system could not load: such a file is fetched
// again and replaced. Each face is fetched whole into memory, checked against the set's size and
// SHA-256, written under a name of its own fetch ("{file}.{random}.part") and renamed into place,
// so the face's own name holds a whole file or none, even when two fetches of one face overlap;
// then it is handed to the renderer, which can use it at once. Faces are fetched one after the
// other; a failure ends the fetch, and the faces finished before it stay. Nothing is kept between
// calls: a later call fetches only what is still missing.
//
// Errors, each with its cause where it has one:
//   this computer has no folder for Tovana's fonts
//   {family} is not a font of Tovana's set
//   could not make {folder}: {system's text}
//   could not download {file}: {file}: {n} bytes came, the set says {bytes}
//   could not download {file}: {file} is not the file Tovana's set names
//   could not download {file}: {the service's error}
//   could not write {part file}: {system's text}
//   could not keep {file's path}: {system's text}
//   the renderer's refusal, such as "{file} holds no usable face"

#include "app/interface/error.hpp"
#include "app/interface/registry.hpp"
#include "cloud/client.hpp"
#include "renderer/frame/renderer.hpp"
#include "runtime/task.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tovana::app::fonts {

inline constexpr std::string_view kNotSetUp = "Tovana is not set up (no account state yet)";

// Told, after each piece of a face's body that arrives, the bytes received over all faces of the
// fetch so far, the total to fetch, and the face's file; both counts saturate at 4294967295. It
// runs on the transport's thread.
using FontProgress =
    std::function<void(std::uint32_t received, std::uint32_t total, const std::string& file)>;

// Fetches the family's missing faces with `client` (a copy: no lock is held while bytes arrive)
// into `renderer`'s font folder and registers them with its font system. The family is found by
// name, ASCII case aside. A family with nothing missing makes no request, no folder and no
// progress call.
runtime::Task<tl::expected<void, Error>> fetch_font_family(cloud::Client client,
                                                           renderer::Renderer renderer,
                                                           std::string family,
                                                           FontProgress progress);

// Makes the family that letters `language` present: the user's default for exactly that tag,
// else the language's family in the compiled-in set. A family that is not in the renderer's set
// (an installed font the user chose) needs nothing. Reaches the Desktop and the AccountState
// through `app`; before start-up has set them up it fails with kNotSetUp. Reports no progress.
runtime::Task<tl::expected<void, Error>> ensure_lettering_font(std::shared_ptr<AppHandle> app,
                                                               std::string language);

}  // namespace tovana::app::fonts
