/*
 * Reads the server's JSON answers into the record types of cloud/types.hpp and writes a
 * TranslateRequest as JSON. Each reader lists its keys as Field entries: a key, whether it is
 * required, and a closure that reads the value into a member of a local record. It hands them to
 * strict_json::object, and returns the record only if that call succeeds. Each read_record<T>
 * specialisation wraps its reader in strict_json::whole, which reads the complete text. to_json
 * builds the request with nlohmann::ordered_json, so keys come out in the order they are inserted.
 */
#include "cloud/types.hpp"

#include "cloud/strict_json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

namespace tovana::cloud {

namespace {

namespace sj = strict_json;
using sj::Cursor;
using sj::Field;
using sj::Result;

// Field helpers: each binds a key to a member and to the reader of its type.
template <class T, class F>
Field field(std::string_view key, bool required, T& out, F read) {
  // The closure captures out by reference, so a Field must not outlive the record it fills. Every
  // reader here uses its fields within the same call. TRY returns a read error before the member
  // is assigned.
  return Field{key, required, [&out, read](Cursor& c) -> Result<void> {
                 out = TRY(read(c));
                 return {};
               }};
}

Field required_text(std::string_view key, std::string& out) {
  return field(key, true, out, sj::text);
}
Field required_number(std::string_view key, double& out) {
  return field(key, true, out, sj::number);
}
Field required_unsigned(std::string_view key, std::uint64_t& out) {
  return field(key, true, out, sj::unsigned_integer);
}
Field required_bool(std::string_view key, bool& out) {
  return field(key, true, out, sj::boolean);
}

// The optional_ helpers accept a missing key and also a null, which becomes none. A plain
// field(..., false, ...) accepts a missing key, which keeps the member's default, but not a null;
// baseOnlyCredits and status rely on this.
Field optional_text(std::string_view key, std::optional<std::string>& out) {
  return field(key, false, out, [](Cursor& c) { return sj::optional(c, sj::text); });
}
Field optional_number(std::string_view key, std::optional<double>& out) {
  return field(key, false, out, [](Cursor& c) { return sj::optional(c, sj::number); });
}
Field optional_unsigned(std::string_view key, std::optional<std::uint64_t>& out) {
  return field(key, false, out, [](Cursor& c) { return sj::optional(c, sj::unsigned_integer); });
}

template <class T, class F>
Field required_list(std::string_view key, std::vector<T>& out, F read) {
  // Reads a JSON array, applying read to each element in turn.
  return field(key, true, out, [read](Cursor& c) { return sj::list(c, read); });
}

// A record's own fields followed by the ticket keys, which stand beside them and are checked
// after them.
template <std::size_t N>
std::array<Field, N + 2> with_ticket(Ticket& t, std::array<Field, N> own) {
  // For PageCharge, N = 4, so the array has 6 entries with ticket at 4 and url at 5. Marking them
  // deferred makes a missing own key, such as pageId, be reported before a missing ticket key.
  std::array<Field, N + 2> all;
  std::move(own.begin(), own.end(), all.begin());
  all[N] = required_text("ticket", t.ticket);
  all[N + 1] = required_text("url", t.url);
  all[N].deferred = true;
  all[N + 1].deferred = true;
  return all;
}

template <std::size_t N>
Result<void> object(Cursor& c, std::string_view expected, std::array<Field, N> fields) {
  // The span points into this call's own copy of the array, which outlives the object() call.
  return sj::object(c, expected, std::span<Field>(fields));
}

Result<MeUser> read_me_user(Cursor& c) {
  MeUser v;
  // "struct MeUser" is the name used in type errors, as in "expected struct LatestVersion".
  TRY(object(c, "struct MeUser",
             std::array{required_text("email", v.email), required_text("name", v.name)}));
  return v;
}

Result<LatestVersion> read_latest_version(Cursor& c) {
  LatestVersion v;
  TRY(object(c, "struct LatestVersion",
             std::array{optional_text("windows", v.windows), optional_text("macos", v.macos)}));
  return v;
}

Result<Me> read_me(Cursor& c) {
  Me v;
  // user and latestVersion must be objects, so a null for either is a type error. Absent keys keep
  // the defaults of Me.
  TRY(object(c, "struct Me",
             std::array{
                 field("user", true, v.user, read_me_user),
                 required_number("credits", v.credits),
                 field("baseOnlyCredits", false, v.base_only_credits, sj::number),
                 optional_unsigned("concurrency", v.concurrency),
                 field("latestVersion", true, v.latest_version, read_latest_version),
             }));
  return v;
}

Result<Status> read_status(Cursor& c) {
  Status v;
  TRY(object(c, "struct Status",
             std::array{required_text("imaging", v.imaging), required_text("since", v.since)}));
  return v;
}

Result<ModelOffer> read_model_offer(Cursor& c) {
  ModelOffer v;
  TRY(object(c, "struct ModelOffer",
             std::array{
                 required_text("id", v.id),
                 required_number("readPagePrice", v.read_page_price),
                 required_number("pagePrice", v.page_price),
                 required_number("linePrice", v.line_price),
                 required_bool("base", v.base),
             }));
  return v;
}

Result<Models> read_models(Cursor& c) {
  Models v;
  TRY(object(c, "struct Models",
             std::array{
                 required_list("models", v.models, read_model_offer),
                 required_text("default", v.default_model),
             }));
  return v;
}

Result<FoundPage> read_found_page(Cursor& c) {
  FoundPage v;
  // An absent status keeps FoundPage's default, "open", as the tests expect.
  TRY(object(c, "struct FoundPage",
             std::array{
                 required_text("pageId", v.page_id),
                 field("status", false, v.status, sj::text),
                 optional_number("price", v.price),
                 optional_text("expiresAt", v.expires_at),
             }));
  return v;
}

Result<AgreedPage> read_agreed_page(Cursor& c) {
  AgreedPage v;
  TRY(object(c, "struct AgreedPage",
             std::array{
                 required_text("pageId", v.page_id),
                 required_number("credits", v.credits),
                 required_number("price", v.price),
             }));
  return v;
}

Result<CallTicket> read_call_ticket(Cursor& c) {
  CallTicket v;
  TRY(object(c, "struct CallTicket",
             with_ticket(v.ticket, std::array{optional_text("model", v.model)})));
  return v;
}

Result<PageCharge> read_page_charge(Cursor& c) {
  PageCharge v;
  TRY(object(c, "struct PageCharge",
             with_ticket(v.ticket, std::array{
                                       required_text("pageId", v.page_id),
                                       required_number("credits", v.credits),
                                       required_bool("charged", v.charged),
                                       optional_text("expiresAt", v.expires_at),
                                   })));
  return v;
}

Result<RedrawStarted> read_redraw_started(Cursor& c) {
  RedrawStarted v;
  TRY(object(c, "struct RedrawStarted",
             with_ticket(v.ticket, std::array{
                                       required_text("id", v.id),
                                       required_number("credits", v.credits),
                                   })));
  return v;
}

Result<Point> read_point(Cursor& c) {
  // Checking for the array start first makes a non-array fail with "expected a point of two
  // numbers" rather than with the list reader's own text.
  if (c.peek().kind != sj::Token::Kind::ArrayBegin) {
    return tl::make_unexpected(sj::invalid_type(c.peek(), "a point of two numbers"));
  }
  std::vector<double> xy = TRY(sj::list(c, sj::number));
  // For example, [1] gives "invalid length 1" and [1,2,3] gives "invalid length 3".
  if (xy.size() != 2) {
    return tl::make_unexpected(
        fmt::format("invalid length {}, expected a point of two numbers", xy.size()));
  }
  // The doubles are narrowed to float, so 90.5 is kept exactly.
  return Point{static_cast<float>(xy[0]), static_cast<float>(xy[1])};
}

Result<std::vector<Polygon>> read_polygon_list(Cursor& c) {
  // Reads a list of polygons, each of which is a list of points.
  return sj::list(c, [](Cursor& c) { return sj::list(c, read_point); });
}

Result<Polygons> read_polygons(Cursor& c) {
  Polygons v;
  TRY(object(c, "struct Polygons",
             std::array{
                 field("bubbles", true, v.bubbles, read_polygon_list),
                 field("sfx", true, v.sfx, read_polygon_list),
                 field("glyphs", true, v.glyphs, read_polygon_list),
                 field("price", false, v.price, sj::number),
                 field("within", false, v.within, sj::boolean),
             }));
  return v;
}

Result<ReadSegment> read_read_segment(Cursor& c) {
  ReadSegment v;
  TRY(object(c, "struct ReadSegment",
             std::array{
                 required_unsigned("id", v.id),
                 required_text("kind", v.kind),
                 required_text("source", v.source),
             }));
  return v;
}

Result<read_call::Response> read_read_response(Cursor& c) {
  read_call::Response v;
  // The type name in errors is "struct Response", not the namespaced name.
  TRY(object(c, "struct Response",
             std::array{required_list("segments", v.segments, read_read_segment)}));
  return v;
}

Result<TranslatedLine> read_translated_line(Cursor& c) {
  TranslatedLine v;
  TRY(object(c, "struct TranslatedLine",
             std::array{required_text("id", v.id), required_text("translation", v.translation)}));
  return v;
}

Result<TranslatedLines> read_translated_lines(Cursor& c) {
  TranslatedLines v;
  TRY(object(c, "struct TranslatedLines",
             std::array{required_list("lines", v.lines, read_translated_line)}));
  return v;
}

Result<DeviceCode> read_device_code(Cursor& c) {
  DeviceCode v;
  TRY(object(c, "struct DeviceCode",
             std::array{
                 required_text("device_code", v.device_code),
                 required_text("user_code", v.user_code),
                 required_text("verification_uri_complete", v.verification_uri_complete),
                 required_unsigned("expires_in", v.expires_in),
                 required_unsigned("interval", v.interval),
             }));
  return v;
}

}  // namespace

std::string open() {
  return "open";
}

// Defines one explicit specialisation of read_record per record type. Each text must hold exactly
// one value, with white space allowed around it.
#define TOVANA_CLOUD_READER(Type, reader)                                    \
  template <>                                                                \
  tl::expected<Type, std::string> read_record<Type>(std::string_view text) { \
    return sj::whole<Type>(text, reader);                                    \
  }

TOVANA_CLOUD_READER(Me, read_me)
TOVANA_CLOUD_READER(Status, read_status)
TOVANA_CLOUD_READER(Models, read_models)
TOVANA_CLOUD_READER(FoundPage, read_found_page)
TOVANA_CLOUD_READER(AgreedPage, read_agreed_page)
TOVANA_CLOUD_READER(CallTicket, read_call_ticket)
TOVANA_CLOUD_READER(PageCharge, read_page_charge)
TOVANA_CLOUD_READER(RedrawStarted, read_redraw_started)
TOVANA_CLOUD_READER(Polygons, read_polygons)
TOVANA_CLOUD_READER(read_call::Response, read_read_response)
TOVANA_CLOUD_READER(TranslatedLines, read_translated_lines)
TOVANA_CLOUD_READER(DeviceCode, read_device_code)

#undef TOVANA_CLOUD_READER

std::string to_json(const TranslateRequest& request) {
  using nlohmann::ordered_json;
  ordered_json glossary = ordered_json::array();
  for (const auto& term : request.glossary) {
    // Each glossary term is written as an object with source before target.
    glossary.push_back(ordered_json{{"source", term.source}, {"target", term.target}});
  }
  ordered_json lines = ordered_json::array();
  for (const auto& line : request.lines) {
    // current and note are added only when set, so an unset one is left out rather than written as
    // null. The key order is id, source, current, note.
    ordered_json l = ordered_json::object();
    l["id"] = line.id;
    l["source"] = line.source;
    if (line.current) l["current"] = *line.current;
    if (line.note) l["note"] = *line.note;
    lines.push_back(std::move(l));
  }
  // The top-level keys are written in the order glossary, context, notes, lines. dump(-1) writes
  // compact text, and ensure_ascii=false keeps non-ASCII characters as raw UTF-8.
  ordered_json doc = ordered_json::object();
  doc["glossary"] = std::move(glossary);
  doc["context"] = request.context;
  doc["notes"] = request.notes;
  doc["lines"] = std::move(lines);
  // Text that is not valid UTF-8 is replaced rather than failing the whole page.
  return doc.dump(-1, ' ', /*ensure_ascii=*/false, ordered_json::error_handler_t::replace);
}

}  // namespace tovana::cloud
