/*
 * Carries out HTTP requests with libcurl and turns transport failures into ApiError network cases.
 * Transport owns a Pool of reusable easy handles that share a DNS cache and TLS sessions through a
 * locked share object. perform takes one handle per hop and configures it from the Request. It
 * collects the answer through write_body into a size-limited body or the caller's BodyStream, and
 * returns the handle on every exit path. Redirects are followed by hand, so each new address
 * passes check_address and the bearer token is dropped. Header strings and outgrown body buffers
 * are wiped because they may hold tokens.
 */
#include "cloud/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

namespace tovana::cloud::http {

namespace {

// Allows 10 redirects, which means at most 11 requests per perform.
constexpr int kMaxRedirects = 10;
// Handles returned beyond this count are cleaned up instead of kept.
constexpr std::size_t kIdleHandles = 16;

void global_init() {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so call_once runs it once even when several threads reach
  // it together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool loopback_host(std::string_view host) {
  std::string h = lower(host);
  if (h == "localhost" || h == "[::1]") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (h.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.') {
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return dots == 3;
}

struct Url {
  // Owns a parsed URL for the scope. get copies the part curl hands out, frees curl's string, and
  // gives nullopt when the part is absent.
  CURLU* handle = curl_url();
  ~Url() { curl_url_cleanup(handle); }
  std::optional<std::string> get(CURLUPart part) const {
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, 0) != CURLUE_OK) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  }
};

// A list of request headers whose strings are wiped before they are freed, since one may hold a
// token.
struct HeaderList {
  curl_slist* list = nullptr;
  // curl_slist_append copies the line, so the caller may wipe its own string right after.
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
  ~HeaderList() {
    for (curl_slist* item = list; item != nullptr; item = item->next) {
      wipe(item->data, std::strlen(item->data));
    }
    curl_slist_free_all(list);
  }
};

struct Mime {
  curl_mime* mime = nullptr;
  ~Mime() { curl_mime_free(mime); }
};

// Where the write callback puts an answer's body, and how much of it it may take.
struct BodySink {
  // perform fills these fields positionally up to on_body, so their order must match that
  // initializer.
  CURL* handle = nullptr;
  std::string* body = nullptr;
  // Byte cap on the body or the stream. The first piece swaps it for image_limit when the answer
  // is an image.
  std::size_t limit = 0;
  std::optional<std::size_t> image_limit;
  const BodyStream* stream = nullptr;
  // Bytes passed to the stream so far. Never more than limit.
  std::size_t streamed = 0;
  bool streaming = false;
  const std::function<void(std::size_t)>* on_body = nullptr;
  bool limit_chosen = false;
  bool success = false;
  bool over = false;
  bool stopped = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  // Limit, success and streaming are settled once, on the first piece. An empty body never calls
  // this, and the fields keep their defaults.
  if (!sink->limit_chosen) {
    // The headers have all arrived by the first piece of the body.
    sink->limit_chosen = true;
    char* type = nullptr;
    if (sink->image_limit &&
        curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK &&
        type != nullptr && lower(type).rfind("image/", 0) == 0) {
      sink->limit = *sink->image_limit;
    }
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    // Streaming and on_body need a 2xx status, so error bodies always land in `body` where
    // from_body can read them.
    sink->success = status >= 200 && status < 300;
    if (sink->stream != nullptr && sink->success) {
      sink->streaming = true;
      curl_off_t length = -1;
      std::optional<std::uint64_t> content_length;
      if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
              CURLE_OK &&
          length >= 0) {
        content_length = static_cast<std::uint64_t>(length);
      }
      // started receives nullopt when the length is unknown, for example on a chunked answer.
      if (sink->stream->started) sink->stream->started(content_length);
    }
  }
  if (sink->streaming) {
    // Neither streamed nor body->size() can exceed limit, so the subtraction never wraps. Refusing
    // a piece makes curl fail with CURLE_WRITE_ERROR, and perform turns that into the size-limit
    // error.
    if (n > sink->limit - sink->streamed) {
      sink->over = true;
      return 0;
    }
    sink->streamed += n;
    if (!sink->stream->piece(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), n))) {
      sink->stopped = true;
      return 0;
    }
    return n;
  }
  // on_body is told each piece's size before the limit check, so it also hears about the piece
  // that gets refused.
  if (sink->success && sink->on_body != nullptr && *sink->on_body) (*sink->on_body)(n);
  // Returning less than was given stops the transfer at once.
  if (n > sink->limit - sink->body->size()) {
    sink->over = true;
    return 0;
  }
  // Grown by hand so that no unwiped copy of an answer (one may hold a token) is left behind.
  std::string& body = *sink->body;
  if (body.capacity() - body.size() < n) {
    std::string bigger;
    // The new capacity is at least size + n, so the append below never reallocates. For example,
    // with capacity 15, size 10 and n 20, it is min(limit, 30). The old buffer is wiped before the
    // move releases it.
    bigger.reserve(std::min(sink->limit, std::max(2 * body.capacity(), body.size() + n)));
    bigger.append(body);
    wipe(body);
    body = std::move(bigger);
  }
  body.append(data, n);
  return n;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* cancel = static_cast<const std::atomic<bool>*>(user);
  // A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, reported as "request
  // cancelled". A null flag never cancels.
  return cancel != nullptr && cancel->load() ? 1 : 0;
}

