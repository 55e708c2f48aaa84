/*
 * Implements the Client's request frame and its endpoints against the online service. Free helpers
 * build each JSON request body outside the coroutines and read two special answers: a failed
 * redraw poll and the device sign-in's token. The two-step calls (segmentation, read, translate)
 * first POST JSON with the user's token to get a ticket, then upload a multipart form to the
 * ticket's address with the ticket as the bearer token. Every request goes through perform, which
 * runs the blocking transport on the pool and raises a cancel flag once its coroutine frame is
 * destroyed. A redraw holds one limiter permit through its start, upload and a deadline-bound
 * polling loop; a font download checks the name, size and digest around a single request.
 */
#include "cloud/client.hpp"

#include "cloud/lenient_json.hpp"
#include "cloud/strict_json.hpp"
#include "runtime/thread_pool.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <limits>

namespace tovana::cloud {

namespace {

using nlohmann::json;
// The connect and request time-outs go into the transport's Settings in create; kRequestTimeout
// also caps each redraw poll in retouch_poll::wait.
constexpr std::chrono::seconds kConnectTimeout{20};
constexpr std::chrono::seconds kRequestTimeout{180};
// Per-request time-outs set through Request::timeout for the font set document and for one font
// file.
constexpr std::chrono::seconds kFontSetTimeout{30};
constexpr std::chrono::seconds kFontFileTimeout{1200};

// JSON bodies are key-sorted maps; the service must not depend on the order.
std::string body(const json& doc) {
  // Compact output with no indentation, non-ASCII kept as UTF-8 (ensure_ascii false), and invalid
  // UTF-8 replaced with U+FFFD instead of throwing from dump.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Sets the task's cancel flag when its frame goes, so an abandoned transfer stops soon.
struct CancelOnDrop {
  // Shared with the job closure in perform; the transport receives its raw pointer.
  std::shared_ptr<std::atomic<bool>> flag;
  // Also runs when perform finishes normally, after the job has returned.
  ~CancelOnDrop() { flag->store(true); }
};

bool is_2xx(std::uint16_t status) {
  // Inclusive on both ends: 200 and 299 pass, 199 and 300 do not.
  return status >= 200 && status <= 299;
}

bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    // The cast makes bytes of 0x80 and above compare as large values instead of negative chars, so
    // a header holding 0xC3 fails.
    auto u = static_cast<unsigned char>(c);
    // Tab or printable ASCII 0x20..0x7E only; DEL (0x7F) and the other control bytes fail.
    return c == '\t' || (u >= 0x20 && u < 0x7F);
  });
}

// Request bodies. They are built outside the coroutines, whose frames cannot hold the
// initializer lists of the JSON values.
std::string page_body(const std::string& image_hash) {
  return body(json{{"imageHash", image_hash}});
}

std::string agree_body(const std::string& page_id, double credits,
                       const std::optional<std::string>& model) {
  json doc{{"pageId", page_id}, {"credits", credits}};
  // The key is left out entirely when no model is given.
  if (model) doc["model"] = *model;
  return body(doc);
}

std::string segment_body(const SegmentRequest& fields) {
  json doc{{"imageHash", fields.image_hash}, {"sourceLang", fields.source_lang}};
  // script takes precedence: a request with script true and a model sends "script": true and no
  // "model" key.
  if (fields.script) {
    doc["script"] = true;
  } else if (fields.model) {
    doc["model"] = *fields.model;
  }
  return body(doc);
}

std::string read_body(const ReadRequest& request) {
  // Only the number of crops goes in the JSON; the crop images themselves travel in the upload
  // form.
  return body(json{{"pageId", request.page_id},
                   {"sourceLang", request.source_lang},
                   {"crops", request.crop_pngs.size()},
                   {"scope", request.line_scope ? "line" : "page"},
                   {"agree", request.agree}});
}

