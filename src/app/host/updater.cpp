/*
 * Finds and installs newer versions of the program. check() fetches a JSON manifest and compares
 * its version with the running one; when the manifest is newer, it keeps the package URL and
 * signature under a fresh id. download_and_install() takes that id and streams the package to a
 * file beside the tree, reporting download events as it goes. It then verifies the file with
 * minisign and swaps it in with install_package. offers_, next_rid_, installing_ and
 * restart_pending_ share one mutex, and only one install runs at a time. The handler factories
 * check a page call's arguments at once and run the network work on a thread pool.
 */
#include "app/host/updater.hpp"

#include "app/host/minisign.hpp"
#include "app/host/semver.hpp"
#include "app/host/update_package.hpp"
#include "base/overloaded.hpp"
#include "base/try.hpp"
#include "cloud/http.hpp"
#include "runtime/thread_pool.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <system_error>

namespace tovana::app {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Only the package request sets a timeout; the manifest request sets none.
constexpr auto kPackageTimeout = std::chrono::minutes(30);

Error unreadable_manifest(std::string why) {
  return Error(fmt::format("the update manifest is not readable: {}", why));
}

tl::expected<std::string, Error> string_field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) {
    return tl::make_unexpected(unreadable_manifest(fmt::format("`{}` is not a string", key)));
  }
  return it->get<std::string>();
}

// A missing key and a JSON null both read as absent; any other non-string value is an error.
tl::expected<std::optional<std::string>, Error> optional_field(const nlohmann::json& j,
                                                               const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return tl::make_unexpected(unreadable_manifest(fmt::format("`{}` is not a string", key)));
  }
  return std::optional<std::string>(it->get<std::string>());
}

// Removes the downloaded package whatever happens.
struct Download {
  // The file is closed and removed on every return, including after a successful install, which
  // unpacks from this path without keeping it.
  fs::path path;
  std::FILE* file = nullptr;
  ~Download() {
    if (file != nullptr) std::fclose(file);
    std::error_code ec;
    fs::remove(path, ec);
  }
};

}  // namespace

void to_json(ordered_json& j, const UpdateOffer& offer) {
  j = ordered_json::object();
  j["rid"] = offer.rid;
  j["currentVersion"] = offer.current_version;
  j["version"] = offer.version;
  // An absent date or notes is written as JSON null rather than left out, so the object always has
  // all five keys.
  j["date"] = offer.date ? ordered_json(*offer.date) : ordered_json(nullptr);
  j["notes"] = offer.notes ? ordered_json(*offer.notes) : ordered_json(nullptr);
}

void to_json(ordered_json& j, const DownloadEvent& event) {
  std::visit(
      base::Overloaded{
          [&](const DownloadStarted& e) {
            ordered_json length =
                e.content_length ? ordered_json(*e.content_length) : ordered_json(nullptr);
            // Example: a server that sends no length gives
            // {"event":"Started","data":{"contentLength":null}}.
            j = ordered_json{{"event", "Started"}, {"data", {{"contentLength", length}}}};
          },
          [&](const DownloadProgress& e) {
            j = ordered_json{{"event", "Progress"}, {"data", {{"chunkLength", e.chunk_length}}}};
          },
          [&](const DownloadFinished&) {
            j = ordered_json{{"event", "Finished"}};
          },
      },
      event);
}

tl::expected<std::shared_ptr<Updater>, Error> Updater::create(UpdaterSettings settings) {
  cloud::http::Settings http;
  http.user_agent = settings.user_agent;
  http.loopback = settings.loopback;
  auto transport = TRY(cloud::http::Transport::create(std::move(http)));
  return std::shared_ptr<Updater>(new Updater(std::move(settings), std::move(transport)));
}

Updater::Updater(UpdaterSettings settings, std::shared_ptr<cloud::http::Transport> transport)
    : settings_(std::move(settings)), transport_(std::move(transport)) {}

Updater::~Updater() = default;

tl::expected<void, Error> Updater::ready() const {
  // The key is checked before the endpoint, so when both are missing, the key is the one reported.
  if (settings_.pubkey.empty()) {
    return tl::make_unexpected(Error("updates are off: no update key is configured"));
  }
  TRY(read_minisign_key(settings_.pubkey).map_error(Error::wrap("updates are off")));
  if (settings_.endpoint.empty()) {
    return tl::make_unexpected(Error("updates are off: no update endpoint is configured"));
  }
  return {};
}