ApiError transport_error(CURLcode code, const char* detail, long os_errno) {
  // `detail` is curl's error buffer, which is empty when curl wrote nothing into it.
  std::string cause = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  std::string os = os_errno != 0 ? lower(std::strerror(static_cast<int>(os_errno))) : "";
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ApiError::network(fmt::format("error sending request: dns error: {}", cause), cause);
    case CURLE_COULDNT_CONNECT:
      // With no OS error number the text falls back to "connection refused".
      return ApiError::network(fmt::format("error sending request: tcp connect error: {}",
                                           os.empty() ? std::string("connection refused") : os),
                               cause);
    case CURLE_OPERATION_TIMEDOUT:
      return ApiError::network("error sending request: operation timed out", cause);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return ApiError::network(fmt::format("error sending request: tls error: {}", cause), cause);
    case CURLE_GOT_NOTHING:
      return ApiError::network("error sending request: connection closed before message completed",
                               cause);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return ApiError::network(fmt::format("error sending request: connection reset: {}", cause),
                               cause);
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
      return ApiError::network(fmt::format("error decoding response body: {}", cause), cause);
    case CURLE_ABORTED_BY_CALLBACK:
      return ApiError::network("error sending request: request cancelled", cause);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ApiError::network(fmt::format("builder error: {}", cause), cause);
    default:
      return ApiError::network(
          fmt::format("error sending request: network failure: {}", curl_easy_strerror(code)),
          cause);
  }
}

}  // namespace

Part::Part(std::string name, std::vector<std::uint8_t> data, std::optional<std::string> filename,
           std::optional<std::string> content_type)
    : name(std::move(name)),
      data(std::move(data)),
      filename(std::move(filename)),
      content_type(std::move(content_type)) {}

Request::Request(std::string method, std::string url)
    : method(std::move(method)), url(std::move(url)) {}

Form& Form::part(std::string name, Part part) {
  // The name given here replaces any name already set on the part.
  part.name = std::move(name);
  parts.push_back(std::move(part));
  return *this;
}

Form& Form::text(std::string name, std::string_view text) {
  // With no filename or content type, the part is sent as a plain form field.
  Part p;
  p.name = std::move(name);
  p.data.assign(text.begin(), text.end());
  parts.push_back(std::move(p));
  return *this;
}

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Only C0 controls and DEL count; bytes from 0x80 up pass, so UTF-8 text is accepted.
    return u < 0x20 || u == 0x7F;
  });
}