std::string translate_body(const TranslateCall& request) {
  json doc{{"pageId", request.page_id},
           {"model", request.model},
           {"scope", request.line_scope ? "line" : "page"},
           {"sourceLang", request.source_lang},
           {"targetLang", request.target_lang},
           {"lines", request.request.lines.size()},
           {"agree", request.agree}};
  // Sent only when true; a false resume leaves the key out.
  if (request.resume) doc["resume"] = true;
  return body(doc);
}

std::string redraw_body(const std::string& page_id, std::uint32_t width, std::uint32_t height) {
  // The size travels as one string: width 512 and height 768 give "512x768".
  return body(json{{"pageId", page_id}, {"size", fmt::format("{}x{}", width, height)}});
}

std::string device_code_body() {
  return body(json{{"client_id", kClientId}});
}

std::string device_token_body(const std::string& device_code) {
  // The OAuth device-code grant, asked for with the same client id as the code request.
  return body(json{{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                   {"device_code", device_code},
                   {"client_id", kClientId}});
}

std::string crop_stem(std::size_t k) {
  // read_attempt passes k + 1, so crop names start at "crop1".
  return fmt::format("crop{}", k);
}

retouch_poll::Failed failed_poll(std::string_view text) {
  // Text that is not JSON, or JSON that is not an object, leaves the defaults untouched.
  const json doc = lenient_json(text);
  // Defaults to the stock failure message with refunded true.
  retouch_poll::Failed failed{std::string(retouch_poll::kDefaultFailure), true};
  if (doc.is_object()) {
    // Only correctly typed fields override: {"error": 5} keeps the default message, {"refunded":
    // "no"} keeps true.
    if (auto it = doc.find("error"); it != doc.end() && it->is_string()) failed.message = *it;
    if (auto it = doc.find("refunded"); it != doc.end() && it->is_boolean()) failed.refunded = *it;
  }
  return failed;
}

// Reads the device sign-in's token answer for its two top-level strings without building a
// document: the token goes straight from the JSON library's buffer, which is wiped there, into a
// SecretString. A later duplicate key wins, as in a generic document.
class DevicePollReader {
 public:
  using string_t = json::string_t;

  // Set only by a string member named access_token in the top-level object;
  // {"x":{"access_token":"b"}} sets nothing.
  std::optional<SecretString> token;
  std::optional<std::string> error;

  // Every non-string value goes through value(), so {"access_token":"a","access_token":null} ends
  // with no token.
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(json::number_integer_t) { return value(); }
  bool number_unsigned(json::number_unsigned_t) { return value(); }
  bool number_float(json::number_float_t, const string_t&) { return value(); }
  bool binary(json::binary_t&) { return value(); }
  // depth_ 1 means a member of the top-level object; in a top-level array key_ stays Other, so its
  // strings give nothing.
  bool string(string_t& text) {
    if (depth_ == 1 && key_ == Key::Token) {
      token.emplace(text);
    } else if (depth_ == 1 && key_ == Key::Error) {
      error = text;
    } else {
      value();
    }
    // The library's buffer is wiped whatever the string was used for, after token or error has
    // copied it.
    wipe(text);
    key_ = Key::Other;
    return true;
  }
  bool start_object(std::size_t) {
    // value() runs first so that an object under a tracked key clears an earlier string there; the
    // nesting then counts one deeper.
    value();
    // Returning false past strict_json::kMaxDepth stops the parse, and sax_parse then reports
    // failure.
    return ++depth_ <= strict_json::kMaxDepth;
  }
  // Only top-level keys are tracked; nested keys leave key_ alone, and it is already Other by
  // then.
  bool key(string_t& name) {
    if (depth_ == 1) {
      key_ = name == "access_token" ? Key::Token : name == "error" ? Key::Error : Key::Other;
    }
    return true;
  }
  // The comma operator decrements, then returns true so parsing goes on.
  bool end_object() { return --depth_, true; }
  bool start_array(std::size_t) {
    value();
    return ++depth_ <= strict_json::kMaxDepth;
  }
  bool end_array() { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    // Stops parsing on any syntax error instead of throwing.
    return false;
  }

 private:
  enum class Key { Other, Token, Error };
  // A value of another type under a key replaces what an earlier string under it gave.
  bool value() {
    if (depth_ == 1 && key_ == Key::Token) token.reset();
    if (depth_ == 1 && key_ == Key::Error) error.reset();
    // Any key's value, tracked or not, clears key_ so the next value needs a fresh key.
    key_ = Key::Other;
    return true;
  }
  std::size_t depth_ = 0;
  Key key_ = Key::Other;
};

// The device sign-in's token answer; it may carry the token. The body is wiped once read, and a
// body that is not JSON (or an answer that is not an object) counts as an empty document.
tl::expected<device_login::Poll, ApiError> device_poll(http::Response& response) {
  DevicePollReader reader;
  // strict true also fails on trailing content after the first value.
  const bool parsed = json::sax_parse(response.body, &reader, json::input_format_t::json,
                                      /*strict=*/true);
  // Wiped whether or not parsing succeeded, since the body may hold the token.
  wipe(response.body);
  // Discards anything read before a syntax error, e.g. a token that came ahead of a broken tail.
  if (!parsed) reader = DevicePollReader();
  // A 2xx answer is a success only with a token; 200 with {} gives an Http error.
  if (is_2xx(response.status)) {
    if (reader.token) return device_login::Token{std::move(*reader.token)};
    return tl::make_unexpected(ApiError(ApiError::Http{response.status, "no access_token"}));
  }
  // An error answer without an error string becomes Ended with an empty code.
  const std::string code = reader.error.value_or("");
  if (code == "authorization_pending") return device_login::Pending{};
  if (code == "slow_down") return device_login::SlowDown{};
  return device_login::Ended{code};
}

}  // namespace

