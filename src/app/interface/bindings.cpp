#include "app/interface/bindings.hpp"

#include "app/interface/job.hpp"
#include "pipeline/run/stage.hpp"
#include "scene/components/layers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

namespace tovana::app::bindings {
namespace {

constexpr const char* kString = "std::string";
constexpr const char* kList = "std::vector";
constexpr const char* kMap = "std::map";
constexpr const char* kResult = "tl::expected";
constexpr const char* kChannel = "tovana::app::Channel";
constexpr const char* kUuid = "tovana::base::Uuid";
constexpr const char* kError = "tovana::app::Error";

struct Known {
  std::string_view name;
  std::string_view module_path;
  std::string_view doc;
};

// Where each named type of the interface is declared.
constexpr Known kKnown[] = {
    {"Error", "tovana::app", ""},
    {"TaskProgress", "tovana::app",
     " How far a long task (import, export) has got, for its progress bar."},
    {"ProjectInfo", "tovana::app::project", ""},
    {"WebtoonInfo", "tovana::app::project", ""},
    {"PageSummary", "tovana::app::project", ""},
    {"PageSize", "tovana::app::project", ""},
    {"OrderCount", "tovana::app::project", ""},
    {"ScriptMark", "tovana::app::project", ""},
    {"NotPlacedView", "tovana::app::project", ""},
    {"Page", "tovana::app::project", ""},
    {"Layer", "tovana::app::project", ""},
    {"LayerVisibility", "tovana::app::project", ""},
    {"GroupRole", "tovana::app::project", ""},
    {"Geometry", "tovana::app::project", ""},
    {"AnalysisRegion", "tovana::app::project", ""},
    {"TextContent", "tovana::app::project", ""},
    {"SourceText", "tovana::app::project", ""},
    {"Translation", "tovana::app::project", ""},
    {"Typography", "tovana::app::project", ""},
    {"ProjectSummary", "tovana::app::project", ""},
    {"EditionSummary", "tovana::app::project", ""},
    {"TovanaAccount", "tovana::app::account", ""},
    {"ServiceStatus", "tovana::app::account", ""},
    {"TranslationModel", "tovana::app::account", ""},
    {"TranslationModels", "tovana::app::account", ""},
    {"ConcurrencySetting", "tovana::app::account", ""},
    {"SignInEvent", "tovana::app::account", ""},
    {"ProjectContextView", "tovana::app::context", ""},
    {"StartupState", "tovana::app::lifecycle", ""},
    {"PageImportSource", "tovana::app::lifecycle",
     " Where a volume comes from: a file dialog, a folder dialog, or files and\n folders dropped "
     "on the window."},
    {"ImportImage", "tovana::app::lifecycle", ""},
    {"ImportPreview", "tovana::app::lifecycle", ""},
    {"PageSelection", "tovana::app::lifecycle", ""},
    {"ScriptSummary", "tovana::app::script", ""},
    {"WebtoonPreview", "tovana::app::webtoon", ""},
    {"Job", "tovana::app::processing", ""},
    {"JobId", "tovana::app::processing", ""},
    {"JobState", "tovana::app::processing", ""},
    {"JobNote", "tovana::app::processing", ""},
    {"BlockProgress", "tovana::app::processing", ""},
    {"FontFamily", "tovana::app::fonts", ""},
    {"FontFace", "tovana::app::fonts", ""},
    {"FontMetadata", "tovana::app::fonts", ""},
    {"FontRange", "tovana::app::fonts", ""},
    {"FontSource", "tovana::app::fonts", ""},
    {"FontDownload", "tovana::app::fonts", ""},
    {"InstalledFont", "tovana::app::fonts", ""},
    {"FontPreferences", "tovana::app::fonts", ""},
    {"FontPreviewBytes", "tovana::app::fonts", ""},
    {"CanvasGeneration", "tovana::app::canvas", ""},
    {"CanvasBytes", "tovana::app::canvas", ""},
    {"CanvasPagePreparation", "tovana::app::canvas", ""},
    {"LayerCommit", "tovana::app::canvas", ""},
    {"PageBlock", "tovana::app::canvas", ""},
    {"PaintBrush", "tovana::app::canvas", ""},
    {"Point", "tovana::app::canvas", ""},
    {"TypographyUpdate", "tovana::app::editing", ""},
    {"ExportFormat", "tovana::app::output", ""},
    {"ThumbnailBytes", "tovana::app::output", ""},
    {"CanvasState", "tovana::desktop", ""},
    {"Frame", "tovana::desktop", ""},
    {"TextState", "tovana::desktop", ""},
    {"TransformFrame", "tovana::desktop", ""},
    {"Story", "tovana::pipeline::context", " Every field may be empty."},
    {"Character", "tovana::pipeline::context", ""},
    {"ContextSize", "tovana::pipeline::context", " What the translator gets, part by part."},
    {"Glossary", "tovana::pipeline::context",
     " A glossary for one language pair, usually one per series."},
    {"Term", "tovana::pipeline::context", ""},
    {"Operation", "tovana::pipeline::request", ""},
    {"Scope", "tovana::pipeline::scope", ""},
    {"Bounds", "tovana::pipeline::scope", ""},
    {"Stage", "tovana::pipeline::stage", ""},
    {"FontStyle", "tovana::scene::components::layers", ""},
    {"RasterLayerKind", "tovana::scene::components::layers", ""},
    {"TextAlignment", "tovana::scene::components::layers", ""},
    {"TextLayoutKind", "tovana::scene::components::layers", ""},
    {"WritingMode", "tovana::scene::components::layers", ""},
    {"EntityId", "tovana::scene", ""},
    {"Revision", "tovana::storage", ""},
};

const Known& known(std::string_view name) {
  for (const auto& k : kKnown) {
    if (k.name == name) return k;
  }
  // The command table names only types of the list above.
  static const Known unknown{"", "", ""};
  return unknown;
}

TypeDesc general(TypeCollection& types, const char* path, std::string_view name,
                 std::vector<std::string> generics, std::vector<TypeDesc> args) {
  types.enter(path, [&] {
    NamedType t;
    t.name = std::string(name);
    std::string_view full(path);
    t.module_path = std::string(full.substr(0, full.rfind("::")));
    t.generics = std::move(generics);
    t.shape = Shape::kGeneral;
    return t;
  });
  return TypeDesc(DescKind::kNamed, path, std::move(args));
}

TypeDesc string_type(TypeCollection& types) {
  return general(types, kString, "string", {}, {});
}

TypeDesc error_type(TypeCollection& types) {
  auto text = string_type(types);
  types.enter(kError, [&] {
    NamedType t;
    t.name = "Error";
    t.module_path = "tovana::app";
    t.shape = Shape::kWrapper;
    t.fields.push_back(FieldDesc{"0", text, "", true});
    t.type_override = true;
    return t;
  });
  return TypeDesc(DescKind::kNamed, kError);
}

TypeDesc describe(TypeCollection& types, const TypeRef& ref);

TypeDesc named_type(TypeCollection& types, std::string_view name);

// The records of the translation context and of the service commands, every field present.
std::optional<std::vector<FieldDesc>> context_record(TypeCollection& types, std::string_view name) {
  auto text = [&] { return string_type(types); };
  auto list_of = [&](std::string_view item) {
    auto desc = named_type(types, item);
    return general(types, kList, "vector", {"T"}, {std::move(desc)});
  };
  auto optional_text = [&] { return TypeDesc(DescKind::kOptional, {}, {string_type(types)}); };
  std::vector<FieldDesc> f;
  if (name == "Term") {
    f.push_back({"source", text(), "", false});
    f.push_back({"target", text(), "", false});
    f.push_back({"kind", text(), " \"name\", \"place\" or \"term\"", false});
    f.push_back({"note", text(), "", false});
  } else if (name == "Glossary") {
    f.push_back({"id", text(), "", false});
    f.push_back({"name", text(), "", false});
    f.push_back({"source_lang", text(),
                 " One of `SOURCE_LANGUAGES`: the language its sources are in (glossaries saved "
                 "before there was a choice are Japanese).",
                 false});
    f.push_back({"target_lang", text(), " One of `TARGET_LANGUAGES`.", false});
    f.push_back({"terms", list_of("Term"), "", false});
  } else if (name == "Character") {
    f.push_back({"name", text(), " As written in the Japanese.", false});
    f.push_back({"reading", text(), "", false});
    f.push_back({"translation", text(), " Always written this way in the translation.", false});
    f.push_back({"called", text(), " What others call them.", false});
    f.push_back({"pronouns", text(), "", false});
    f.push_back({"role", text(), " Who they are.", false});
    f.push_back({"speech", text(), " How they speak.", false});
  } else if (name == "Story") {
    f.push_back({"series", text(), "", false});
    f.push_back({"genre", text(), "", false});
    f.push_back({"setting", text(), " Time and place.", false});
    f.push_back({"background", text(), " What a reader of this volume already knows.", false});
    f.push_back({"tone", text(), "", false});
    f.push_back({"honorifics", text(),
                 " \"keep\" (-san, -sensei), \"translate\" (Mr., Doctor) or \"drop\"; empty: "
                 "the translator decides.",
                 false});
    f.push_back({"characters", list_of("Character"), "", false});
    f.push_back({"glossary", optional_text(),
                 " Id of the glossary the project uses (`Glossary::id`).", false});
  } else if (name == "ContextSize") {
    for (const char* field : {"story", "characters", "glossary", "notes", "total", "limit"}) {
      f.push_back({field, TypeDesc(DescKind::kU32), "", false});
    }
  } else if (name == "ServiceStatus") {
    f.push_back({"imaging", text(), "", false});
    f.push_back({"since", optional_text(), "", false});
  } else if (name == "TranslationModel") {
    f.push_back({"id", text(), "", false});
    f.push_back({"read_page_price", TypeDesc(DescKind::kF64), "", false});
    f.push_back({"page_price", TypeDesc(DescKind::kF64), "", false});
    f.push_back({"line_price", TypeDesc(DescKind::kF64), "", false});
    f.push_back({"base", TypeDesc(DescKind::kBool), "", false});
  } else if (name == "TranslationModels") {
    f.push_back({"models", list_of("TranslationModel"), "", false});
    f.push_back({"default", text(), "", false});
    f.push_back({"reader_default", optional_text(), "", false});
  } else {
    return std::nullopt;
  }
  return f;
}

// The inner description that a named type's build step gives.
struct Inner {
  explicit Inner(Shape s) : shape(s) {}
  Shape shape;
  std::vector<FieldDesc> fields;
  std::vector<std::string> variants;
  std::string tag;
  std::string content;
  std::vector<std::vector<FieldDesc>> variant_fields;
};

TypeDesc list_of(TypeCollection& types, TypeDesc item) {
  return general(types, kList, "vector", {"T"}, {std::move(item)});
}

TypeDesc nullable(TypeDesc value) {
  return TypeDesc(DescKind::kOptional, {}, {std::move(value)});
}

FieldDesc field(std::string name, TypeDesc type, std::string doc = {}) {
  return FieldDesc{std::move(name), std::move(type), std::move(doc), false};
}

// An unsigned 64-bit count, declared as a plain number.
FieldDesc count(std::string name) {
  return FieldDesc{std::move(name), TypeDesc(DescKind::kU64), "", true};
}

// A language tag, declared as its text.
FieldDesc language(TypeCollection& types, std::string name) {
  return FieldDesc{std::move(name), string_type(types), "", true};
}

// --- The records of `subscribe`: its result and what its three channels carry ------------------

Inner startup_state(TypeCollection& types) {
  Inner r(Shape::kRecord);
  auto job = named_type(types, "Job");
  r.fields.push_back(field("jobs", list_of(types, std::move(job))));
  r.fields.push_back(field("canvas", named_type(types, "CanvasState")));
  return r;
}

Inner job_id(TypeCollection& types) {
  // A UUID on the native side; the interface sees its text under a name of its own.
  Inner r(Shape::kWrapper);
  r.fields.push_back(FieldDesc{"0", string_type(types), "", true});
  return r;
}

Inner job_state(TypeCollection&) {
  Inner r(Shape::kEnumeration);
  for (auto state :
       {JobState::kRunning, JobState::kFinished, JobState::kFailed, JobState::kStopped})
    r.variants.emplace_back(job_state_name(state));
  return r;
}

Inner stage(TypeCollection&) {
  Inner r(Shape::kEnumeration);
  for (auto s : pipeline::kAllStages)
    r.variants.emplace_back(pipeline::name(s));
  return r;
}

Inner block_progress(TypeCollection&) {
  Inner r(Shape::kRecord);
  r.fields.push_back(count("done"));
  r.fields.push_back(count("total"));
  return r;
}

Inner job_note(TypeCollection& types) {
  Inner r(Shape::kRecord);
  r.fields.push_back(field("page", named_type(types, "EntityId")));
  r.fields.push_back(field("line", nullable(named_type(types, "EntityId"))));
  r.fields.push_back(field("reason", string_type(types)));
  r.fields.push_back(field("detail", nullable(string_type(types))));
  return r;
}

Inner job(TypeCollection& types) {
  auto id = [&] { return named_type(types, "EntityId"); };
  auto ids = [&] { return list_of(types, id()); };
  Inner r(Shape::kRecord);
  r.fields.push_back(field("id", named_type(types, "JobId")));
  r.fields.push_back(field("state", named_type(types, "JobState")));
  r.fields.push_back(count("completed"));
  r.fields.push_back(count("total"));
  r.fields.push_back(field("page", nullable(id())));
  r.fields.push_back(field("stage", nullable(named_type(types, "Stage"))));
  r.fields.push_back(field("model", nullable(string_type(types))));
  r.fields.push_back(field("pages", ids()));
  r.fields.push_back(field("error", nullable(string_type(types))));
  r.fields.push_back(field("blocked", ids()));
  r.fields.push_back(field("over", ids()));
  r.fields.push_back(field("failed", ids()));
  r.fields.push_back(count("changes"));
  auto note = named_type(types, "JobNote");
  r.fields.push_back(field("notes", list_of(types, std::move(note))));
  r.fields.push_back(field("blocks", nullable(named_type(types, "BlockProgress"))));
  r.fields.push_back(field("follows", nullable(named_type(types, "JobId"))));
  return r;
}

Inner frame(TypeCollection&) {
  Inner r(Shape::kRecord);
  for (const char* name : {"x", "y", "width", "height", "angle_degrees"})
    r.fields.push_back(field(name, TypeDesc(DescKind::kF32)));
  return r;
}

Inner transform_frame(TypeCollection& types) {
  Inner r(Shape::kRecord);
  r.fields.push_back(field("element", named_type(types, "EntityId")));
  r.fields.push_back(field("frame", named_type(types, "Frame")));
  return r;
}

Inner text_state(TypeCollection& types) {
  Inner r(Shape::kRecord);
  r.fields.push_back(field("element", named_type(types, "EntityId"), " The text layer."));
  r.fields.push_back(
      field("font_size", TypeDesc(DescKind::kF32), " The size the text was set at."));
  r.fields.push_back(
      field("vertical", TypeDesc(DescKind::kBool), " The text resolved to vertical writing."));
  r.fields.push_back(
      field("overflow", TypeDesc(DescKind::kBool), " The text did not fit its box."));
  r.fields.push_back(
      field("fallback_characters", string_type(types),
            " Characters the layer's font does not have, each once; empty when none."));
  r.fields.push_back(
      field("fallback_family", nullable(string_type(types)),
            " The face those characters were drawn in instead (the language's base face)."));
  r.fields.push_back(field("missing_font", nullable(string_type(types)),
                           " The layer's font when it is neither a face the application carries "
                           "nor installed\n on the computer."));
  r.fields.push_back(field("missing_drawn", nullable(string_type(types)),
                           " The face the layer is drawn in instead of the missing font."));
  return r;
}

Inner canvas_state(TypeCollection& types) {
  Inner r(Shape::kRecord);
  r.fields.push_back(field("page", nullable(named_type(types, "EntityId"))));
  r.fields.push_back(field("revision", nullable(named_type(types, "Revision"))));
  r.fields.push_back(FieldDesc{"generation", TypeDesc(DescKind::kU64), "", true});
  // Width and height.
  r.fields.push_back(field("size", TypeDesc(DescKind::kTuple, {},
                                            {TypeDesc(DescKind::kU32), TypeDesc(DescKind::kU32)})));
  auto transform = named_type(types, "TransformFrame");
  r.fields.push_back(field("element_frames", list_of(types, std::move(transform))));
  auto text = named_type(types, "TextState");
  r.fields.push_back(field("texts", list_of(types, std::move(text))));
  return r;
}

Inner webtoon_info(TypeCollection&) {
  Inner r(Shape::kRecord);
  r.fields.push_back(field("slices_fit", TypeDesc(DescKind::kBool)));
  r.fields.push_back(count("slices"));
  return r;
}

Inner project_info(TypeCollection& types) {
  Inner r(Shape::kRecord);
  r.fields.push_back(field("name", string_type(types)));
  r.fields.push_back(field("revision", named_type(types, "Revision")));
  r.fields.push_back(field("active_page", nullable(named_type(types, "EntityId"))));
  r.fields.push_back(field("can_undo", TypeDesc(DescKind::kBool)));
  r.fields.push_back(field("can_redo", TypeDesc(DescKind::kBool)));
  r.fields.push_back(language(types, "target_language"));
  r.fields.push_back(FieldDesc{"editions", list_of(types, string_type(types)), "", true});
  r.fields.push_back(language(types, "source_language"));
  r.fields.push_back(field("model", nullable(string_type(types))));
  r.fields.push_back(field("notes", string_type(types)));
  r.fields.push_back(field("translate_in_order", TypeDesc(DescKind::kBool)));
  r.fields.push_back(field("webtoon", nullable(named_type(types, "WebtoonInfo"))));
  return r;
}

// --- The records of the account and the reader settings ----------------------------------------

Inner tovana_account(TypeCollection& types) {
  Inner r(Shape::kRecord);
  r.fields.push_back(field("signed_in", TypeDesc(DescKind::kBool),
                           " A token is held and the service did not refuse it."));
  r.fields.push_back(field("email", nullable(string_type(types)),
                           " Null when signed out or while the account cannot be read."));
  r.fields.push_back(field("credits", nullable(TypeDesc(DescKind::kF64))));
  r.fields.push_back(field("base_only_credits", nullable(TypeDesc(DescKind::kF64)),
                           " The part of `credits` that pays for the base model only."));
  r.fields.push_back(field("device", nullable(string_type(types)), " This computer's name."));
  return r;
}

Inner concurrency_setting(TypeCollection&) {
  Inner r(Shape::kRecord);
  r.fields.push_back(field("requests", TypeDesc(DescKind::kU32), " 1 to `max`."));
  r.fields.push_back(field("max", TypeDesc(DescKind::kU32)));
  r.fields.push_back(field("server_limit", nullable(TypeDesc(DescKind::kU32)),
                           " The account's limit on the service, once an account request named "
                           "one."));
  return r;
}

Inner sign_in_event(TypeCollection& types) {
  Inner r(Shape::kTagged);
  r.tag = "type";
  r.variants = {"code", "signed_in", "failed"};
  r.variant_fields.push_back(
      {field("user_code", string_type(types)), field("url", string_type(types))});
  r.variant_fields.push_back({field("account", named_type(types, "TovanaAccount"))});
  r.variant_fields.push_back({field("reason", string_type(types))});
  return r;
}

// --- The page list and the page selection ----------------------------------------------------

Inner page_size(TypeCollection&) {
  Inner r(Shape::kRecord);
  r.fields.push_back(field("width", TypeDesc(DescKind::kF64)));
  r.fields.push_back(field("height", TypeDesc(DescKind::kF64)));
  return r;
}

Inner script_mark(TypeCollection& types) {
  Inner r(Shape::kRecord);
  r.fields.push_back(field("file", string_type(types)));
  r.fields.push_back(field("day", string_type(types)));
  return r;
}

Inner order_count(TypeCollection&) {
  Inner r(Shape::kRecord);
  r.fields.push_back(field("lines", TypeDesc(DescKind::kU32)));
  r.fields.push_back(field("boxes", TypeDesc(DescKind::kU32)));
  return r;
}

Inner not_placed_view(TypeCollection& types) {
  Inner r(Shape::kRecord);
  r.fields.push_back(field("text", string_type(types)));
  r.fields.push_back(field("sfx", TypeDesc(DescKind::kBool)));
  return r;
}

Inner page_summary(TypeCollection& types) {
  Inner r(Shape::kRecord);
  r.fields.push_back(field("id", named_type(types, "EntityId")));
  r.fields.push_back(field("label", string_type(types)));
  r.fields.push_back(field("size", named_type(types, "PageSize")));
  r.fields.push_back(
      field("source_asset", nullable(string_type(types)), " The blob of the page's source image."));
  r.fields.push_back(count("layer_count"));
  r.fields.push_back(field("translated", TypeDesc(DescKind::kBool)));
  r.fields.push_back(field("detected", TypeDesc(DescKind::kBool)));
  r.fields.push_back(count("texts"));
  r.fields.push_back(field("retouched", TypeDesc(DescKind::kBool)));
  r.fields.push_back(field("lines_deleted", TypeDesc(DescKind::kBool)));
  r.fields.push_back(field("blocked", TypeDesc(DescKind::kBool)));
  r.fields.push_back(field("blocked_refunded", TypeDesc(DescKind::kBool)));
  r.fields.push_back(field("over_price", nullable(TypeDesc(DescKind::kF64))));
  r.fields.push_back(field("over_what", nullable(string_type(types))));
  r.fields.push_back(count("to_retouch"));
  r.fields.push_back(field("script", nullable(named_type(types, "ScriptMark"))));
  r.fields.push_back(field("check_order", nullable(named_type(types, "OrderCount"))));
  auto line = named_type(types, "NotPlacedView");
  r.fields.push_back(field("not_placed", list_of(types, std::move(line))));
  return r;
}

Inner edition_summary(TypeCollection& types) {
  Inner r(Shape::kRecord);
  r.fields.push_back(language(types, "lang"));
  r.fields.push_back(count("done"));
  return r;
}

Inner project_summary(TypeCollection& types) {
  Inner r(Shape::kRecord);
  r.fields.push_back(field("name", string_type(types)));
  r.fields.push_back(count("pages"));
  r.fields.push_back(count("done"));
  r.fields.push_back(count("blocked"));
  r.fields.push_back(count("bytes"));
  r.fields.push_back(language(types, "target_lang"));
  r.fields.push_back(field("glossary", nullable(string_type(types))));
  auto edition = named_type(types, "EditionSummary");
  r.fields.push_back(field("editions", list_of(types, std::move(edition))));
  r.fields.push_back(field("opened", TypeDesc(DescKind::kU64),
                           " Milliseconds since the epoch: last opened or changed."));
  r.fields.push_back(field("created", TypeDesc(DescKind::kU64), " Milliseconds since the epoch."));
  r.fields.push_back(field("webtoon", TypeDesc(DescKind::kBool)));
  return r;
}

Inner page_selection(TypeCollection& types) {
  Inner r(Shape::kRecord);
  r.fields.push_back(field("project", named_type(types, "ProjectInfo")));
  r.fields.push_back(field("page", named_type(types, "Page")));
  return r;
}

// --- The font records: the catalogue, the preferences, the download's progress, the preview ----

Inner font_family(TypeCollection& types) {
  auto texts = [&] { return list_of(types, string_type(types)); };
  Inner r(Shape::kRecord);
  r.fields.push_back(field("name", string_type(types), " The name the family is listed by."));
  r.fields.push_back(field("aliases", texts(), " Its names in other languages; always empty."));
  r.fields.push_back(field("metadata", named_type(types, "FontMetadata")));
  auto source = named_type(types, "FontSource");
  r.fields.push_back(field("sources", list_of(types, std::move(source)),
                           " Where the family comes from; exactly one value."));
  auto face = named_type(types, "FontFace");
  r.fields.push_back(field("faces", list_of(types, std::move(face)),
                           " By style, then weight, then PostScript name."));
  r.fields.push_back(field("role", string_type(types),
                           " \"dialogue\", \"narration\" or \"sfx\"; empty for a family of "
                           "this computer."));
  r.fields.push_back(field("download_bytes", TypeDesc(DescKind::kU32),
                           " Bytes still to download before the family can be used."));
  return r;
}

Inner font_metadata(TypeCollection& types) {
  auto texts = [&] { return list_of(types, string_type(types)); };
  Inner r(Shape::kRecord);
  r.fields.push_back(field("primary_script", nullable(string_type(types))));
  r.fields.push_back(field("scripts", texts()));
  r.fields.push_back(field("languages", texts(), " The target languages the family serves."));
  r.fields.push_back(field("category", nullable(string_type(types)),
                           " The role of a family of the font set."));
  r.fields.push_back(field("classifications", texts()));
  r.fields.push_back(field("use_cases", texts()));
  return r;
}

Inner font_face(TypeCollection& types) {
  Inner r(Shape::kRecord);
  r.fields.push_back(field("postscript_name", string_type(types),
                           " The set's file name without its extension; empty for a face of "
                           "this computer."));
  r.fields.push_back(field("weight", TypeDesc(DescKind::kU32)));
  r.fields.push_back(field("weight_range", nullable(named_type(types, "FontRange")),
                           " The weight axis of a variable face."));
  r.fields.push_back(field("style", named_type(types, "FontStyle")));
  return r;
}

Inner font_range(TypeCollection&) {
  Inner r(Shape::kRecord);
  r.fields.push_back(field("minimum", TypeDesc(DescKind::kU32)));
  r.fields.push_back(field("maximum", TypeDesc(DescKind::kU32)));
  return r;
}

Inner font_source(TypeCollection&) {
  Inner r(Shape::kEnumeration);
  r.variants = {"bundled", "downloaded", "available", "computer"};
  return r;
}

Inner font_download(TypeCollection& types) {
  Inner r(Shape::kRecord);
  r.fields.push_back(field("family", string_type(types), " As download_font was asked for it."));
  r.fields.push_back(field("file", string_type(types), " The face whose bytes are arriving."));
  r.fields.push_back(field("received", TypeDesc(DescKind::kU32),
                           " Bytes received so far over every face of the download."));
  r.fields.push_back(field("total", TypeDesc(DescKind::kU32),
                           " Bytes of every face the download fetches."));
  return r;
}

Inner installed_font(TypeCollection& types) {
  Inner r(Shape::kRecord);
  r.fields.push_back(field("name", string_type(types), " The family as the system spells it."));
  r.fields.push_back(field("languages", list_of(types, string_type(types)),
                           " The target languages it has every character of."));
  return r;
}

Inner font_preferences(TypeCollection& types) {
  Inner r(Shape::kRecord);
  r.fields.push_back(field("added", list_of(types, string_type(types)),
                           " Families of this computer shown beside the application's own."));
  auto key = string_type(types);
  auto value = string_type(types);
  auto defaults =
      general(types, kMap, "map", {"K", "V"}, {std::move(key), std::move(value)});
  r.fields.push_back(field("defaults", std::move(defaults),
                           " For a target language, the family its lines are lettered in."));
  return r;
}

Inner font_preview_bytes(TypeCollection& types) {
  Inner r(Shape::kWrapper);
  auto bytes = list_of(types, TypeDesc(DescKind::kU8));
  r.fields.push_back(FieldDesc{"0", std::move(bytes), "", true});
  return r;
}

// --- The page view and its layer tree ----------------------------------------------------------

// A blob id, declared as its hexadecimal text.
FieldDesc blob(TypeCollection& types, std::string name, bool optional) {
  auto text = string_type(types);
  return FieldDesc{std::move(name), optional ? nullable(std::move(text)) : std::move(text), "",
                   true};
}

// A colour, declared as its four channels [r, g, b, a].
FieldDesc colour(std::string name) {
  std::vector<TypeDesc> channels(4, TypeDesc(DescKind::kU32));
  return FieldDesc{std::move(name), nullable(TypeDesc(DescKind::kTuple, {}, std::move(channels))),
                   "", true};
}

FieldDesc optional_language(TypeCollection& types, std::string name) {
  return FieldDesc{std::move(name), nullable(string_type(types)), "", true};
}

template <class E>
Inner spellings(TypeCollection&) {
  Inner r(Shape::kEnumeration);
  for (auto name : scene::JsonSpellings<E>::kNames)
    r.variants.emplace_back(name);
  return r;
}

Inner group_role(TypeCollection&) {
  Inner r(Shape::kEnumeration);
  r.variants = {"text"};
  return r;
}

Inner point(TypeCollection&) {
  Inner r(Shape::kRecord);
  r.fields.push_back(field("x", TypeDesc(DescKind::kF64)));
  r.fields.push_back(field("y", TypeDesc(DescKind::kF64)));
  return r;
}

Inner geometry(TypeCollection& types) {
  Inner r(Shape::kRecord);
  auto corner = named_type(types, "Point");
  r.fields.push_back(
      field("points", list_of(types, std::move(corner)), " In order, in page pixels."));
  return r;
}

Inner layer_visibility(TypeCollection&) {
  Inner r(Shape::kRecord);
  r.fields.push_back(field("visible", TypeDesc(DescKind::kBool)));
  r.fields.push_back(field("opacity", TypeDesc(DescKind::kF32), " 0 to 1."));
  return r;
}

Inner source_text(TypeCollection& types) {
  Inner r(Shape::kRecord);
  r.fields.push_back(field("text", string_type(types)));
  r.fields.push_back(optional_language(types, "language"));
  r.fields.push_back(field("edited", TypeDesc(DescKind::kBool),
                           " The user wrote or corrected it; translating again uses this text."));
  return r;
}

Inner translation(TypeCollection& types) {
  Inner r(Shape::kRecord);
  r.fields.push_back(field("text", string_type(types)));
  r.fields.push_back(optional_language(types, "language"));
  r.fields.push_back(field("model", nullable(string_type(types)), " Null when the user wrote it."));
  return r;
}

Inner text_content(TypeCollection& types) {
  Inner r(Shape::kRecord);
  r.fields.push_back(field("id", named_type(types, "EntityId")));
  r.fields.push_back(field("source", nullable(named_type(types, "SourceText"))));
  r.fields.push_back(
      field("translation", nullable(named_type(types, "Translation")), " In the edition shown."));
  r.fields.push_back(field("role", nullable(string_type(types))));
  r.fields.push_back(field("source_region", nullable(named_type(types, "EntityId"))));
  return r;
}

Inner typography(TypeCollection& types) {
  auto number = [] { return nullable(TypeDesc(DescKind::kF32)); };
  Inner r(Shape::kRecord);
  r.fields.push_back(field("preferred_font", nullable(string_type(types))));
  r.fields.push_back(FieldDesc{"font_weight", nullable(TypeDesc(DescKind::kU32)), "", true});
  r.fields.push_back(field("font_style", nullable(named_type(types, "FontStyle"))));
  r.fields.push_back(field("size", number()));
  r.fields.push_back(field("auto_fit", TypeDesc(DescKind::kBool)));
  r.fields.push_back(colour("color"));
  r.fields.push_back(colour("stroke_color"));
  r.fields.push_back(field("stroke_width", number()));
  r.fields.push_back(field("alignment", nullable(named_type(types, "TextAlignment"))));
  r.fields.push_back(field("writing_mode", nullable(named_type(types, "WritingMode"))));
  r.fields.push_back(field("line_height", number()));
  r.fields.push_back(field("letter_spacing", number()));
  return r;
}

Inner layer(TypeCollection& types) {
  auto id = [&] { return field("id", named_type(types, "EntityId")); };
  auto parent = [&] { return field("parent", nullable(named_type(types, "EntityId"))); };
  auto outline = [&] { return field("geometry", nullable(named_type(types, "Geometry"))); };
  auto visibility = [&] { return field("visibility", named_type(types, "LayerVisibility")); };
  Inner r(Shape::kTagged);
  r.tag = "type";
  r.variants = {"group", "text", "raster", "image", "artwork"};
  r.variant_fields.push_back({id(), parent(), visibility(), field("name", string_type(types)),
                              field("role", nullable(named_type(types, "GroupRole")))});
  r.variant_fields.push_back(
      {id(), parent(), outline(), field("angle_degrees", nullable(TypeDesc(DescKind::kF32))),
       visibility(), field("content", named_type(types, "TextContent")),
       field("typography", nullable(named_type(types, "Typography"))),
       field("layout", named_type(types, "TextLayoutKind")),
       field("automatic_region", nullable(named_type(types, "EntityId"))),
       field("manual", TypeDesc(DescKind::kBool)), field("to_retouch", TypeDesc(DescKind::kBool))});
  r.variant_fields.push_back({id(), parent(), visibility(), blob(types, "image", true),
                              field("name", string_type(types)),
                              field("kind", named_type(types, "RasterLayerKind"))});
  for (int picture = 0; picture < 2; ++picture)
    r.variant_fields.push_back(
        {id(), parent(), outline(), visibility(), blob(types, "image", false)});
  return r;
}

Inner analysis_region(TypeCollection& types) {
  Inner r(Shape::kRecord);
  r.fields.push_back(field("id", named_type(types, "EntityId")));
  r.fields.push_back(field("parent", nullable(named_type(types, "EntityId"))));
  r.fields.push_back(field("geometry", named_type(types, "Geometry")));
  r.fields.push_back(
      field("kind", string_type(types), " Written whole, e.g. \"dev.tovana.region.bubble\"."));
  r.fields.push_back(field("label", nullable(string_type(types))));
  return r;
}

Inner page(TypeCollection& types) {
  Inner r(Shape::kRecord);
  r.fields.push_back(field("id", named_type(types, "EntityId")));
  r.fields.push_back(field("label", string_type(types)));
  r.fields.push_back(field("size", named_type(types, "PageSize")));
  auto item = named_type(types, "Layer");
  r.fields.push_back(field("layers", list_of(types, std::move(item)),
                           " The source image first, when there is one, then the layer tree in "
                           "pre-order."));
  auto region = named_type(types, "AnalysisRegion");
  r.fields.push_back(field("regions", list_of(types, std::move(region))));
  return r;
}

// --- What a processing run covers and what it does -----------------------------------------

Inner bounds(TypeCollection&) {
  Inner r(Shape::kRecord);
  for (const char* name : {"x", "y", "width", "height"})
    r.fields.push_back(field(name, TypeDesc(DescKind::kF64)));
  return r;
}

Inner scope(TypeCollection& types) {
  auto ids = [&] {
    return FieldDesc{"0", list_of(types, named_type(types, "EntityId")), "", false};
  };
  Inner r(Shape::kContentTagged);
  r.tag = "scope";
  r.content = "value";
  r.variants = {"project", "pages", "region", "entities"};
  r.variant_fields.push_back({});
  r.variant_fields.push_back({ids()});
  r.variant_fields.push_back(
      {field("page", named_type(types, "EntityId")), field("bounds", named_type(types, "Bounds"))});
  r.variant_fields.push_back({ids()});
  return r;
}

Inner operation(TypeCollection& types) {
  Inner r(Shape::kTagged);
  r.tag = "operation";
  r.variants = {"full", "through", "only", "stages"};
  r.variant_fields.push_back({});
  r.variant_fields.push_back({field("stage", named_type(types, "Stage"))});
  r.variant_fields.push_back({field("stage", named_type(types, "Stage"))});
  auto step = named_type(types, "Stage");
  r.variant_fields.push_back({field("stages", list_of(types, std::move(step)))});
  return r;
}

struct BuildStep {
  std::string_view name;
  Inner (*build)(TypeCollection&);
};

constexpr BuildStep kBuildSteps[] = {
    {"StartupState", startup_state},
    {"Job", job},
    {"JobId", job_id},
    {"JobState", job_state},
    {"JobNote", job_note},
    {"BlockProgress", block_progress},
    {"Stage", stage},
    {"CanvasState", canvas_state},
    {"TextState", text_state},
    {"Frame", frame},
    {"TransformFrame", transform_frame},
    {"ProjectInfo", project_info},
    {"WebtoonInfo", webtoon_info},
    {"TovanaAccount", tovana_account},
    {"ConcurrencySetting", concurrency_setting},
    {"SignInEvent", sign_in_event},
    {"PageSize", page_size},
    {"ScriptMark", script_mark},
    {"OrderCount", order_count},
    {"NotPlacedView", not_placed_view},
    {"PageSummary", page_summary},
    {"PageSelection", page_selection},
    {"EditionSummary", edition_summary},
    {"ProjectSummary", project_summary},
    {"FontFamily", font_family},
    {"FontMetadata", font_metadata},
    {"FontFace", font_face},
    {"FontRange", font_range},
    {"FontSource", font_source},
    {"FontDownload", font_download},
    {"InstalledFont", installed_font},
    {"FontPreferences", font_preferences},
    {"FontPreviewBytes", font_preview_bytes},
    {"Page", page},
    {"Layer", layer},
    {"LayerVisibility", layer_visibility},
    {"GroupRole", group_role},
    {"Geometry", geometry},
    {"Point", point},
    {"AnalysisRegion", analysis_region},
    {"TextContent", text_content},
    {"SourceText", source_text},
    {"Translation", translation},
    {"Typography", typography},
    {"FontStyle", spellings<scene::FontStyle>},
    {"RasterLayerKind", spellings<scene::RasterLayerKind>},
    {"TextAlignment", spellings<scene::TextAlignment>},
    {"TextLayoutKind", spellings<scene::TextLayoutKind>},
    {"WritingMode", spellings<scene::WritingMode>},
    {"Scope", scope},
    {"Bounds", bounds},
    {"Operation", operation},
};

TypeDesc named_type(TypeCollection& types, std::string_view name) {
  const Known& k = known(name);
  std::string path = fmt::format("{}::{}", k.module_path, name);
  if (name == "Error") return error_type(types);
  // Fields first, so that what a type reaches is entered before it, as its build step runs.
  std::vector<FieldDesc> fields;
  std::vector<std::string> variants;
  std::string tag;
  std::string content;
  std::vector<std::vector<FieldDesc>> variant_fields;
  Shape shape = Shape::kUndescribed;
  const auto* step = std::find_if(std::begin(kBuildSteps), std::end(kBuildSteps),
                                  [&](const BuildStep& b) { return b.name == name; });
  if (step != std::end(kBuildSteps)) {
    Inner inner = step->build(types);
    shape = inner.shape;
    fields = std::move(inner.fields);
    variants = std::move(inner.variants);
    tag = std::move(inner.tag);
    content = std::move(inner.content);
    variant_fields = std::move(inner.variant_fields);
  } else if (name == "TaskProgress") {
    shape = Shape::kRecord;
    fields.push_back({"label", string_type(types), " The file being read or written.", false});
    fields.push_back({"done", TypeDesc(DescKind::kU64), "", true});
    fields.push_back(
        {"total", TypeDesc(DescKind::kU64), " Pages known so far; 0 while unknown.", true});
    fields.push_back({"writing", TypeDesc(DescKind::kBool),
                      " Every page is done; the file is being written.", false});
  } else if (auto record = context_record(types, name)) {
    shape = Shape::kRecord;
    fields = std::move(*record);
  } else if (name == "EntityId") {
    shape = Shape::kWrapper;
    fields.push_back({"0", general(types, kUuid, "Uuid", {}, {}), "", false});
  } else if (name == "Revision") {
    shape = Shape::kWrapper;
    fields.push_back({"0", TypeDesc(DescKind::kU64), "", false});
  }
  types.enter(path, [&] {
    NamedType t;
    t.name = std::string(name);
    t.module_path = std::string(k.module_path);
    t.doc = std::string(k.doc);
    t.shape = shape;
    t.fields = std::move(fields);
    t.variants = std::move(variants);
    t.tag = std::move(tag);
    t.content = std::move(content);
    t.variant_fields = std::move(variant_fields);
    return t;
  });
  return TypeDesc(DescKind::kNamed, path);
}

TypeDesc describe(TypeCollection& types, const TypeRef& ref) {
  switch (ref.kind) {
    case TypeKind::kBool:
      return TypeDesc(DescKind::kBool);
    case TypeKind::kU32:
      return TypeDesc(DescKind::kU32);
    case TypeKind::kF32:
      return TypeDesc(DescKind::kF32);
    case TypeKind::kF64:
      return TypeDesc(DescKind::kF64);
    case TypeKind::kString:
      return string_type(types);
    case TypeKind::kUnit:
      return TypeDesc(DescKind::kUnit);
    case TypeKind::kOptional:
      return TypeDesc(DescKind::kOptional, {}, {describe(types, ref.args[0])});
    case TypeKind::kList: {
      auto item = describe(types, ref.args[0]);
      return general(types, kList, "vector", {"T"}, {std::move(item)});
    }
    case TypeKind::kChannel: {
      auto message = describe(types, ref.args[0]);
      return general(types, kChannel, "Channel", {"TSend"}, {std::move(message)});
    }
    case TypeKind::kNamed:
      return named_type(types, ref.name);
  }
  return TypeDesc(DescKind::kUnit);
}

// --- TypeScript --------------------------------------------------------------------------------

std::string ts_type(const TypeDesc& t, const TypeCollection& types);

std::string ts_named(const TypeDesc& t, const TypeCollection& types) {
  if (t.path == kString || t.path == kUuid) return "string";
  if (t.path == kList && t.args[0].kind == DescKind::kU8) return "Uint8Array";
  if (t.path == kMap)
    return fmt::format("Record<{}, {}>", ts_type(t.args[0], types), ts_type(t.args[1], types));
  if (t.path == kList) {
    auto item = ts_type(t.args[0], types);
    return item.find(' ') == std::string::npos ? item + "[]" : "(" + item + ")[]";
  }
  if (t.path == kResult) return ts_type(t.args[0], types);
  if (t.path == kChannel) return fmt::format("Channel<{}>", ts_type(t.args[0], types));
  const NamedType* named = types.find(t.path);
  return named ? named->name : "unknown";
}

std::string ts_type(const TypeDesc& t, const TypeCollection& types) {
  switch (t.kind) {
    case DescKind::kBool:
      return "boolean";
    case DescKind::kU8:
    case DescKind::kU32:
    case DescKind::kU64:
    case DescKind::kF32:
    case DescKind::kF64:
      return "number";
    case DescKind::kUnit:
      return "null";
    case DescKind::kTuple: {
      std::string out = "[";
      for (std::size_t i = 0; i < t.args.size(); ++i) {
        if (i > 0) out += ", ";
        out += ts_type(t.args[i], types);
      }
      return out + "]";
    }
    case DescKind::kOptional:
      return ts_type(t.args[0], types) + " | null";
    case DescKind::kNamed:
      return ts_named(t, types);
  }
  return "unknown";
}

std::string ts_doc(std::string_view doc, std::string_view indent) {
  if (doc.empty()) return {};
  std::string out = fmt::format("{}/**\n", indent);
  std::size_t begin = 0;
  while (begin <= doc.size()) {
    auto end = doc.find('\n', begin);
    if (end == std::string_view::npos) end = doc.size();
    out += fmt::format("{} *{}\n", indent, doc.substr(begin, end - begin));
    begin = end + 1;
  }
  out += fmt::format("{} */\n", indent);
  return out;
}

}  // namespace

const NamedType* TypeCollection::find(const std::string& path) const {
  auto it = index_.find(path);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

std::vector<CommandDescription> export_description(TypeCollection& types) {
  std::vector<CommandDescription> out;
  out.reserve(kCommandCount);
  for (const auto& command : command_table()) {
    CommandDescription d;
    d.is_async = command.is_async;
    d.name = std::string(command.name);
    for (const auto& arg : command.args) {
      auto type = describe(types, arg.type);
      d.args.emplace_back(std::string(arg.name), std::move(type));
    }
    if (command.result) {
      auto value = describe(types, *command.result);
      auto error = error_type(types);
      d.result =
          general(types, kResult, "expected", {"T", "E"}, {std::move(value), std::move(error)});
    }
    d.doc = std::string(command.doc);
    out.push_back(std::move(d));
  }
  return out;
}

std::string typescript(const std::vector<CommandDescription>& commands,
                       const TypeCollection& types) {
  std::string out =
      "// Generated by the tovana_bindings tool from the native command table; do not edit.\n"
      "// Regenerate with: cmake --build build --target tovana_bindings &&\n"
      "//   build/src/app/tovana_bindings web/src/bindings.ts\n"
      "\n"
      "/** Sends one command with its arguments; resolves with its result or rejects with the\n"
      " * error's text. */\n"
      "export type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;\n"
      "\n"
      "/** A channel that the interface created; the native side sends TSend messages on it. */\n"
      "export interface Channel<TSend> {\n"
      "  readonly id: number;\n"
      "  onmessage: (message: TSend) => void;\n"
      "}\n";

  for (const auto& [path, t] : types.entries()) {
    if (t.shape == Shape::kGeneral) continue;
    out += '\n';
    out += ts_doc(t.doc, "");
    switch (t.shape) {
      case Shape::kRecord:
        out += fmt::format("export type {} = {{\n", t.name);
        for (const auto& f : t.fields) {
          out += ts_doc(f.doc, "  ");
          out += fmt::format("  {}: {};\n", f.name, ts_type(f.type, types));
        }
        out += "};\n";
        break;
      case Shape::kWrapper:
        out += fmt::format("export type {} = {};\n", t.name, ts_type(t.fields[0].type, types));
        break;
      case Shape::kEnumeration: {
        std::string spellings;
        for (const auto& v : t.variants) {
          if (!spellings.empty()) spellings += " | ";
          spellings += fmt::format("\"{}\"", v);
        }
        out +=
            fmt::format("export type {} = {};\n", t.name, spellings.empty() ? "never" : spellings);
        break;
      }
      case Shape::kTagged:
        out += fmt::format("export type {} =\n", t.name);
        for (std::size_t v = 0; v < t.variants.size(); ++v) {
          out += fmt::format("  | {{ {}: \"{}\"", t.tag, t.variants[v]);
          for (const auto& f : t.variant_fields[v])
            out += fmt::format("; {}: {}", f.name, ts_type(f.type, types));
          out += " }";
          out += v + 1 == t.variants.size() ? ";\n" : "\n";
        }
        break;
      case Shape::kContentTagged:
        out += fmt::format("export type {} =\n", t.name);
        for (std::size_t v = 0; v < t.variants.size(); ++v) {
          out += fmt::format("  | {{ {}: \"{}\"", t.tag, t.variants[v]);
          const auto& fields = t.variant_fields[v];
          if (fields.size() == 1 && fields[0].name == "0") {
            out += fmt::format("; {}: {}", t.content, ts_type(fields[0].type, types));
          } else if (!fields.empty()) {
            std::string inner;
            for (const auto& f : fields)
              inner += fmt::format("{}{}: {}", inner.empty() ? "" : "; ", f.name,
                                   ts_type(f.type, types));
            out += fmt::format("; {}: {{ {} }}", t.content, inner);
          }
          out += " }";
          out += v + 1 == t.variants.size() ? ";\n" : "\n";
        }
        break;
      default:
        out += fmt::format("export type {} = unknown;\n", t.name);
        break;
    }
  }

  out += "\nexport function commands(invoke: Invoke) {\n  return {\n";
  for (const auto& c : commands) {
    out += ts_doc(c.doc, "    ");
    // Optional arguments at the end may be left out of the call.
    std::size_t required = c.args.size();
    while (required > 0 && c.args[required - 1].second.kind == DescKind::kOptional)
      --required;
    std::string params, keys;
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      const auto& [name, type] = c.args[i];
      auto key = argument_key(name);
      if (!params.empty()) params += ", ";
      params += fmt::format("{}{}: {}", key, i >= required ? "?" : "", ts_type(type, types));
      if (!keys.empty()) keys += ", ";
      keys += key;
    }
    std::string result = c.result ? ts_type(*c.result, types) : "null";
    out += fmt::format("    {}: ({}) =>\n      invoke(\"{}\", {{{}}}) as Promise<{}>,\n",
                       argument_key(c.name), params, c.name, keys.empty() ? "" : " " + keys + " ",
                       result);
  }
  out += "  };\n}\n";
  return out;
}

std::string typescript() {
  TypeCollection types;
  auto commands = export_description(types);
  return typescript(commands, types);
}

}  // namespace tovana::app::bindings