tl::expected<void, std::string> check_address(std::string_view url, bool loopback) {
  global_init();
  Url u;
  std::string text(url);
  if (curl_url_set(u.handle, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return tl::make_unexpected(
        fmt::format("relative URL without a base or malformed URL: {}", url));
  }
  std::string scheme = lower(u.get(CURLUPART_SCHEME).value_or(""));
  std::string host = u.get(CURLUPART_HOST).value_or("");
  if (scheme == "https") return {};
  if (scheme == "http" && loopback_host(host)) {
    if (loopback) return {};
    return tl::make_unexpected(
        fmt::format("refusing plain http to {}: the service is not on this computer", host));
  }
  if (scheme == "http") {
    return tl::make_unexpected(
        fmt::format("refusing plain http to {}: only https leaves this computer", host));
  }
  return tl::make_unexpected(fmt::format("unsupported address scheme \"{}\"", scheme));
}

bool is_loopback(std::string_view url) {
  global_init();
  Url u;
  std::string text(url);
  // An address that does not parse counts as not loopback.
  if (curl_url_set(u.handle, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  return loopback_host(u.get(CURLUPART_HOST).value_or(""));
}

std::string encode_segment(std::string_view segment) {
  std::string out;
  // Dot segments are encoded whole so they cannot be read as path navigation. ".." becomes
  // "%2E%2E", while "a.b" keeps its dot.
  if (segment == "." || segment == "..") {
    for (std::size_t i = 0; i < segment.size(); ++i)
      out += "%2E";
    return out;
  }
  for (char c : segment) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      // Everything but unreserved characters is percent-encoded with upper-case hex: "a b/c"
      // becomes "a%20b%2Fc".
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

struct Transport::Pool {
  // Guards only `idle`. The share object uses its own per-kind locks.
  std::mutex mutex;
  std::vector<CURL*> idle;
  CURLSH* share = nullptr;
  // One mutex for each kind of data curl shares, indexed by curl_lock_data.
  std::mutex share_locks[CURL_LOCK_DATA_LAST];

  ~Pool() {
    for (CURL* h : idle)
      curl_easy_cleanup(h);
    if (share != nullptr) curl_share_cleanup(share);
  }

  CURL* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    // A new handle is made outside the lock when none is idle. A null result is handled by
    // perform.
    return curl_easy_init();
  }

  void give_back(CURL* h) {
    // A reset handle keeps its live connections for the next request.
    curl_easy_reset(h);
    std::lock_guard lock(mutex);
    if (idle.size() < kIdleHandles) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
};

tl::expected<std::shared_ptr<Transport>, Error> Transport::create(Settings settings) {
  global_init();
  std::shared_ptr<Transport> t(new Transport(std::move(settings)));
  t->pool_ = std::make_unique<Pool>();
  Pool* pool = t->pool_.get();
  pool->share = curl_share_init();
  // On failure `t` is destroyed; the Pool destructor skips a null share.
  if (pool->share == nullptr)
    return tl::make_unexpected(Error{"could not set up the HTTPS client"});
  curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // The Pool lives on the heap behind pool_, so this pointer stays valid for the transport's
  // lifetime.
  curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool);
  // The unary plus turns each capture-less lambda into a plain function pointer, which is what the
  // variadic curl_share_setopt must receive.
  curl_share_setopt(
      pool->share, CURLSHOPT_LOCKFUNC,
      +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Pool*>(user)->share_locks[data].lock();
      });
  curl_share_setopt(
      pool->share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
        static_cast<Pool*>(user)->share_locks[data].unlock();
      });
  return t;
}

Transport::Transport(Settings settings) : settings_(std::move(settings)) {}

// Defined here, where Pool is complete, so that unique_ptr can destroy it.
Transport::~Transport() = default;

tl::expected<Response, ApiError> Transport::perform(const Request& request,
                                                    const std::atomic<bool>* cancel) const {
  std::string method = request.method;
  std::string url = request.url;
  bool with_body = true;
  bool with_bearer = request.bearer.has_value();
  // A line break in the value would end the header and start one of the service's choosing.
  if (with_bearer && has_control(request.bearer->view())) {
    return tl::make_unexpected(
        ApiError::network("builder error: the authorization value holds a control character"));
  }

  for (int hop = 0;; ++hop) {
    // Every hop is checked, so a redirect to plain http off this computer is refused before any
    // connection.
    if (auto ok = check_address(url, settings_.loopback); !ok) {
      return tl::make_unexpected(ApiError::network(fmt::format("builder error: {}", ok.error())));
    }

    CURL* h = pool_->take();
    if (h == nullptr) return tl::make_unexpected(ApiError::network("could not start a request"));
    // GiveBack is declared before the other hop locals, so it runs last, after the headers and
    // form are freed. It returns the handle on every return path and at the end of each iteration.
    struct GiveBack {
      Pool* pool;
      CURL* h;
      ~GiveBack() { pool->give_back(h); }
    } give_back{pool_.get(), h};

    // curl writes failure text here. The buffer must outlive curl_easy_perform.
    char detail[CURL_ERROR_SIZE] = {0};
    Response response;
    BodySink sink{h,
                  &response.body,
                  request.body_limit,
                  request.image_body_limit,
                  request.stream ? &*request.stream : nullptr,
                  0,
                  false,
                  &request.on_body};
    HeaderList headers;
    Mime mime;
    // An empty "Expect:" removes the header curl would otherwise add.
    headers.add("Expect:");  // no 100-continue round trip for large uploads
    const auto timeout = request.timeout.value_or(settings_.request_timeout);

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects stay off in curl, so this loop can vet each address and drop credentials.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Stops curl from using signals for timeouts, which a multithreaded program needs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SHARE, pool_->share);
    curl_easy_setopt(h, CURLOPT_USERAGENT, settings_.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings_.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    // Progress reporting must be on for the cancel callback to run.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, cancel);
    // An empty string accepts every encoding curl supports and decodes the body automatically.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    // A local service is reached directly even when a proxy is configured.
    if (is_loopback(url)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");

    if (with_bearer) {
      std::string line = "Authorization: Bearer ";
      line += request.bearer->view();
      headers.add(line);
      // The header list keeps its own copy, so this one can be wiped now.
      wipe(line);
    }
    if (with_body && request.json_body) {
      headers.add("Content-Type: application/json");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.json_body->size()));
      // curl does not copy POSTFIELDS. The request outlives this call, so the body stays valid.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.json_body->data());
    } else if (with_body && request.form) {
      mime.mime = curl_mime_init(h);
      for (const Part& p : request.form->parts) {
        curl_mimepart* part = curl_mime_addpart(mime.mime);
        curl_mime_name(part, p.name.c_str());
        curl_mime_data(part, reinterpret_cast<const char*>(p.data.data()), p.data.size());
        if (p.filename) curl_mime_filename(part, p.filename->c_str());
        if (p.content_type && curl_mime_type(part, p.content_type->c_str()) != CURLE_OK) {
          // Returning here still frees the form and headers and gives the handle back through the
          // destructors.
          return tl::make_unexpected(
              ApiError::network(fmt::format("builder error: content type {}", *p.content_type)));
        }
      }
      curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.mime);
    } else if (method == "POST") {
      // An empty body with size 0 still makes curl send a POST.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }
    if (method != "GET" && method != "POST") {
      // Other verbs replace the method word while keeping any body set above.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

    CURLcode code = curl_easy_perform(h);
    // Both the size limit and a stopped stream show up as CURLE_WRITE_ERROR, so the sink's flags
    // tell them apart before the general mapping.
    if (code == CURLE_WRITE_ERROR && sink.over) {
      return tl::make_unexpected(ApiError::network(fmt::format(
          "error decoding response body: the answer is larger than the limit of {} bytes",
          sink.limit)));
    }
    if (code == CURLE_WRITE_ERROR && sink.stopped) {
      return tl::make_unexpected(ApiError::network("the download was stopped by its receiver"));
    }
    if (code != CURLE_OK) {
      long os_errno = 0;
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
      return tl::make_unexpected(transport_error(code, detail, os_errno));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The status is read only after a successful transfer.
    response.status = static_cast<std::uint16_t>(status);
    char* type = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
      response.content_type = std::string(type);
    }

    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    char* location = nullptr;
    // Returns any non-redirect status, and a redirect with no usable Location, as the response. A
    // redirect's own body is discarded.
    if (!redirect || curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
        location == nullptr) {
      return response;
    }
    // hop counts from 0. A redirect at hop 9 is still followed, but one at hop 10 fails, so at
    // most 11 requests are made.
    if (hop + 1 > kMaxRedirects) {
      return tl::make_unexpected(ApiError::network("error following redirect: too many redirects"));
    }
    // The string belongs to the handle and dies when the handle is reset, so it is copied before
    // the iteration ends.
    url = location;
    // Credentials stay with the address they were given for.
    with_bearer = false;
    // 303 always switches to GET, and 301 or 302 switch only a POST. 307 and 308 keep the method
    // and resend the body.
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      with_body = false;
    }
  }
}

}  // namespace tovana::cloud::http
