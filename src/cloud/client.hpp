#pragma once
// The one client of the online service.
//
// A Client holds the service's base address, the shared HTTPS transport, the application-wide
// Limiter and the user's sign-in token, and owns the request frame every call goes through: URL
// joining, bearer authentication, reading answers into records or ApiErrors, and the admission
// and retry wrapper call(). Copies are cheap and share the transport and the limiter, so every
// copy is admitted by the same limiter; each copy holds its own copy of the token, wiped when it
// goes.
//
// Calls are runtime::Tasks. A task of a call refers to its Client: keep the client (usually the
// copy taken for the call) alive until the task ends.
//
//   auto client = TRY(Client::create("1.0.21"));
//   client = TRY(std::move(client).with_saved_token());
//   auto found = co_await client.find_page(Client::image_hash(jpeg));
//
// Which calls are retried: the paid calls and the page calls (find_page, agree_page, segmented,
// read, translate) go through call(): one permit for every attempt, transient errors retried
// after 3 s and then 10 s. A redraw holds one permit for its start, upload and polling, without
// retries. The account, models, status, sign-in and font requests are tried once, without a
// permit.

#include "base/try.hpp"
#include "cloud/error.hpp"
#include "cloud/frame.hpp"
#include "cloud/http.hpp"
#include "cloud/limiter.hpp"
#include "cloud/retouch_poll.hpp"
#include "cloud/secret.hpp"
#include "cloud/token.hpp"
#include "cloud/types.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime/trace.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tovana::cloud {

template <class T>
using Call = runtime::Task<tl::expected<T, ApiError>>;

// The pauses between the attempts of call().
inline constexpr std::array<std::chrono::seconds, 2> kRetryDelays = {std::chrono::seconds(3),
                                                                     std::chrono::seconds(10)};
// The short form of a pause in logs: "3s", "10s".
std::string short_duration(std::chrono::milliseconds d);

// The warning of call() before a retry: "gateway call failed; trying again" with the fields
// `error` and `delay`, target tovana_cloud.
void log_retry(const ApiError& error, std::chrono::milliseconds delay);

// The segmentation answer: the charge of the first step without its ticket, and the polygons.
struct Segmentation {
  std::string page_id;
  double credits = 0;
  bool charged = false;
  std::optional<std::string> expires_at;
  Polygons polygons;
};

// The requests below are handed to coroutines, so none is an aggregate: GCC 12 destroys an
// aggregate built inside a co_await expression twice.

// The JSON fields of a segmentation request.
struct SegmentRequest {
  SegmentRequest() = default;
  SegmentRequest(std::string image_hash, std::string source_lang, std::optional<std::string> model,
                 bool script)
      : image_hash(std::move(image_hash)),
        source_lang(std::move(source_lang)),
        model(std::move(model)),
        script(script) {}

  std::string image_hash;
  std::string source_lang;
  std::optional<std::string> model;
  bool script = false;  // a page lettered from the user's script: `script` true, never `model`
};

struct ReadRequest {
  ReadRequest() = default;

  std::string page_id;
  std::string source_lang;
  bool line_scope = false;  // "line" for lines the user chose, "page" otherwise
  std::uint32_t agree = 0;  // tenths of a credit agreed for the page's next call
  std::vector<std::uint8_t> page_png;
  std::vector<std::vector<std::uint8_t>> crop_pngs;  // in the order of the regions
};

struct TranslateCall {
  TranslateCall() = default;

  std::string page_id;
  std::string model;
  std::string source_lang;
  std::string target_lang;
  bool line_scope = false;
  std::uint32_t agree = 0;
  bool resume = false;  // sends `resume` true; left out otherwise
  TranslateRequest request;
  std::vector<std::uint8_t> page_png;
};

struct Translated {
  std::string model;  // the service's, else the one asked for
  std::vector<TranslatedLine> lines;
};