tl::expected<std::optional<UpdateOffer>, Error> Updater::check() {
  TRY(ready());
  // The running version is parsed before any request, so an unreadable one fails without
  // contacting the update host.
  const auto current = TRY(Semver::parse(settings_.current_version).map_error([](std::string e) {
    return Error(std::move(e)).context("the running version is not readable");
  }));

  cloud::http::Request request("GET", settings_.endpoint);
  request.body_limit = kMaxManifestBytes;
  auto response = TRY(
      transport_->perform(request).map_error(Error::wrap("could not fetch the update manifest")));
  if (response.status != 200) {
    return tl::make_unexpected(Error(fmt::format(
        "could not fetch the update manifest: the update host answered HTTP {}", response.status)));
  }
  // Parsing with exceptions off yields a discarded value on bad JSON, which is reported as not an
  // object.
  nlohmann::json manifest = nlohmann::json::parse(response.body, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) {
    return tl::make_unexpected(unreadable_manifest("it is not a JSON object"));
  }
  auto version = TRY(string_field(manifest, "version"));
  auto url = TRY(string_field(manifest, "url"));
  auto signature = TRY(string_field(manifest, "signature"));
  auto notes = TRY(optional_field(manifest, "notes"));
  auto date = TRY(optional_field(manifest, "date"));
  const auto offered = TRY(Semver::parse(version).map_error(
      [](std::string e) { return unreadable_manifest(std::move(e)); }));
  // An equal or older version means no update, answered as an empty optional. Running 1.0.21, a
  // manifest of 1.0.21 gives none, while 1.1.0-rc.1 gives an offer.
  if (offered <= current) return std::optional<UpdateOffer>();

  std::lock_guard lock(mutex_);
  Offer kept;
  // Ids come from a counter under the lock, so concurrent checks get distinct ids. Each entry
  // stays until it is installed or released.
  kept.offer.rid = next_rid_++;
  kept.offer.current_version = settings_.current_version;
  kept.offer.version = std::move(version);
  kept.offer.date = std::move(date);
  kept.offer.notes = std::move(notes);
  kept.url = std::move(url);
  kept.signature = std::move(signature);
  // The copy returned leaves out the URL and signature, which stay only in offers_.
  UpdateOffer offer = kept.offer;
  offers_.emplace(offer.rid, std::move(kept));
  return std::optional<UpdateOffer>(std::move(offer));
}

tl::expected<void, Error> Updater::download_and_install(
    std::uint32_t rid, const std::function<void(const DownloadEvent&)>& on_event) {
  TRY(ready());
  // The key text was just accepted by ready(), and it is parsed again here for its bytes.
  const MinisignKey key = TRY(read_minisign_key(settings_.pubkey));
  Offer offer;
  {
    std::lock_guard lock(mutex_);
    auto it = offers_.find(rid);
    if (it == offers_.end()) {
      return tl::make_unexpected(Error(fmt::format("no update is offered under the id {}", rid)));
    }
    if (installing_) {
      return tl::make_unexpected(Error("an update is already being installed"));
    }
    // The offer is copied out so the lock is not held during the download. installing_ is set
    // under the same lock, so a second concurrent install fails at once.
    offer = it->second;
    installing_ = true;
  }
  // Clears installing_ on every return, success or failure, so a failed install does not block the
  // next attempt.
  struct Installing {
    Updater* self;
    ~Installing() {
      std::lock_guard lock(self->mutex_);
      self->installing_ = false;
    }
  } installing{this};
  // The offer was newer when it was made; the running version cannot have changed since, but an
  // install must never go backwards, so this is checked where it counts.
  const auto current = TRY(Semver::parse(settings_.current_version).map_error([](std::string e) {
    return Error(std::move(e));
  }));
  const auto offered = TRY(Semver::parse(offer.offer.version).map_error([](std::string e) {
    return Error(std::move(e));
  }));
  if (offered <= current) {
    return tl::make_unexpected(Error(fmt::format("version {} is not newer than {}",
                                                 offer.offer.version, settings_.current_version)));
  }
  // A signature that does not parse fails the install before anything is downloaded.
  const MinisignSignature signature = TRY(read_minisign_signature(offer.signature));

  Download download{beside(settings_.tree, "download")};
  // The "x" mode makes fopen fail if the name already exists.
  download.file = std::fopen(download.path.c_str(), "wxb");
  if (download.file == nullptr) {
    return tl::make_unexpected(
        Error(fmt::format("could not store the update beside {}", settings_.tree.string())));
  }
  bool started = false;
  bool written = true;
  cloud::http::Request request("GET", offer.url);
  request.timeout = kPackageTimeout;
  request.body_limit = kMaxPackageBytes;
  cloud::http::BodyStream stream;
  stream.started = [&](std::optional<std::uint64_t> length) {
    started = true;
    on_event(DownloadStarted{length});
  };
  stream.piece = [&](std::span<const std::uint8_t> piece) {
    // A short write sets written and returns false. The disk error is then reported ahead of any
    // error the transport gives for the transfer.
    if (std::fwrite(piece.data(), 1, piece.size(), download.file) != piece.size()) {
      written = false;
      return false;
    }
    on_event(DownloadProgress{piece.size()});
    return true;
  };
  request.stream = std::move(stream);
  auto response = transport_->perform(request);
  if (!written) {
    return tl::make_unexpected(Error("could not store the update: the disk refused the write"));
  }
  if (!response)
    return tl::make_unexpected(Error(response.error()).context("could not download the update"));
  if (response->status < 200 || response->status >= 300) {
    return tl::make_unexpected(Error(fmt::format(
        "could not download the update: the update host answered HTTP {}", response->status)));
  }
  // A transfer that never announced its start still sends Started, with a null length, so Started
  // always comes before Finished.
  if (!started) on_event(DownloadStarted{std::nullopt});
  // fclose flushes buffered data, so its failure leaves the package incomplete. file is cleared so
  // the guard does not close it a second time.
  const bool closed = std::fclose(download.file) == 0;
  download.file = nullptr;
  if (!closed) return tl::make_unexpected(Error("could not store the update"));
  // Finished means only that the download is complete; verification and installation follow and
  // can still fail.
  on_event(DownloadFinished{});

  // Nothing is unpacked unless the file on disk passes verification.
  TRY(verify_minisign(key, signature, download.path)
          .map_error(Error::wrap("the update is refused")));
  TRY(install_package(download.path, settings_.tree)
          .map_error(Error::wrap("could not install the update")));

  // An offer is spent only after a successful install, so a failed install leaves it in offers_ to
  // be tried again under the same id.
  std::lock_guard lock(mutex_);
  offers_.erase(rid);
  restart_pending_ = true;
  return {};
}

