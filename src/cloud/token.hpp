#pragma once
// The store of the user's sign-in token between runs.
//
// The token lives in a Store: the Secret Service where the session bus offers one, otherwise a
// file that only its owner can read, in a folder of the data folder that only its owner can
// enter (MemoryStore stands in for both in tests). Earlier versions kept the token in the plain file "device-token" in the data folder;
// load() moves it into the store once and deletes the file.
//
// Tokens are handed over as SecretString and never logged. A stored value that is empty after
// trimming white space counts as no token.

#include "base/try.hpp"
#include "cloud/data_path.hpp"
#include "cloud/error.hpp"
#include "cloud/secret.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovana::cloud::token {

// The account under which the token is stored, and the legacy file's name.
inline constexpr std::string_view kAccount = "device-token";

using MaybeToken = std::optional<SecretString>;

// Where the token is kept. Errors carry the platform's own text; the functions below put them in
// the sign-in's words.
class Store {
 public:
  virtual ~Store() = default;
  // The stored bytes as they are, or none when nothing is stored.
  virtual tl::expected<MaybeToken, Error> get() = 0;
  // Adds or replaces the stored value.
  virtual tl::expected<void, Error> set(std::string_view token) = 0;
  // Removes the stored value; nothing stored is not an error.
  virtual tl::expected<void, Error> remove() = 0;
};

// The application's folder that only its owner may enter (mode 0700), which holds the token
// file when there is no Secret Service.
inline constexpr std::string_view kPrivateFolder = "private";

// Where the FileStore of default_store() keeps the token: "sign-in" in data_path(kPrivateFolder).
tl::expected<std::filesystem::path, Error> file_store_path();

// The Secret Service when the session bus offers one, else a FileStore at file_store_path().
// The choice is made on first use, so making the store never fails; without a data folder its
// operations fail with "no app data folder on this system".
std::unique_ptr<Store> default_store();

// Whether the session bus has a Secret Service (running or activatable).
bool secret_service_available();

// The Secret Service through libsecret: a password with the attributes service =
// kAppIdentifier and account = kAccount.
class SecretServiceStore final : public Store {
 public:
  tl::expected<MaybeToken, Error> get() override;
  tl::expected<void, Error> set(std::string_view token) override;
  tl::expected<void, Error> remove() override;
};

// A file readable and writable only by its owner (mode 0600), replaced whole through a temporary
// sibling. Its folder is its own: every write creates it with mode 0700 or checks that it is a
// folder of this user and narrows its mode to 0700, and refuses to write otherwise.
class FileStore final : public Store {
 public:
  explicit FileStore(std::filesystem::path path) : path_(std::move(path)) {}
  tl::expected<MaybeToken, Error> get() override;
  tl::expected<void, Error> set(std::string_view token) override;
  tl::expected<void, Error> remove() override;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// In memory, for tests; each operation can be made to fail with a given text.
class MemoryStore final : public Store {
 public:
  tl::expected<MaybeToken, Error> get() override;
  tl::expected<void, Error> set(std::string_view token) override;
  tl::expected<void, Error> remove() override;

  const MaybeToken& value() const { return value_; }
  std::optional<std::string> fail_get, fail_set, fail_remove;

 private:
  MaybeToken value_;
};

// The legacy file's place: data_path(kAccount), or the error of finding the data folder.
using LegacyPath = tl::expected<std::filesystem::path, Error>;
LegacyPath legacy_path();

namespace keychain {
// The stored token, trimmed. Fails with "could not read the sign-in from the Keychain: {}" or
// with the decoder's text for data that is not UTF-8.
tl::expected<MaybeToken, Error> get(Store& store);
}  // namespace keychain

namespace file {
// The trimmed content of a token file; a missing file is no token, one that is not UTF-8 text
// an error.
tl::expected<MaybeToken, Error> read(const std::filesystem::path& path);
// Deletes a token file; a missing file is not an error.
tl::expected<void, Error> remove(const std::filesystem::path& path);
}  // namespace file

// The saved token: from the store, else from the legacy file, which is then moved into the store
// and deleted.
tl::expected<MaybeToken, Error> load(Store& store, LegacyPath legacy = legacy_path());
// Stores the token and deletes any legacy file.
tl::expected<void, Error> save(Store& store, std::string_view token,
                               LegacyPath legacy = legacy_path());
// Removes the token from the store and deletes any legacy file.
tl::expected<void, Error> clear(Store& store, LegacyPath legacy = legacy_path());

}  // namespace tovana::cloud::token
