/*
 * Encodes the three project settings components and reads them back out of a snapshot with
 * defaults. Each component writes a revision number and then its one field, and its reader accepts
 * revision 1 only. The public readers go through stored, which folds every way a component can be
 * absent into none, and then apply their own fallback.
 */
#include "pipeline/context/tier.hpp"

#include "pipeline/context/context.hpp"
#include "pipeline/run/read.hpp"

namespace tovana::pipeline::tier {

namespace {

// Reads the revision that starts every component; any value other than 1 fails with an error that
// names the type.
base::Decoded<std::uint16_t> revision_one(base::Reader& r, std::string_view type) {
  const std::uint16_t revision = TRY(r.revision());
  if (revision != 1) return tl::make_unexpected(base::CodecError::invalid_revision(revision, type));
  return revision;
}

template <class T>
std::optional<T> stored(const scene::Snapshot& snapshot) {
  auto value = snapshot.project_component<T>();
  // Both layers must hold a value: an empty outer result and an empty inner one both give none.
  if (!value || !*value) return std::nullopt;
  return std::move(**value);
}

bool blank(std::string_view text) {
  // Empty text counts as blank too, since no character is found.
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace

void ProjectModel::write(base::Writer& w) const {
  // Revision first, then the field; read takes them in the same order.
  w.revision(1);
  w.string(id);
}
base::Decoded<ProjectModel> ProjectModel::read(base::Reader& r) {
  TRY(revision_one(r, "ProjectModel"));
  ProjectModel out;
  out.id = TRY(r.string());
  return out;
}

void TranslationOrder::write(base::Writer& w) const {
  w.revision(1);
  w.boolean(in_order);
}
base::Decoded<TranslationOrder> TranslationOrder::read(base::Reader& r) {
  TRY(revision_one(r, "TranslationOrder"));
  TranslationOrder out;
  out.in_order = TRY(r.boolean());
  return out;
}

void ReadingDirection::write(base::Writer& w) const {
  w.revision(1);
  w.boolean(right_to_left);
}
base::Decoded<ReadingDirection> ReadingDirection::read(base::Reader& r) {
  TRY(revision_one(r, "ReadingDirection"));
  ReadingDirection out;
  out.right_to_left = TRY(r.boolean());
  return out;
}

std::optional<std::string> project_model(const scene::Snapshot& snapshot) {
  auto model = stored<ProjectModel>(snapshot);
  // A stored id of "  " counts as no project model, so translation_model falls through to the
  // user's default.
  if (!model || blank(model->id)) return std::nullopt;
  return std::move(model->id);
}

bool right_to_left(const scene::Snapshot& snapshot) {
  if (auto direction = stored<ReadingDirection>(snapshot)) return direction->right_to_left;
  const std::string language = read::source_language(snapshot);
  // A stored direction wins over the language, even one saying left to right for a "ja" source.
  return language == "ja" || language == "zh-Hant";
}

std::string translator_notes(const scene::Snapshot& snapshot) {
  auto notes = stored<context::TranslatorNotes>(snapshot);
  return notes ? std::move(notes->text) : std::string();
}

bool translate_in_order(const scene::Snapshot& snapshot) {
  auto order = stored<TranslationOrder>(snapshot);
  // No stored order means in order.
  return !order || order->in_order;
}

}  // namespace tovana::pipeline::tier
