#pragma once
// The records the online service answers with, and the one structured request sent to it.
//
// Every answer is read from the response text straight into its record, strictly: a required key
// that is missing or a key given twice fails the whole answer, a value of the wrong type fails it,
// and unknown keys at any level are skipped. Optional fields accept a missing key and null alike;
// a field with a default takes it when the key is missing, but null there is a type error.
// Reading errors name the key ("missing field `url`", "duplicate field `ticket`") or the expected
// form ("invalid type: null, expected struct LatestVersion").
//
// Four paid calls are made in two steps: a JSON request that answers with a record carrying a
// Ticket (`ticket` and `url` beside the record's own keys), then a multipart upload to the
// ticket's address, whose answer is the result record.

#include "base/try.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovana::cloud {

// --- Account and models --------------------------------------------------------------------

struct MeUser {
  std::string email;
  std::string name;
};

// The newest published application version per desktop platform.
struct LatestVersion {
  std::optional<std::string> windows;
  std::optional<std::string> macos;
};

// GET /api/v1/me.
struct Me {
  MeUser user;
  double credits = 0;
  // The part of `credits` that pays for the base model only.
  double base_only_credits = 0;
  // How many calls the service admits at once for this account; feeds the limiter.
  std::optional<std::uint64_t> concurrency;
  LatestVersion latest_version;
};

// GET /api/v1/status.
struct Status {
  std::string imaging;
  std::string since;
};

struct ModelOffer {
  std::string id;
  double read_page_price = 0;  // a page read as well as translated
  double page_price = 0;       // a page already read
  double line_price = 0;       // one line
  bool base = false;           // the model free pages pay for
};

// GET /api/v1/models.
struct Models {
  std::vector<ModelOffer> models;
  std::string default_model;  // the key `default`
};

// --- Pages ---------------------------------------------------------------------------------

// The default of FoundPage::status.
std::string open();

// POST /api/v1/page.
struct FoundPage {
  std::string page_id;
  std::string status = open();  // "over": more text than the price covers
  std::optional<double> price;
  std::optional<std::string> expires_at;
};

// POST /api/v1/page/agree.
struct AgreedPage {
  std::string page_id;
  double credits = 0;
  double price = 0;
};

// --- Tickets and charges of the two-step calls ----------------------------------------------

// Handed to coroutines, so not an aggregate (GCC 12 destroys an aggregate built inside a
// co_await expression twice); so is TranslateRequest.
struct Ticket {
  Ticket() = default;
  Ticket(std::string ticket, std::string url) : ticket(std::move(ticket)), url(std::move(url)) {}

  std::string ticket;  // the bearer token of the upload
  std::string url;     // the absolute address of the upload
};

// First step of POST /api/v1/read and /api/v1/translate.
struct CallTicket {
  std::optional<std::string> model;
  Ticket ticket;
};

// First step of POST /api/v1/segment.
struct PageCharge {
  std::string page_id;
  double credits = 0;
  bool charged = false;
  std::optional<std::string> expires_at;
  Ticket ticket;
};

// First step of POST /api/v1/redraw.
struct RedrawStarted {
  std::string id;  // polled at /api/v1/redraw/{id}
  double credits = 0;
  Ticket ticket;
};

// --- Results of the ticket uploads ------------------------------------------------------------

struct Point {
  float x = 0;
  float y = 0;
  bool operator==(const Point&) const = default;
};
using Polygon = std::vector<Point>;

// The segmentation's upload answer: outlines in page pixels.
struct Polygons {
  std::vector<Polygon> bubbles;
  std::vector<Polygon> sfx;
  std::vector<Polygon> glyphs;
  double price = 0;    // what the page needs when its text is not within its price
  bool within = true;  // false: the page is over the allowance at `price`
};

struct ReadSegment {
  std::uint64_t id = 0;  // 1-based number of the crop, in the order sent
  std::string kind;
  std::string source;
};

namespace read_call {
// The reading upload's answer.
struct Response {
  std::vector<ReadSegment> segments;
};
}  // namespace read_call

struct TranslatedLine {
  std::string id;
  std::string translation;
};

// The translation upload's answer.
struct TranslatedLines {
  std::vector<TranslatedLine> lines;
};

// --- Sign-in ---------------------------------------------------------------------------------

// POST /api/auth/device/code (the device authorisation answer; snake_case keys).
struct DeviceCode {
  std::string device_code;
  std::string user_code;
  std::string verification_uri_complete;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;
};

// --- The request record ------------------------------------------------------------------------

struct GlossaryTerm {
  std::string source;
  std::string target;
};

struct TranslateLine {
  std::string id;
  std::string source;
  std::optional<std::string> current;
  std::optional<std::string> note;
};

// Sent as the multipart part `request` of the translation upload.
struct TranslateRequest {
  TranslateRequest() = default;

  std::vector<GlossaryTerm> glossary;
  std::vector<std::string> context;  // translations of earlier pages
  std::string notes;
  std::vector<TranslateLine> lines;
};

// Compact JSON with the keys in the order of the fields; `current` and `note` only when present.
std::string to_json(const TranslateRequest& request);

// --- Readers ----------------------------------------------------------------------------------

// Reads a whole answer text into T; declared for every answer record above (Me, Status, Models,
// FoundPage, AgreedPage, CallTicket, PageCharge, RedrawStarted, Polygons, read_call::Response,
// TranslatedLines, DeviceCode). The error is the reading error's text.
template <class T>
tl::expected<T, std::string> read_record(std::string_view text);

}  // namespace tovana::cloud