// One answer of the device sign-in's token request.
namespace device_login {
struct Token {
  SecretString access_token;
};
struct Pending {};   // "authorization_pending": poll again
struct SlowDown {};  // "slow_down": poll more slowly
struct Ended {       // any other code, also "expired_token" and none: the sign-in is over
  std::string code;
};
using Poll = std::variant<Token, Pending, SlowDown, Ended>;
}  // namespace device_login

inline constexpr std::string_view kClientId = "tovana-desktop";

class Client {
 public:
  struct Options {
    std::string version;
    // The base address; none reads TOVANA_API_URL (see base_from_environment).
    std::optional<std::string> base;
    // Where the token is kept; none uses token::default_store().
    std::shared_ptr<token::Store> tokens;
    // The legacy token file; none uses token::legacy_path() at the time of each use.
    std::optional<token::LegacyPath> legacy;
  };

  // Base from TOVANA_API_URL, no token, a fresh Limiter with setting 5.
  static tl::expected<Client, Error> create(std::string_view version);
  static tl::expected<Client, Error> create(Options options);

  // The client with the saved token (token::load), or the store's error.
  tl::expected<Client, Error> with_saved_token() &&;
  // The start-up's form: the client with the saved token, or, when the store cannot be read, an
  // unsigned copy after the warning "could not read the saved sign-in; signing in again".
  Client with_saved_token_or_signed_out() const;
  // Stores the token first; only then does it replace the one in memory.
  tl::expected<void, Error> save_token(std::string_view token);
  // Drops the token in memory first, whatever the store answers.
  tl::expected<void, Error> clear_token();
  bool signed_in() const { return token_.has_value(); }

  const std::string& base() const { return base_; }
  // The base immediately followed by the path.
  std::string url(std::string_view path) const;
  // The request with the user's bearer token, or Unauthorized without one.
  tl::expected<http::Request, ApiError> authed(http::Request request) const;

  unsigned concurrency() const { return limiter_->limit(); }
  void set_concurrency(unsigned n) { limiter_->set_setting(n); }
  unsigned concurrency_setting() const { return limiter_->state().setting; }
  std::optional<unsigned> server_concurrency() const { return limiter_->state().server; }
  const std::shared_ptr<Limiter>& limiter() const { return limiter_; }

  static std::string image_hash(std::span<const std::uint8_t> bytes) { return sha256_hex(bytes); }

  // --- The frame ---------------------------------------------------------------------------

  // Admission and retries: one permit for the whole call; `attempt` (a function returning a
  // Call<T>) is run again after 3 s and 10 s while it fails with a transient error.
  template <class F>
  std::invoke_result_t<F&> call(F attempt) const;

  // One request as it is, on the blocking pool; abandoned when the task is cancelled.
  Call<http::Response> perform(http::Request request) const;
  // One request with the user's token, its answer read into T.
  template <class T>
  Call<T> send(http::Request request) const;
  // The upload of a two-step call: a POST of the form to the ticket's address with the ticket as
  // bearer token, never the user's.
  template <class T>
  Call<T> upload(Ticket ticket, http::Form form) const;

  // --- Endpoints -----------------------------------------------------------------------------

  Call<Me> me() const;
  Call<Models> models() const;
  Call<Status> status() const;
  Call<FoundPage> find_page(std::string image_hash) const;
  Call<AgreedPage> agree_page(std::string page_id, double credits,
                              std::optional<std::string> model) const;
  // The page's JPEG, its source language and the model, when one is known.
  Call<Segmentation> segment(std::vector<std::uint8_t> jpeg, std::string source_lang,
                             std::optional<std::string> model) const;
  Call<Segmentation> segment_script(std::vector<std::uint8_t> jpeg, std::string source_lang) const;
  Call<Segmentation> segmented(SegmentRequest fields, std::vector<std::uint8_t> jpeg) const;
  Call<std::vector<ReadSegment>> read(ReadRequest request) const;
  Call<Translated> translate(TranslateCall request) const;