std::string short_duration(std::chrono::milliseconds d) {
  // 3000 ms gives "3s", 0 ms gives "0s", 1500 ms gives "1500ms".
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

void log_retry(const ApiError& error, std::chrono::milliseconds delay) {
  runtime::trace::event_in("tovana_cloud", runtime::trace::Level::kWarn,
                           "gateway call failed; trying again",
                           {{"error", error.message()}, {"delay", short_duration(delay)}});
}

retouch_poll::Failed retouch_poll::unconfirmed(std::string_view task_id) {
  return Failed{
      fmt::format("Result not confirmed (task {}). Check this task before starting again.",
                  task_id),
      false};
}

// --- Construction and the token ---------------------------------------------------------------

tl::expected<Client, Error> Client::create(std::string_view version) {
  Options options;
  options.version = std::string(version);
  // Delegates with only the version set, so the base, token store and legacy path take their
  // defaults.
  return create(std::move(options));
}

tl::expected<Client, Error> Client::create(Options options) {
  Client c;
  if (options.base) {
    c.base_ = std::move(*options.base);
    while (!c.base_.empty() && c.base_.back() == '/')
      c.base_.pop_back();
  } else {
    c.base_ = TRY(base_from_environment());
  }
  http::Settings settings;
  settings.user_agent = user_agent(options.version);
  settings.connect_timeout = kConnectTimeout;
  settings.request_timeout = kRequestTimeout;
  // Whether the base is a loopback address is decided once here and handed to the transport.
  settings.loopback = http::is_loopback(c.base_);
  c.http_ = TRY(http::Transport::create(std::move(settings)));
  // A fresh limiter for each create; copies of this client share it.
  c.limiter_ = Limiter::create();
  c.tokens_ = options.tokens ? std::move(options.tokens)
                             : std::shared_ptr<token::Store>(token::default_store());
  c.legacy_ = std::move(options.legacy);
  return c;
}

token::LegacyPath Client::legacy() const {
  // Without an override, the legacy path is worked out anew at each use.
  return legacy_ ? *legacy_ : token::legacy_path();
}

tl::expected<Client, Error> Client::with_saved_token() && {
  // On a load error TRY returns before token_ changes.
  token::MaybeToken loaded = TRY(token::load(*tokens_, legacy()));
  token_ = std::move(loaded);
  return std::move(*this);
}

Client Client::with_saved_token_or_signed_out() const {
  // The token is dropped first, so a failed load gives a signed-out client, not one keeping the
  // old token.
  Client unsigned_copy = *this;
  unsigned_copy.token_.reset();
  // with_saved_token consumes its object, so it runs on a temporary copy and unsigned_copy stays
  // intact for the fallback.
  auto loaded = Client(unsigned_copy).with_saved_token();
  if (loaded) return std::move(*loaded);
  runtime::trace::event_in("tovana_cloud", runtime::trace::Level::kWarn,
                           "could not read the saved sign-in; signing in again",
                           {{"error", loaded.error().message}});
  return unsigned_copy;
}

tl::expected<void, Error> Client::save_token(std::string_view token) {
  // If the store fails, the token in memory stays as it was.
  TRY(token::save(*tokens_, token, legacy()));
  token_ = SecretString(token);
  return {};
}

tl::expected<void, Error> Client::clear_token() {
  // Dropped before the store is touched, so the client is signed out even when clear fails.
  token_.reset();
  return token::clear(*tokens_, legacy());
}

std::string Client::url(std::string_view path) const {
  // Plain concatenation; paths must start with "/" since create stripped the base's trailing
  // slashes.
  return base_ + std::string(path);
}

tl::expected<http::Request, ApiError> Client::authed(http::Request request) const {
  // No request is made without a token.
  if (!token_) return tl::make_unexpected(ApiError(ApiError::Unauthorized{}));
  request.bearer = *token_;
  return request;
}

// --- The frame ---------------------------------------------------------------------------------

Call<http::Response> Client::perform(http::Request request) const {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  CancelOnDrop cancel_on_drop{flag};
  // The closure owns its own shared_ptr, so the transport outlives the Client if the task does.
  auto transport = http_;
  // Named, not made in the co_await expression: GCC 12 destroys such closures twice.
  auto job = [transport, request = std::move(request), flag]() {
    // flag.get() stays valid because the closure also holds the shared_ptr.
    return transport->perform(request, flag.get());
  };
  co_return co_await runtime::blocking(job);
}

http::Request Client::json_post(std::string_view path, std::string json_body) const {
  // No bearer here; send adds the user's token and upload adds a ticket.
  http::Request r;
  r.method = "POST";
  r.url = url(path);
  r.json_body = std::move(json_body);
  return r;
}

// --- Endpoints ---------------------------------------------------------------------------------

Call<Me> Client::me() const {
  http::Request r;
  r.url = url("/api/v1/me");
  // Sent with the user's token, without a permit or retries.
  auto me = co_await send<Me>(std::move(r));
  if (me) {
    // Whoever reads the account, the service's limit for it reaches the limiter.
    std::optional<unsigned> server;
    if (me->concurrency) {
      // A 64-bit limit is clamped to unsigned: 2^40 becomes UINT_MAX.
      server = static_cast<unsigned>(
          std::min<std::uint64_t>(*me->concurrency, std::numeric_limits<unsigned>::max()));
    }
    // Only a successful answer reaches the limiter; a missing concurrency is passed as none.
    limiter_->set_server(server);
  }
  co_return me;
}

Call<Models> Client::models() const {
  http::Request r;
  r.url = url("/api/v1/models");
  // perform directly: no bearer token, no permit, one attempt.
  auto response = co_await perform(std::move(r));
  if (!response) co_return tl::make_unexpected(response.error());
  co_return answer<Models>(*response);
}

Call<Status> Client::status() const {
  http::Request r;
  r.url = url("/api/v1/status");
  auto response = co_await perform(std::move(r));
  if (!response) co_return tl::make_unexpected(response.error());
  co_return answer<Status>(*response);
}

Call<FoundPage> Client::find_page(std::string image_hash) const {
  // The body is built once; the lambda's copy lets every retry send the same fields.
  std::string fields = page_body(image_hash);
  auto attempt = [this, fields] { return send<FoundPage>(json_post("/api/v1/page", fields)); };
  co_return co_await call(attempt);
}

Call<AgreedPage> Client::agree_page(std::string page_id, double credits,
                                    std::optional<std::string> model) const {
  std::string fields = agree_body(page_id, credits, model);
  auto attempt = [this, fields] {
    return send<AgreedPage>(json_post("/api/v1/page/agree", fields));
  };
  co_return co_await call(attempt);
}

Call<Segmentation> Client::segment(std::vector<std::uint8_t> jpeg, std::string source_lang,
                                   std::optional<std::string> model) const {
  // The hash is taken while jpeg still holds the bytes, before the next line moves them.
  SegmentRequest fields{image_hash(jpeg), std::move(source_lang), std::move(model), false};
  co_return co_await segmented(std::move(fields), std::move(jpeg));
}

Call<Segmentation> Client::segment_script(std::vector<std::uint8_t> jpeg,
                                          std::string source_lang) const {
  SegmentRequest fields{image_hash(jpeg), std::move(source_lang), std::nullopt, true};
  co_return co_await segmented(std::move(fields), std::move(jpeg));
}

Call<Segmentation> Client::segmented(SegmentRequest fields, std::vector<std::uint8_t> jpeg) const {
  // The lambda copies fields and jpeg, so each attempt gets its own image to move.
  auto attempt = [this, fields, jpeg] { return segmented_attempt(fields, jpeg); };
  co_return co_await call(attempt);
}

Call<Segmentation> Client::segmented_attempt(SegmentRequest fields,
                                             std::vector<std::uint8_t> jpeg) const {
  http::Request first = json_post("/api/v1/segment", segment_body(fields));
  // The first step charges the page and returns the upload ticket; a failure here stops before any
  // upload.
  auto charge = co_await send<PageCharge>(std::move(first));
  if (!charge) co_return tl::make_unexpected(charge.error());

  // image_part may refuse the bytes; its error ends the attempt.
  auto part = image_part(std::move(jpeg), "image/jpeg", "page");
  if (!part) co_return tl::make_unexpected(part.error());
  http::Form form;
  form.part("image", std::move(*part));
  auto polygons = co_await upload<Polygons>(charge->ticket, std::move(form));
  if (!polygons) co_return tl::make_unexpected(polygons.error());

  // The charge's fields are kept and its ticket is dropped.
  co_return Segmentation{std::move(charge->page_id), charge->credits, charge->charged,
                         std::move(charge->expires_at), std::move(*polygons)};
}

Call<std::vector<ReadSegment>> Client::read(ReadRequest request) const {
  auto attempt = [this, request] { return read_attempt(request); };
  co_return co_await call(attempt);
}

Call<std::vector<ReadSegment>> Client::read_attempt(ReadRequest request) const {
  http::Request first = json_post("/api/v1/read", read_body(request));
  auto ticket = co_await send<CallTicket>(std::move(first));
  if (!ticket) co_return tl::make_unexpected(ticket.error());

  http::Form form;
  auto page = image_part(std::move(request.page_png), "image/png", "page");
  if (!page) co_return tl::make_unexpected(page.error());
  form.part("page", std::move(*page));
  for (std::size_t k = 0; k < request.crop_pngs.size(); ++k) {
    // Crops go in the given order, each part under the field "crops", named crop1..cropN to match
    // the count sent in the JSON.
    auto crop = image_part(std::move(request.crop_pngs[k]), "image/png", crop_stem(k + 1));
    if (!crop) co_return tl::make_unexpected(crop.error());
    form.part("crops", std::move(*crop));
  }
  auto read = co_await upload<read_call::Response>(ticket->ticket, std::move(form));
  if (!read) co_return tl::make_unexpected(read.error());
  co_return std::move(read->segments);
}

Call<Translated> Client::translate(TranslateCall request) const {
  auto attempt = [this, request] { return translate_attempt(request); };
  co_return co_await call(attempt);
}

Call<Translated> Client::translate_attempt(TranslateCall request) const {
  http::Request first = json_post("/api/v1/translate", translate_body(request));
  auto ticket = co_await send<CallTicket>(std::move(first));
  if (!ticket) co_return tl::make_unexpected(ticket.error());

  http::Form form;
  // The line request goes as a text field beside the page image.
  form.text("request", to_json(request.request));
  auto page = image_part(std::move(request.page_png), "image/png", "page");
  if (!page) co_return tl::make_unexpected(page.error());
  form.part("page", std::move(*page));
  auto lines = co_await upload<TranslatedLines>(ticket->ticket, std::move(form));
  if (!lines) co_return tl::make_unexpected(lines.error());
  // The model named on the ticket wins; the one asked for is the fallback.
  co_return Translated{ticket->model.value_or(request.model), std::move(lines->lines)};
}

// --- Redraw --------------------------------------------------------------------------------------

Call<std::string> Client::start_retouch(std::string page_id, std::vector<std::uint8_t> crop_png,
                                        std::uint32_t width, std::uint32_t height) const {
  // Sent with the user's token; the caller holds the permit and nothing is retried.
  http::Request first = json_post("/api/v1/redraw", redraw_body(page_id, width, height));
  auto started = co_await send<RedrawStarted>(std::move(first));
  if (!started) co_return tl::make_unexpected(started.error());

  auto part = image_part(std::move(crop_png), "image/png", "page");
  if (!part) co_return tl::make_unexpected(part.error());
  http::Form form;
  form.part("image", std::move(*part));
  // Built like upload, but the raw response is kept because its content is only checked, not read
  // into a record.
  http::Request request;
  request.method = "POST";
  request.url = started->ticket.url;
  request.bearer = SecretString(started->ticket.ticket);
  request.form = std::move(form);
  auto response = co_await perform(std::move(request));
  if (!response) co_return tl::make_unexpected(response.error());
  if (!is_2xx(response->status)) {
    co_return tl::make_unexpected(
        ApiError::from_body(response->status, utf8_lossy(response->body)));
  }
  // The upload's answer must be JSON; what it says is not used.
  if (!is_json(response->body)) {
    co_return tl::make_unexpected(ApiError(
        ApiError::Http{response->status, "unexpected response: the upload's answer is not JSON"}));
  }
  co_return std::move(started->id);
}

Call<retouch_poll::Poll> Client::poll_redraw(
    std::string id, std::optional<std::chrono::milliseconds> timeout) const {
  http::Request r;
  // The id is encoded as a single path segment, so a "/" in it cannot add a level.
  r.url = url("/api/v1/redraw/" + http::encode_segment(id));
  r.timeout = timeout;
  // Raises the body limit to the image size, since a finished poll returns the image itself.
  r.image_body_limit = http::kMaxImageBytes;
  // authed directly, not send, because the answer is read raw.
  auto request = authed(std::move(r));
  if (!request) co_return tl::make_unexpected(request.error());
  auto response = co_await perform(std::move(*request));
  if (!response) co_return tl::make_unexpected(response.error());
  // 202 means the redraw is still running.
  if (response->status == 202) co_return retouch_poll::NotReady{};
  if (!is_2xx(response->status)) {
    co_return tl::make_unexpected(
        ApiError::from_body(response->status, utf8_lossy(response->body)));
  }
  const auto& type = response->content_type;
  // rfind at position 0 tests for an "image/" prefix; a type with control or non-ASCII bytes is
  // not accepted as an image.
  if (type && visible_ascii(*type) && type->rfind("image/", 0) == 0) {
    co_return retouch_poll::Done{
        std::vector<std::uint8_t>(response->body.begin(), response->body.end()), *type};
  }
  // Any other 2xx answer is a failure report.
  co_return failed_poll(utf8_lossy(response->body));
}

runtime::Task<std::optional<tl::expected<retouch_poll::Poll, ApiError>>> retouch_poll::wait(
    const Client& client, std::string id, runtime::Duration pause, runtime::TimePoint deadline) {
  // Never sleeps past the deadline.
  co_await runtime::sleep_until(std::min(runtime::now() + pause, deadline));
  if (runtime::now() >= deadline) co_return std::nullopt;
  // The request in flight is bounded by the deadline as well.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - runtime::now());
  // Keeps the request time-out between 1 ms and 180 s: 400 ms left stays 400 ms, a value of zero
  // or below becomes 1 ms, ten minutes becomes 180 s.
  left = std::clamp<std::chrono::milliseconds>(left, std::chrono::milliseconds(1), kRequestTimeout);
  auto result = co_await client.poll_redraw(std::move(id), left);
  // An error arriving after the deadline counts as the deadline, so a time-out it caused is not
  // reported as an error.
  if (!result && runtime::now() >= deadline) co_return std::nullopt;
  co_return result;
}

Call<retouch_poll::Outcome> Client::retouch(std::string page_id, std::vector<std::uint8_t> crop_png,
                                            std::uint32_t width, std::uint32_t height) const {
  // One slot for the whole redraw, polling included.
  Permit permit = co_await limiter_->acquire();
  auto id = co_await start_retouch(std::move(page_id), std::move(crop_png), width, height);
  if (!id) co_return tl::make_unexpected(id.error());

  // The deadline starts after the upload has been accepted.
  const runtime::TimePoint deadline = runtime::now() + retouch_poll::kDeadline;
  runtime::Duration pause = retouch_poll::kPause;
  unsigned failures = 0;
  for (;;) {
    auto poll = co_await retouch_poll::wait(*this, *id, pause, deadline);
    // The deadline passed: whether the redraw finished is unknown.
    if (!poll) co_return retouch_poll::unconfirmed(*id);  // the deadline passed
    if (!*poll) {
      const ApiError& error = poll->error();
      // Non-transient errors end the redraw at once.
      if (!error.is_transient()) co_return tl::make_unexpected(error);
      if (++failures >= retouch_poll::kMaxFailures) co_return retouch_poll::unconfirmed(*id);
      // Each transient error doubles the pause up to kMaxPause: p, 2p, 4p and so on.
      pause = std::min<runtime::Duration>(2 * pause, retouch_poll::kMaxPause);
      continue;
    }
    if (std::holds_alternative<retouch_poll::NotReady>(**poll)) {
      // A good answer resets the failure count and the pause.
      failures = 0;
      pause = retouch_poll::kPause;
      continue;
    }
    if (auto* done = std::get_if<retouch_poll::Done>(&**poll)) co_return std::move(*done);
    // Done and NotReady are handled above, so only Failed remains.
    co_return std::get<retouch_poll::Failed>(std::move(**poll));
  }
}

// --- Sign-in -----------------------------------------------------------------------------------

Call<DeviceCode> Client::start_device_login() const {
  // Sent without a token, since signing in is what produces one.
  http::Request request = json_post("/api/auth/device/code", device_code_body());
  auto response = co_await perform(std::move(request));
  if (!response) co_return tl::make_unexpected(response.error());
  co_return answer<DeviceCode>(*response);
}

Call<device_login::Poll> Client::poll_device_login(std::string device_code) const {
  http::Request request = json_post("/api/auth/device/token", device_token_body(device_code));
  auto response = co_await perform(std::move(request));
  if (!response) co_return tl::make_unexpected(response.error());
  co_return device_poll(*response);
}

// --- Fonts -------------------------------------------------------------------------------------

namespace {
tl::expected<void, ApiError> font_status(const http::Response& response) {
  if (is_2xx(response.status)) return {};
  // The body is cut to kHttpBodyChars characters for the message.
  return tl::make_unexpected(ApiError(ApiError::Http{
      response.status, std::string(truncate_chars(utf8_lossy(response.body), kHttpBodyChars))}));
}
}  // namespace

Call<std::string> Client::font_set() const {
  http::Request r;
  // Outside /api and without a token or permit.
  r.url = url("/fonts/index.json");
  r.timeout = kFontSetTimeout;
  auto response = co_await perform(std::move(r));
  if (!response) co_return tl::make_unexpected(response.error());
  if (auto ok = font_status(*response); !ok) co_return tl::make_unexpected(ok.error());
  co_return utf8_lossy(response->body);
}

namespace {
// Names the font folder keeps for itself, and names that could not be a file's.
tl::expected<void, ApiError> check_font_name(std::string_view file) {
  // Refused before any request, with errors in the network category.
  if (http::has_control(file)) {
    return tl::make_unexpected(
        ApiError::network("builder error: the font file name holds a control character"));
  }
  if (file == "index.json" || file == "index.json.partial") {
    return tl::make_unexpected(ApiError::network(
        fmt::format("builder error: \"{}\" is the font set's own file, not a font", file)));
  }
  return {};
}

bool lower_hex_digest(std::string_view digest) {
  // Exactly 64 characters of 0-9 and a-f; upper-case digits are refused.
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}
}  // namespace

Call<std::vector<std::uint8_t>> Client::download_font(
    std::string file, std::uint64_t size, std::string sha256,
    std::function<void(std::uint64_t)> on_received) const {
  // Both checks run before any request.
  if (auto ok = check_font_name(file); !ok) co_return tl::make_unexpected(ok.error());
  if (!lower_hex_digest(sha256)) {
    co_return tl::make_unexpected(ApiError::network(fmt::format(
        "builder error: the SHA-256 named for {} is not 64 lower-case hexadecimal digits", file)));
  }
  http::Request r;
  // The file name is encoded as a single path segment.
  r.url = url("/fonts/" + http::encode_segment(file));
  r.timeout = kFontFileTimeout;
  // An answer longer than the font set says is cut off while it arrives.
  r.body_limit = static_cast<std::size_t>(
      std::min<std::uint64_t>(size, std::numeric_limits<std::size_t>::max()));
  // Counted here, since the transport does not say how far past the limit an answer went.
  auto arrived = std::make_shared<std::atomic<std::uint64_t>>(0);
  r.on_body = [arrived, size, on_received = std::move(on_received)](std::size_t n) {
    // Counts every piece, including the one that went past size: size 100 with pieces of 60 and 50
    // reports 60, then counts 110 without a call.
    const std::uint64_t now = arrived->fetch_add(n) + n;
    if (now <= size && on_received) on_received(now);
  };
  // Captures by reference; used only within this coroutine's frame.
  auto wrong_size = [&](std::uint64_t came) {
    return ApiError::network(fmt::format("{}: {} bytes came, the set says {}", file, came, size));
  };
  auto response = co_await perform(std::move(r));
  if (!response) {
    // A failure after more than size bytes arrived is reported as the wrong size, not as the
    // transport's error.
    if (arrived->load() > size) co_return tl::make_unexpected(wrong_size(arrived->load()));
    co_return tl::make_unexpected(response.error());
  }
  if (auto ok = font_status(*response); !ok) co_return tl::make_unexpected(ok.error());
  // A shorter body fails here too, with its actual length.
  if (response->body.size() != size) co_return tl::make_unexpected(wrong_size(response->body.size()));
  std::vector<std::uint8_t> bytes(response->body.begin(), response->body.end());
  // Swapping with an empty string releases the body's buffer, unlike clear().
  std::string().swap(response->body);  // a face may be large: one copy at a time
  // Bytes whose digest differs are never returned.
  if (sha256_hex(bytes) != sha256) {
    co_return tl::make_unexpected(
        ApiError::network(fmt::format("{} is not the file Tovana's set names", file)));
  }
  co_return bytes;
}

}  // namespace tovana::cloud
