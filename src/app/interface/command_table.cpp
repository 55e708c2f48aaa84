/*
 * Gives the interface three things: a text key for each context parameter, the interface's
 * argument key for each snake_case argument name, and one fixed table of commands. Each table
 * entry gives a command's name, its arguments as snake_case names paired with types, its result
 * type, the context parameters it needs, a flag, and a doc string. The table is built once on
 * first use and is then shared read-only by every caller. Callers can pair context_key and
 * argument_key with the table to turn a command's context list and argument names into the keys
 * used on each side.
 */
#include "app/interface/command_table.hpp"

namespace tovana::app {

// Returns one fixed lowercase snake_case key for each ContextParam enumerator, spelled the same as
// the enumerator without its k prefix. For example, kCanvasChannel gives "canvas_channel". The
// keys are string literals, so the returned view stays valid for the whole program.
std::string_view context_key(ContextParam param) {
  // The switch has no default, so a compiler that checks enumeration switches can flag an
  // enumerator added to ContextParam without a case here. Without such a case, that enumerator's
  // key would silently be "?".
  switch (param) {
    case ContextParam::kAccount:
      return "account";
    case ContextParam::kProject:
      return "project";
    case ContextParam::kCurrent:
      return "current";
    case ContextParam::kDesktop:
      return "desktop";
    case ContextParam::kCanvasChannel:
      return "canvas_channel";
    case ContextParam::kJobChannel:
      return "job_channel";
    case ContextParam::kProcessing:
      return "processing";
    case ContextParam::kPending:
      return "pending";
    case ContextParam::kLibrary:
      return "library";
    case ContextParam::kHandle:
      return "handle";
    case ContextParam::kWindow:
      return "window";
  }
  // This is reached only by a value that matches none of the cases, such as an integer cast to
  // ContextParam. Such a value gets "?" rather than undefined behaviour from running off the end
  // of a non-void function.
  return "?";
}

// Turns a snake_case name into lowerCamelCase by dropping each underscore and capitalising the
// letter after it. For example, "expected_revision" gives "expectedRevision" and "on_progress"
// gives "onProgress". A leading underscore is dropped without capitalising, so "_x" gives "x".
// Several underscores in a row act as one, so "a__b" gives "aB". A trailing underscore simply
// disappears. An empty input gives an empty result.
std::string argument_key(std::string_view snake_name) {
  // The result is built one character at a time. It never holds an underscore, because every
  // underscore is consumed by the branch below.
  std::string out;
  // This is true only when the previous input character was an underscore that followed at least
  // one emitted character. It asks for the next character to be upper-cased.
  bool upper = false;
  // A single pass over the input, so the cost is linear in its length. The output is never longer
  // than the input.
  for (char c : snake_name) {
    // Underscores only set the flag and are never copied to the output.
    if (c == '_') {
      // Checking out.empty() keeps the first emitted letter lowercase even after leading
      // underscores, so "__id" gives "id" and not "Id". A second underscore in a row sets the flag
      // again to the same value, which is why runs of underscores act as one.
      upper = !out.empty();
      // Skips the flag reset at the end of the loop body, so the request to capitalise survives
      // until a non-underscore character arrives.
      continue;
    }
    // Only ASCII 'a' to 'z' are upper-cased, by shifting from 'a' to 'A', so 'r' after an
    // underscore becomes 'R'. Digits, capitals and other bytes after an underscore are copied
    // unchanged: "page_2" gives "page2" and "a_B" gives "aB". No locale is consulted, so the
    // result is the same on every machine.
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    // Any copied character ends the capitalisation request, so only the single character right
    // after an underscore run is affected.
    upper = false;
  }
  // The result is returned by value. For the argument names used in the table, this is the
  // camelCase spelling, such as "sourceLanguage" for "source_language".
  return out;
}

// Returns the single command table, built on the first call. A function-local static is
// initialised exactly once even when the first calls come from several threads at once. The
// reference stays valid until the program ends, and since the vector is const, callers can only
// read it.
const std::vector<Command>& command_table() {
  // Each entry is Command(name, arguments, result, context parameters, flag, doc). Argument names
  // are snake_case, and argument_key gives their interface spelling, as in "expectedRevision" in
  // commit_transform's doc. Wherever an entry's result or argument is built with opt, the bindings
  // show it as `T | null`. report_timing is the only entry whose result is std::nullopt, whose
  // context list is empty and whose flag is false; every other entry passes true. Doc strings
  // begin with a space, and get_account, subscribe and undo have none. The bindings describe
  // commands in this order, so reordering entries reorders the generated bindings.
  static const std::vector<Command> table{
      Command("get_account", {}, named("TovanaAccount"), {ContextParam::kAccount}, true, ""),
      Command("get_models", {{"refresh", boolean()}}, named("TranslationModels"),
              {ContextParam::kAccount}, true,
              " The translation models the online service offers and their prices; the list is "
              "kept once asked, refresh asks the service again."),
      Command("set_default_model", {{"model", opt(string())}}, unit(), {ContextParam::kAccount},
              true,
              " Settings: the default translation model for new projects; none means the one the "
              "service names."),
      Command("get_service_status", {}, named("ServiceStatus"), {ContextParam::kAccount}, true,
              " The online service's status."),
      Command("get_project_context", {}, named("ProjectContextView"),
              {ContextParam::kProject, ContextParam::kAccount}, true,
              " The open project's translation context."),
      Command("set_project_context", {{"story", named("Story")}}, named("ProjectContextView"),
              {ContextParam::kHandle, ContextParam::kProject, ContextParam::kAccount}, true,
              " Saves the open project's story, characters and glossary choice, used for the pages "
              "read and lines translated from then on."),
      Command("list_glossaries", {}, list(named("Glossary")), {ContextParam::kAccount}, true,
              " All glossaries."),
      Command("save_glossary", {{"glossary", named("Glossary")}}, named("Glossary"),
              {ContextParam::kAccount}, true,
              " Adds a glossary (one without an id) or replaces one; returns it as saved."),
      Command("delete_glossary", {{"id", string()}}, unit(), {ContextParam::kAccount}, true,
              " Deletes a glossary; projects that used it translate without one."),
      Command("get_keep_sound_effects", {}, boolean(), {ContextParam::kAccount}, true,
              " Settings: leave sound effects untouched (kept with the application's data)."),
      Command("set_keep_sound_effects", {{"keep", boolean()}}, unit(), {ContextParam::kAccount},
              true,
              " true leaves every sound effect as drawn; false, the default, translates those on a "
              "plain background; for pages translated from then on."),
      Command("get_concurrency", {}, named("ConcurrencySetting"), {ContextParam::kAccount}, true,
              " How many requests go to the online service at once, the maximum, and the service's "
              "limit."),
      Command("set_concurrency", {{"requests", u32()}}, named("ConcurrencySetting"),
              {ContextParam::kAccount}, true,
              " Requests sent at once, 1 to the setting's maximum, from the next request; the "
              "service's own limit for the account still applies."),
      Command("sign_in", {{"on_event", channel(named("SignInEvent"))}}, unit(),
              {ContextParam::kAccount}, true,
              " Starts the browser device-code sign-in (RFC 8628); events arrive on the channel; "
              "starting again abandons the previous attempt."),
      Command("sign_out", {}, unit(), {ContextParam::kAccount}, true,
              " Forgets the saved sign-in."),
      Command("subscribe",
              {{"on_canvas", channel(named("CanvasState"))},
               {"on_job", channel(named("Job"))},
               {"on_project", channel(opt(named("ProjectInfo")))}},
              named("StartupState"), {ContextParam::kHandle}, true, ""),
      Command("remove_import_images", {{"indices", list(u32())}}, named("ImportPreview"),
              {ContextParam::kPending}, true,
              " Leaves images of the chosen volume out of the import (their files stay); indices "
              "are positions in the volume."),
      Command("cut_import_webtoon", {{"on_progress", channel(named("TaskProgress"))}},
              named("WebtoonPreview"), {ContextParam::kPending}, true,
              " Cuts the chosen images as a webtoon into pages."),
      Command("get_webtoon_thumbnail", {{"index", u32()}}, named("ThumbnailBytes"),
              {ContextParam::kPending}, true,
              " A page of the webtoon being imported, for the preview."),
      Command("get_project", {}, opt(named("ProjectInfo")), {ContextParam::kProject}, true,
              " The open project, or nothing."),
      Command("get_pages", {}, list(named("PageSummary")), {ContextParam::kProject}, true,
              " The open project's pages."),
      Command("get_page", {}, opt(named("Page")), {ContextParam::kProject}, true,
              " The current page, or nothing."),
      Command("list_projects", {}, list(named("ProjectSummary")),
              {ContextParam::kLibrary, ContextParam::kProject}, true,
              " The library's projects with their shelf summaries."),
      Command("create_project", {{"name", string()}}, unit(), {ContextParam::kHandle}, true,
              " Creates an empty project in the library and opens it."),
      Command("open_project", {{"name", string()}}, unit(), {ContextParam::kHandle}, true,
              " Opens a library project in place of the open one."),
      Command("delete_project", {{"name", string()}}, unit(), {ContextParam::kHandle}, true,
              " Deletes a library project."),
      Command("rename_project", {{"name", string()}, {"new_name", string()}}, string(),
              {ContextParam::kHandle}, true,
              " Renames a project; the open project is closed, renamed and opened again; returns "
              "the new name."),
      Command("project_folder", {{"name", string()}}, string(), {ContextParam::kLibrary}, true,
              " The project's folder, for showing it in the file browser."),
      Command("close_project", {}, unit(), {ContextParam::kHandle}, true,
              " Closes the open project."),
      Command("import", {{"source", named("PageImportSource")}, {"after", opt(named("EntityId"))}},
              unit(),
              {ContextParam::kWindow, ContextParam::kDesktop, ContextParam::kProject,
               ContextParam::kProcessing, ContextParam::kCanvasChannel},
              true,
              " Adds images, archives or PDFs picked in a dialog or dropped to the open project, "
              "after the given page."),
      Command(
          "choose_import",
          {{"source", named("PageImportSource")}, {"on_progress", channel(named("TaskProgress"))}},
          opt(named("ImportPreview")), {ContextParam::kWindow, ContextParam::kPending}, true,
          " Picks a volume and decodes it for the import screen; nothing when cancelled."),
      Command("get_import_thumbnail", {{"index", u32()}}, named("ThumbnailBytes"),
              {ContextParam::kPending}, true,
              " A page of the chosen volume, for the page-order preview."),
      Command("create_project_from_import",
              {{"name", string()},
               {"source_language", string()},
               {"target_language", string()},
               {"right_to_left", boolean()},
               {"in_order", boolean()},
               {"webtoon", boolean()}},
              unit(), {ContextParam::kHandle}, true,
              " Creates a project from the chosen volume, translated from the source into the "
              "target language, read right to left or not, translated in order or several pages at "
              "once, and opens it."),
      Command("find_import_language", {}, opt(string()), {ContextParam::kHandle}, true,
              " The language of the volume chosen for import: a language code, or nothing when "
              "unsure (the user chooses)."),
      Command("set_source_language", {{"source_language", string()}}, unit(),
              {ContextParam::kHandle}, true,
              " The project's source language, before any page is read, and the reading direction "
              "with it."),
      Command("set_target_language", {{"target_language", string()}}, unit(),
              {ContextParam::kHandle}, true,
              " The language of the project's one edition, changed freely until the first page is "
              "read; after that further languages are editions (add_edition). Pages translated "
              "before keep their translation."),
      Command(
          "select_edition", {{"language", string()}}, unit(), {ContextParam::kHandle}, true,
          " Opens one of the project's editions; pages show, count and run in it from then on."),
      Command("add_edition", {{"language", string()}, {"model", opt(string())}}, named("JobId"),
              {ContextParam::kHandle}, true,
              " Makes and opens an edition in another language, then translates every page into it "
              "as a job (pages already read at the model's page price, the others at the page "
              "price); model none means the project's."),
      Command("set_project_model", {{"model", string()}}, unit(), {ContextParam::kHandle}, true,
              " The model the open project's pages are translated with; pages translated before "
              "keep their translation."),
      Command("set_translate_in_order", {{"in_order", boolean()}}, unit(), {ContextParam::kHandle},
              true,
              " true: one page after another, each with the pages before it as context; false: "
              "several pages at once, each on its own; from the next run."),
      Command("set_translator_notes", {{"notes", string()}}, unit(), {ContextParam::kHandle}, true,
              " The open project's notes for the translator, used for the pages read and lines "
              "translated from then on."),
      Command("report_timing", {{"label", string()}, {"detail", string()}}, std::nullopt, {}, false,
              " A timing measured in the interface, written to the application log, to find what "
              "is slow on the user's computer."),
      Command("select_page", {{"page", named("EntityId")}}, named("PageSelection"),
              {ContextParam::kDesktop, ContextParam::kProject, ContextParam::kCanvasChannel}, true,
              " Makes a page current and shows it on the canvas."),
      Command("rename_page", {{"page", named("EntityId")}, {"label", string()}}, unit(),
              {ContextParam::kDesktop, ContextParam::kProject, ContextParam::kCanvasChannel}, true,
              " Renames a page."),
      Command("delete_pages", {{"pages", list(named("EntityId"))}}, unit(),
              {ContextParam::kDesktop, ContextParam::kProject, ContextParam::kCanvasChannel}, true,
              " Deletes pages."),
      Command("move_pages",
              {{"pages", list(named("EntityId"))}, {"before", opt(named("EntityId"))}}, unit(),
              {ContextParam::kDesktop, ContextParam::kProject, ContextParam::kCanvasChannel}, true,
              " Moves pages in the page order."),
      Command("set_source_text", {{"layer", named("EntityId")}, {"text", string()}}, unit(),
              {ContextParam::kDesktop, ContextParam::kProject, ContextParam::kCanvasChannel}, true,
              " Corrects a line's source text."),
      Command("set_translation", {{"layer", named("EntityId")}, {"text", opt(string())}}, unit(),
              {ContextParam::kDesktop, ContextParam::kProject, ContextParam::kCanvasChannel,
               ContextParam::kHandle},
              true, " Sets a line's translation."),
      Command("add_mask",
              {{"page", named("EntityId")},
               {"x", f64()},
               {"y", f64()},
               {"width", f64()},
               {"height", f64()}},
              named("EntityId"),
              {ContextParam::kDesktop, ContextParam::kProject, ContextParam::kCanvasChannel}, true,
              " Masks a rectangle of the page off from translation; returns the mask."),
      Command("remove_mask", {{"mask", named("EntityId")}}, unit(),
              {ContextParam::kDesktop, ContextParam::kProject, ContextParam::kCanvasChannel}, true,
              " Removes a mask."),
      Command("clear_masks", {{"page", named("EntityId")}}, unit(),
              {ContextParam::kDesktop, ContextParam::kProject, ContextParam::kCanvasChannel}, true,
              " Removes every mask on a page; the translation stays until the page is translated "
              "again."),
      Command("retranslate_page", {{"page", named("EntityId")}, {"model", opt(string())}},
              named("JobId"),
              {ContextParam::kHandle, ContextParam::kDesktop, ContextParam::kCanvasChannel}, true,
              " Translates a page over from scratch: the pipeline's regions, text and cleanup on "
              "it are dropped, then the full pipeline runs as a job; costs a page; model none "
              "means the project's."),
      Command("set_typography", {{"updates", list(named("TypographyUpdate"))}}, unit(),
              {ContextParam::kDesktop, ContextParam::kProject, ContextParam::kCanvasChannel}, true,
              " Sets the typography of lines."),
      Command("preview_translation", {{"layer", named("EntityId")}, {"text", opt(string())}},
              unit(),
              {ContextParam::kDesktop, ContextParam::kProject, ContextParam::kCanvasChannel}, true,
              " Draws the text being typed as it will be lettered, without saving it; text none "
              "shows the page as saved again."),
      Command("fill_box", {{"layers", list(named("EntityId"))}}, unit(),
              {ContextParam::kDesktop, ContextParam::kProject, ContextParam::kCanvasChannel}, true,
              " The lines are set at the largest size that fits their box, and that size becomes "
              "their size; one undo step."),
      Command("set_visibility",
              {{"layers", list(named("EntityId"))},
               {"visible", opt(boolean())},
               {"opacity", opt(f32())}},
              unit(),
              {ContextParam::kDesktop, ContextParam::kProject, ContextParam::kCanvasChannel}, true,
              " Shows or hides layers and sets their opacity."),
      Command("delete_layers", {{"layers", list(named("EntityId"))}}, unit(),
              {ContextParam::kDesktop, ContextParam::kProject, ContextParam::kCanvasChannel}, true,
              " Deletes layers."),
      Command("move_layer",
              {{"layer", named("EntityId")}, {"parent", named("EntityId")}, {"index", u32()}},
              named("Page"),
              {ContextParam::kDesktop, ContextParam::kProject, ContextParam::kCanvasChannel}, true,
              " Moves a layer under a parent at a position; returns the page."),
      Command("undo", {}, unit(),
              {ContextParam::kDesktop, ContextParam::kProject, ContextParam::kCanvasChannel,
               ContextParam::kHandle},
              true, ""),
      Command("redo", {}, unit(),
              {ContextParam::kDesktop, ContextParam::kProject, ContextParam::kCanvasChannel,
               ContextParam::kHandle},
              true, " Redoes the last undone step."),
      Command("process", {{"scope", named("Scope")}, {"operation", named("Operation")}},
              named("JobId"),
              {ContextParam::kHandle, ContextParam::kProject, ContextParam::kProcessing,
               ContextParam::kJobChannel},
              true, " Starts a processing job over the scope with the operation's stages."),
      Command("stop_job", {{"job", named("JobId")}}, unit(), {ContextParam::kProcessing}, true,
              " Stops the running job."),
      Command("export",
              {{"format", named("ExportFormat")},
               {"pages", opt(list(named("EntityId")))},
               {"on_progress", channel(named("TaskProgress"))}},
              opt(string()),
              {ContextParam::kWindow, ContextParam::kProject, ContextParam::kDesktop}, true,
              " Exports the given pages, or every page when none, in project order, after a save "
              "dialog; returns where it was saved, nothing when the dialog was cancelled."),
      Command("get_thumbnail", {{"page", named("EntityId")}}, named("ThumbnailBytes"),
              {ContextParam::kProject}, true, " A thumbnail of a page of the open project."),
      Command("get_project_cover", {{"name", string()}}, named("ThumbnailBytes"),
              {ContextParam::kProject, ContextParam::kLibrary}, true,
              " The first page of a project, for the project cards, open or not; empty when the "
              "project has no pages yet; kept in the project's folder, so a closed project is not "
              "opened for it again."),
      Command("get_fonts", {}, list(named("FontFamily")),
              {ContextParam::kDesktop, ContextParam::kAccount}, true, " The font catalogue."),
      Command("get_font_preview", {{"family_name", string()}, {"text", opt(string())}},
              named("FontPreviewBytes"), {ContextParam::kDesktop}, true,
              " The text drawn in a family, as image bytes."),
      Command("download_font",
              {{"family", string()}, {"on_progress", channel(named("FontDownload"))}}, unit(),
              {ContextParam::kDesktop, ContextParam::kAccount}, true,
              " Fetches a family of the application's font set that is not on this computer: each "
              "face from the online service, checked against the set's size and hash, kept in the "
              "font folder and used from then on; the channel is told the bytes so far; a face "
              "already in the folder is not fetched again."),
      Command("get_installed_fonts", {}, list(named("InstalledFont")), {ContextParam::kDesktop},
              true,
              " Every font installed on this computer except the application's own, with the "
              "target languages it has every character of."),
      Command("get_font_preferences", {}, named("FontPreferences"), {ContextParam::kAccount}, true,
              " Settings: the added fonts of this computer and the default fonts."),
      Command("set_font_preferences", {{"preferences", named("FontPreferences")}}, unit(),
              {ContextParam::kDesktop, ContextParam::kAccount}, true,
              " Saves the font preferences, used for lines lettered from then on; a default font "
              "is kept only for a target language and when it names a family."),
      Command("get_canvas_manifest", {{"generation", named("CanvasGeneration")}},
              named("CanvasBytes"), {ContextParam::kDesktop}, true,
              " The manifest packet of the shown frame."),
      Command("get_canvas_resource",
              {{"generation", named("CanvasGeneration")}, {"resource", string()}},
              named("CanvasBytes"), {ContextParam::kDesktop}, true,
              " A resource packet of the shown frame."),
      Command("prepare_canvas_page", {{"page", named("EntityId")}},
              opt(named("CanvasPagePreparation")), {ContextParam::kDesktop, ContextParam::kProject},
              true,
              " Prepares a page's frame in the background; nothing when a newer preparation "
              "superseded it."),
      Command("get_canvas_page_manifest",
              {{"page", named("EntityId")}, {"revision", named("Revision")}}, named("CanvasBytes"),
              {ContextParam::kDesktop}, true, " The manifest packet of a prepared page frame."),
      Command(
          "get_canvas_page_resource",
          {{"page", named("EntityId")}, {"revision", named("Revision")}, {"resource", string()}},
          named("CanvasBytes"), {ContextParam::kDesktop}, true,
          " A resource packet of a prepared page frame."),
      Command(
          "commit_transform",
          {{"expected_revision", named("Revision")}, {"elements", list(named("TransformFrame"))}},
          opt(named("Revision")),
          {ContextParam::kDesktop, ContextParam::kProject, ContextParam::kCanvasChannel}, true,
          " Stores moved, resized or rotated elements as one step, made on the revision "
          "expectedRevision."),
      Command("translate_pages",
              {{"pages", list(named("EntityId"))}, {"model", opt(string())}, {"agree", opt(f64())}},
              named("JobId"), {ContextParam::kHandle}, true,
              " Translates pages again with a model: only translation runs, for every line "
              "including edited ones, then the pages are lettered again; nothing is read again; "
              "model none means the project's."),
      Command("clear_translations",
              {{"page", named("EntityId")}, {"layers", list(named("EntityId"))}},
              opt(named("JobId")),
              {ContextParam::kHandle, ContextParam::kDesktop, ContextParam::kCanvasChannel}, true,
              " Clears lines' translations (reading and box stay); the page is lettered again so "
              "that their original lettering shows."),
      Command("read_line", {{"layer", named("EntityId")}, {"agree", f64()}}, named("JobId"),
              {ContextParam::kHandle}, true,
              " Reads a line added by add_line whose read was refused for its price, now that the "
              "user agreed to agree credits, then cleans and letters its page."),
      Command("commit_paint",
              {{"expected_revision", named("Revision")},
               {"layer", opt(named("EntityId"))},
               {"points", list(named("Point"))},
               {"brush", named("PaintBrush")}},
              named("LayerCommit"),
              {ContextParam::kDesktop, ContextParam::kProject, ContextParam::kCanvasChannel}, true,
              " Paints a stroke on the page's paint layer, above the artwork and under the "
              "lettering; layer none adds that layer."),
      Command("add_text_box", {{"frame", named("Frame")}}, named("LayerCommit"),
              {ContextParam::kDesktop, ContextParam::kProject, ContextParam::kCanvasChannel}, true,
              " A text box that the user types in; nothing is sent to the online service."),
      Command("commit_erase",
              {{"expected_revision", named("Revision")},
               {"layer", named("EntityId")},
               {"points", list(named("Point"))},
               {"diameter", f32()}},
              named("LayerCommit"),
              {ContextParam::kDesktop, ContextParam::kProject, ContextParam::kCanvasChannel}, true,
              " Erases paint from the page's paint layer; the artwork under it shows again."),
      Command("retouch_page", {{"page", named("EntityId")}, {"blocks", list(named("EntityId"))}},
              named("JobId"), {ContextParam::kHandle}, true,
              " Gets each chosen block of the page back from the online service without text, puts "
              "it back and letters the lines as they are; nothing is read or translated; one "
              "history step; a block that fails stays as it was; 2 credits a block, asked first."),
      Command("page_blocks", {{"page", named("EntityId")}}, list(named("PageBlock")),
              {ContextParam::kCurrent}, true,
              " The page's blocks in reading order, for a retouch; empty when all its text is in "
              "balloons or it has no lines."),
      Command("translate_line",
              {{"layer", named("EntityId")}, {"model", opt(string())}, {"agree", f64()}}, unit(),
              {ContextParam::kDesktop, ContextParam::kProject, ContextParam::kCanvasChannel,
               ContextParam::kHandle},
              true,
              " Translates one line again from its source text at the model's line price; agree is "
              "the most credits the user agreed to; the image is not read again; model none means "
              "the project's."),
      Command("add_line",
              {{"page", named("EntityId")},
               {"x", f64()},
               {"y", f64()},
               {"width", f64()},
               {"height", f64()},
               {"agree", f64()}},
              named("JobId"),
              {ContextParam::kHandle, ContextParam::kDesktop, ContextParam::kCanvasChannel}, true,
              " Adds a boxed line as the user's, then reads and translates it and cleans and "
              "letters its page, in two runs, the second once the first has finished; reading it "
              "(0.2 credits) and translating it (the model's line price) are asked first, agree "
              "being the most credits agreed to; a call refused for its price leaves the line on "
              "the page for read_line."),
      Command("agree_page", {{"page", named("EntityId")}, {"credits", f64()}}, named("JobId"),
              {ContextParam::kHandle, ContextParam::kDesktop, ContextParam::kCanvasChannel}, true,
              " The user agreed to the price of a page that a run skipped as over the allowance: "
              "the service charges it, the mark goes, the page is read and translated with the "
              "project's model, then cleaned and lettered; refused when the price changed."),
      Command(
          "set_lines_used",
          {{"page", named("EntityId")}, {"layers", list(named("EntityId"))}, {"used", boolean()}},
          opt(named("JobId")),
          {ContextParam::kHandle, ContextParam::kDesktop, ContextParam::kCanvasChannel}, true,
          " Turns lines on or off; a line turned off is hidden and keeps its original lettering; "
          "the page is cleaned again when it was cleaned before, and that run is returned."),
      Command(
          "delete_lines", {{"page", named("EntityId")}, {"layers", list(named("EntityId"))}},
          opt(named("JobId")),
          {ContextParam::kHandle, ContextParam::kDesktop, ContextParam::kCanvasChannel}, true,
          " Deletes lines (their layer, text and region), then cleans and letters the page again."),
      Command("swap_lines",
              {{"page", named("EntityId")}, {"a", named("EntityId")}, {"b", named("EntityId")}},
              opt(named("JobId")),
              {ContextParam::kHandle, ContextParam::kDesktop, ContextParam::kCanvasChannel}, true,
              " Two lines' translations change places; the page is lettered again."),
      Command("place_line",
              {{"page", named("EntityId")}, {"index", u32()}, {"layer", named("EntityId")}},
              opt(named("JobId")),
              {ContextParam::kHandle, ContextParam::kDesktop, ContextParam::kCanvasChannel}, true,
              " A script line not yet placed is put on a box; the page is lettered again."),
      Command("order_is_right", {{"page", named("EntityId")}}, unit(),
              {ContextParam::kHandle, ContextParam::kDesktop, ContextParam::kCanvasChannel}, true,
              " Removes the page's check-the-order mark; nothing is lettered again."),
      Command("choose_script", {}, opt(string()), {ContextParam::kWindow}, true,
              " A file dialog for a script (a text file); nothing when cancelled."),
      Command("read_script", {{"path", string()}}, named("ScriptSummary"), {ContextParam::kHandle},
              true, " What the chosen script holds for the volume."),
      Command("import_script", {{"path", string()}, {"day", string()}}, named("JobId"),
              {ContextParam::kHandle}, true,
              " Starts lettering a script: the pages it has lines for are segmented, their lines "
              "placed, cleaned and lettered; day is today's date by the user's clock in the form "
              "\"MM-DD\"."),
  };
  // The table is returned by reference, so each call after the first does no work beyond a guard
  // check, and callers holding the reference or element pointers see the same entries for the
  // program's lifetime.
  return table;
}

}  // namespace tovana::app