  // A redraw of one crop: start, upload, then polling until a result, a failure or the deadline.
  Call<retouch_poll::Outcome> retouch(std::string page_id, std::vector<std::uint8_t> crop_png,
                                      std::uint32_t width, std::uint32_t height) const;
  // The start and upload of a redraw; the task id.
  Call<std::string> start_retouch(std::string page_id, std::vector<std::uint8_t> crop_png,
                                  std::uint32_t width, std::uint32_t height) const;
  // One poll of a redraw; `timeout` bounds the request (the polling's deadline does).
  Call<retouch_poll::Poll> poll_redraw(
      std::string id, std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

  Call<DeviceCode> start_device_login() const;
  Call<device_login::Poll> poll_device_login(std::string device_code) const;

  // The font set document, and a font file; a status other than 2xx fails as Http.
  Call<std::string> font_set() const;
  // A font file, checked against the `size` in bytes and the SHA-256 (64 lower-case hexadecimal
  // digits) that the font set names for it: bytes that differ are never returned. The names
  // "index.json" and "index.json.partial", which the font folder keeps for the set itself, and
  // names holding a control character are refused before any request. One attempt, without the
  // sign-in token or the limiter, over the font time-out of 1200 s.
  //
  // `on_received` is called, on the transport's thread, after each piece of the body that is kept,
  // with the bytes kept so far: never before the first piece and never past `size`, at which the
  // body is cut off. A body of another length fails as "{file}: {n} bytes came, the set says
  // {size}" (n counts the piece that went past), other bytes as "{file} is not the file Tovana's
  // set names".
  Call<std::vector<std::uint8_t>> download_font(
      std::string file, std::uint64_t size, std::string sha256,
      std::function<void(std::uint64_t)> on_received = {}) const;

 private:
  Client() = default;

  Call<Segmentation> segmented_attempt(SegmentRequest fields, std::vector<std::uint8_t> jpeg) const;
  Call<std::vector<ReadSegment>> read_attempt(ReadRequest request) const;
  Call<Translated> translate_attempt(TranslateCall request) const;
  http::Request json_post(std::string_view path, std::string body) const;
  token::LegacyPath legacy() const;

  std::string base_;
  std::shared_ptr<http::Transport> http_;
  std::shared_ptr<Limiter> limiter_;
  std::optional<SecretString> token_;
  std::shared_ptr<token::Store> tokens_;
  std::optional<token::LegacyPath> legacy_;
};

namespace retouch_poll {
// One step of the polling: sleeps for the pause, then polls once; none when `deadline` passes
// first, during the sleep or during the request.
runtime::Task<std::optional<tl::expected<Poll, ApiError>>> wait(const Client& client,
                                                                std::string id,
                                                                runtime::Duration pause,
                                                                runtime::TimePoint deadline);
}  // namespace retouch_poll

// --- Templates of the frame ------------------------------------------------------------------

template <class F>
std::invoke_result_t<F&> Client::call(F attempt) const {
  Permit permit = co_await limiter_->acquire();
  for (std::size_t retry = 0;; ++retry) {
    auto result = co_await attempt();
    if (result || !result.error().is_transient() || retry == kRetryDelays.size()) {
      co_return result;
    }
    log_retry(result.error(), kRetryDelays[retry]);
    co_await runtime::sleep_for(kRetryDelays[retry]);
  }
}

template <class T>
Call<T> Client::send(http::Request request) const {
  auto authed_request = authed(std::move(request));
  if (!authed_request) co_return tl::make_unexpected(authed_request.error());
  auto response = co_await perform(std::move(*authed_request));
  if (!response) co_return tl::make_unexpected(response.error());
  co_return answer<T>(*response);
}

template <class T>
Call<T> Client::upload(Ticket ticket, http::Form form) const {
  http::Request request;
  request.method = "POST";
  request.url = ticket.url;
  request.bearer = SecretString(ticket.ticket);
  request.form = std::move(form);
  auto response = co_await perform(std::move(request));
  if (!response) co_return tl::make_unexpected(response.error());
  co_return answer<T>(*response);
}

}  // namespace tovana::cloud
