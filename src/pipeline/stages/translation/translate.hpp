#pragma once
// The translation stage's work on one page and one edition: which lines go to the service, one
// call of the service's translation with the project's glossary, story and the translations of
// the pages just before, and how the answers become the edition's text layers.
//
//   lines ──► translate (glossary, context of two earlier pages, notes, masked page ≤ 768 px PNG)
//         ──► write: each translated line's layer in the edition (made when missing), replaced
//
// A translation carries the reading stage's producer with the model that made it as its detail.
#include "pipeline/context/tovana_context.hpp"
#include "pipeline/run/error.hpp"
#include "pipeline/run/stage_input.hpp"
#include "resize/image.hpp"
#include "runtime/task.hpp"
#include "scene/components/provenance.hpp"
#include "scene/components/text.hpp"
#include "scene/edit.hpp"
#include "scene/id.hpp"
#include "scene/snapshot.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::pipeline::stages::service::translate {

// One line to translate. Not an aggregate: lines travel into coroutines (see task.hpp).
class Line {
 public:
  Line(std::string source, std::optional<std::string> current, scene::EntityId entity,
       std::optional<scene::EntityId> layer)
      : source(std::move(source)),
        current(std::move(current)),
        entity(entity),
        layer(std::move(layer)) {}

  // The source text trimmed of white space; never empty.
  std::string source;
  // The present translation, sent along when translating one line again; the stage sends none.
  std::optional<std::string> current;
  // The text content.
  scene::EntityId entity;
  // Its text layer in the edition, when it has one.
  std::optional<scene::EntityId> layer;
};

// The model that translated, and per line in the order given its translation, if any.
class Translations {
 public:
  Translations(std::string model, std::vector<std::optional<std::string>> texts)
      : model(std::move(model)), texts(std::move(texts)) {}

  std::string model;
  std::vector<std::optional<std::string>> texts;
};

// The page's text contents in scope (translation::covers) whose source text is not blank, in the
// snapshot's order below the page, with their layers in `edition`.
tl::expected<std::vector<Line>, ErrorChain> lines(const scene::Snapshot& snapshot,
                                                  const scene::EntityId& page,
                                                  const scene::LanguageTag& edition,
                                                  const StageInput& input);

// Each text content to its first text layer in the page's text group of `language`; empty
// without that group. Layers whose content cannot be read are passed over.
std::map<scene::EntityId, scene::EntityId> edition_layers(const scene::Snapshot& snapshot,
                                                          const scene::EntityId& page,
                                                          const scene::LanguageTag& language);

// A new text layer for `content` in the edition (its text group made when missing). It flows in
// the balloon holding the region the content was read from, or else fits to that region; "entity
// {} has multiple {} relations" for a content read from two regions.
tl::expected<scene::EntityId, ErrorChain> edition_layer(scene::Edit& edit,
                                                        const scene::Snapshot& snapshot,
                                                        const scene::EntityId& page,
                                                        const scene::LanguageTag& language,
                                                        const scene::EntityId& content,
                                                        const scene::Generation& generation);

// The translations of the two nearest earlier pages in the page order that have any (in
// `language`), farther page first, each in its layers' order; when fewer than two pages have
// any, the last non-blank lists of `earlier` make up the rest.
std::vector<std::string> previous_translations(
    const scene::Snapshot& snapshot, const scene::EntityId& page,
    const scene::LanguageTag& language, const std::vector<std::vector<std::string>>& earlier);

// The service's answer lines matched to `count` lines: ids are unsigned decimals counted from 1
// (one leading "+" allowed), anything else, 0 or beyond `count` is ignored; texts are trimmed and
// lettered in the case of `target`; an empty text is ignored; a later entry for an id wins.
std::vector<std::optional<std::string>> matched(std::size_t count,
                                                const std::vector<cloud::TranslatedLine>& answer,
                                                std::string_view target);

// One call of the service for the lines of the page. `image` is the page's source image; it goes
// masked, at most 768 pixels on its longer side, as PNG. `one_line` sends "scope" "line" and
// `resume` sends "resume". A first page-expired answer gets the page an id again and repeats the
// call once. No lines: the model back and no call.
runtime::Task<tl::expected<Translations, ErrorChain>> translate(
    scene::Snapshot snapshot, std::shared_ptr<TovanaContext> context, scene::EntityId page,
    scene::LanguageTag edition, std::vector<Line> lines, std::string model,
    std::shared_ptr<const resize::AnyImage> image, std::uint32_t agreed, bool one_line,
    bool resume);

// Writes each translated line onto its layer (a new one from edition_layer when it has none),
// replacing what the layer held, the user's translation included; lines without a translation
// keep theirs. The edit must be a pipeline edit: "only a pipeline edit replaces what is there".
tl::expected<void, ErrorChain> write(scene::Edit& edit, const scene::Snapshot& snapshot,
                                     const scene::EntityId& page, const scene::LanguageTag& edition,
                                     const std::vector<Line>& lines,
                                     const std::vector<std::optional<std::string>>& translations,
                                     const scene::Generation& generation);

// The reading stage's producer with the model as detail.
scene::Generation generation(std::string model);
// The model a translation was made with: the detail of its generated origin, if any.
std::optional<std::string> translation_model(const scene::Translation& translation);

}  // namespace tovana::pipeline::stages::service::translate