// Returns false when the id is unknown or its offer was already installed.
bool Updater::release(std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  return offers_.erase(rid) > 0;
}

bool Updater::restart_pending() const {
  std::lock_guard lock(mutex_);
  return restart_pending_;
}

std::function<void(Call)> make_check_handler(std::shared_ptr<Updater> updater,
                                             runtime::ThreadPool& pool) {
  // The pool is held by pointer, so it must outlive every handler returned here.
  return [updater = std::move(updater), pool = &pool](Call call) {
    auto responder = call.responder;
    pool->post([updater, responder] {
      auto offer = updater->check();
      // Errors reach the page as their display text, and "no newer version" resolves to null.
      if (!offer) return responder->reject(offer.error().display());
      responder->resolve(*offer ? ordered_json(**offer) : ordered_json(nullptr));
    });
  };
}

std::function<void(Call)> make_download_and_install_handler(std::shared_ptr<Updater> updater,
                                                            runtime::ThreadPool& pool) {
  return [updater = std::move(updater), pool = &pool](Call call) {
    // Arguments are checked on the calling thread, so a bad call is refused without posting work.
    const auto* args = std::get_if<ordered_json>(&call.payload);
    if (args == nullptr || !args->is_object()) {
      return call.responder->reject("download_and_install takes a JSON object of arguments");
    }
    auto rid = args->find("rid");
    // rid must be an integer from 0 to 4294967295; -1 and 4294967296 are refused.
    if (rid == args->end() || !rid->is_number_integer() || rid->get<std::int64_t>() < 0 ||
        rid->get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return call.responder->reject("download_and_install needs `rid`, the update's id");
    }
    auto handle = args->find("onEvent");
    std::shared_ptr<Channel> channel;
    // onEvent is turned into a channel by the call's own resolver. A missing resolver, a missing
    // handle or an unknown handle all refuse the call.
    if (handle != args->end() && call.channels) channel = call.channels(*handle);
    if (!channel) {
      return call.responder->reject(
          "download_and_install needs `onEvent`, a channel of download events");
    }
    auto responder = call.responder;
    const auto id = rid->get<std::uint32_t>();
    pool->post([updater, responder, channel, id] {
      // A channel the page has let go of only loses the events; the install goes on.
      auto send = [channel](const DownloadEvent& event) {
        // Each event goes out as its JSON text, shaped by to_json above.
        channel->send(ordered_json(event).dump());
      };
      auto installed = updater->download_and_install(id, send);
      if (!installed) return responder->reject(installed.error().display());
      // Success resolves with null; the update has set restart_pending, and the new tree is not
      // running yet.
      responder->resolve(nullptr);
    });
  };
}

}  // namespace tovana::app
