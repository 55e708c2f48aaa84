#pragma once
// The application updater: asks the update host whether a newer version exists, downloads its
// package, checks the package's minisign signature and installs it in place of the installed
// tree. The restart that puts the new version to work is the interface's next call (the process's
// `restart`), once this one has answered.
//
// The update manifest, `latest.json` at the configured endpoint, is one JSON object:
//
//   {"version":"1.0.22","notes":"What changed, in Markdown","date":"2026-12-01T10:00:00Z",
//    "url":"https://<update host>/tovana-1.0.22.tar.gz","signature":"<base64 of the .minisig>"}
//
// `notes` and `date` may be left out or null. The package is a gzip-compressed tar of the whole
// tree (update_package.hpp); its signature is checked against the configured key
// (minisign.hpp), both forms of signature accepted.
//
// It fails closed: without a usable key nothing is checked for and nothing installed; a package
// is installed only once its signature and trusted comment hold; and a version that is not newer
// than the running one is no update.
//
// Every call blocks; the call handlers below run them on a pool.

#include "app/interface/error.hpp"
#include "app/interface/registry.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace tovana::cloud::http {
class Transport;
}

namespace tovana::runtime {
class ThreadPool;
}

namespace tovana::app {

// The largest manifest read, and the largest package downloaded.
inline constexpr std::size_t kMaxManifestBytes = 256 * 1024;
inline constexpr std::size_t kMaxPackageBytes = std::size_t{1} << 30;

struct UpdaterSettings {
  UpdaterSettings() = default;

  // The manifest's address: https on the update host, path "/latest.json".
  std::string endpoint;
  // The base64 text of a minisign public-key file, 152 characters.
  std::string pubkey;
  // The running version; only a newer one is offered.
  std::string current_version;
  // The installed tree that a package replaces; the folder that holds it must be writable.
  std::filesystem::path tree;
  // Plain http to this computer, for a test's update host.
  bool loopback = false;
  std::string user_agent;
};

// An offered update, as the interface receives it from `check`:
//   {"rid":1,"currentVersion":"1.0.21","version":"1.0.22","date":null,"notes":"..."}
struct UpdateOffer {
  UpdateOffer() = default;

  std::uint32_t rid = 0;  // the handle `download_and_install` names it by
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
};
void to_json(nlohmann::ordered_json& j, const UpdateOffer& offer);

// The events of a download, in order: one Started, a Progress per piece received, one Finished.
//   {"event":"Started","data":{"contentLength":1234}}   (null when the host sent no length)
//   {"event":"Progress","data":{"chunkLength":16384}}
//   {"event":"Finished"}
struct DownloadStarted {
  std::optional<std::uint64_t> content_length;
};
struct DownloadProgress {
  std::size_t chunk_length = 0;
};
struct DownloadFinished {};
using DownloadEvent = std::variant<DownloadStarted, DownloadProgress, DownloadFinished>;
void to_json(nlohmann::ordered_json& j, const DownloadEvent& event);

class Updater {
 public:
  // Fails only when the HTTPS client cannot be set up. A missing or unreadable key does not stop
  // the application: every check and install then fails with the key's error.
  static tl::expected<std::shared_ptr<Updater>, Error> create(UpdaterSettings settings);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Reads the manifest. None when its version is not newer than the running one; otherwise the
  // offer, kept under a new rid until it is installed or released.
  tl::expected<std::optional<UpdateOffer>, Error> check();

  // Downloads the offer `rid`, reporting to `on_event`, checks it and installs it. The download
  // is removed whatever happens, and on any failure the installed tree is left as it was. One
  // runs at a time: "an update is already being installed".
  tl::expected<void, Error> download_and_install(
      std::uint32_t rid, const std::function<void(const DownloadEvent&)>& on_event);

  // Forgets the offer `rid`; false when there was none.
  bool release(std::uint32_t rid);

  // Whether an update has been installed and the application should restart into it.
  bool restart_pending() const;

 private:
  struct Offer {
    UpdateOffer offer;
    std::string url;
    std::string signature;
  };

  Updater(UpdaterSettings settings, std::shared_ptr<cloud::http::Transport> transport);
  tl::expected<void, Error> ready() const;

  UpdaterSettings settings_;
  std::shared_ptr<cloud::http::Transport> transport_;
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Offer> offers_;
  std::uint32_t next_rid_ = 1;
  bool restart_pending_ = false;
  bool installing_ = false;  // one download and install at a time
};

// The handlers of the interface's updater calls, for the table of plugin calls. Each answers its
// call through its responder, from a job on `pool` (the runtime's blocking pool), which must
// outlive the jobs.
//   check                 no arguments; the offer, or null when there is no update
//   download_and_install  {"onEvent": a channel of DownloadEvent, "rid": the offer's rid}; null
std::function<void(Call)> make_check_handler(std::shared_ptr<Updater> updater,
                                             runtime::ThreadPool& pool);
std::function<void(Call)> make_download_and_install_handler(std::shared_ptr<Updater> updater,
                                                            runtime::ThreadPool& pool);

}  // namespace tovana::app
