/*
 * Implements the sign-in token stores and the load, save and clear operations built on them.
 * DefaultStore chooses, on first use, either the Secret Service through libsecret on the session
 * D-Bus or a FileStore, and forwards every call to that store. Secret bytes travel in WipedString
 * or SecretString so that temporary copies are passed to wipe(). FileStore writes to a temporary
 * sibling file in a folder checked to be the user's own with mode 0700, then renames it over the
 * target. load reads the store first and, only when the store is empty, moves a token from the
 * legacy file into the store and deletes the file; save and clear act on the store before deleting
 * the legacy file.
 */
#include "cloud/token.hpp"

#include "base/descriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tovana::cloud::token {

namespace {

// The six ASCII white-space characters: space, tab, newline, carriage return, vertical tab and
// form feed.
constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";

// If every character is white space the result is empty. For example, "  ab \n" gives first = 2
// and last = 3, which yields "ab", a substring of length 2.
std::string_view trimmed(std::string_view s) {
  auto first = s.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kWhiteSpace);
  return s.substr(first, last - first + 1);
}

// A stored value that is empty after trimming counts as no token, so a blank entry behaves the
// same as no entry.
MaybeToken token_from(std::string_view stored) {
  std::string_view t = trimmed(stored);
  if (t.empty()) return std::nullopt;
  return SecretString(t);
}

// Callers pass the errno they saved before making any other call that could change it.
Error system_error(std::string_view what, const std::filesystem::path& path, int err) {
  return Error{fmt::format("{} {}: {}", what, path.string(), std::strerror(err))};
}

// Owns a std::string whose content is a secret and wipes it on every exit path.
struct WipedString {
  std::string text;
  ~WipedString() { wipe(text); }
};

// If the legacy path could not be found, its error is returned. A missing legacy file is not an
// error, because file::remove accepts ENOENT.
tl::expected<void, Error> remove_legacy(const LegacyPath& legacy) {
  if (!legacy) return tl::make_unexpected(legacy.error());
  return file::remove(*legacy);
}

// --- Secret Service ---------------------------------------------------------------------------

struct Schema {
  // Items are matched by two string attributes, service and account. Each store operation builds a
  // fresh Schema and releases it when it returns.
  SecretSchema* schema = secret_schema_new("dev.tovana.desktop.SignIn", SECRET_SCHEMA_NONE,
                                           "service", SECRET_SCHEMA_ATTRIBUTE_STRING, "account",
                                           SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  ~Schema() { secret_schema_unref(schema); }
};

// These static strings are built once, and their c_str() pointers stay valid for every libsecret
// call.
const std::string& app_id() {
  static const std::string id(kAppIdentifier);
  return id;
}
const std::string& account() {
  static const std::string a(kAccount);
  return a;
}

// Takes ownership of the GError and frees it. Returns "unknown" when there is no error or the
// error has no message.
std::string take_gerror(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

// --- Stores -----------------------------------------------------------------------------------

bool secret_service_available() {
  // Checks that a bus can be reached without launching one. It then asks the bus daemon whether
  // the secrets name has an owner now, or failing that whether it can be activated. Any failure
  // along the way returns false.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || address[0] == '\0') {
    // Without an address GLib would look for the bus in the user's runtime folder, and otherwise
    // try to launch one; only the first is wanted.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr) return false;
    struct stat st;
    // Only checks that the socket path exists.
    if (::stat((std::string(runtime) + "/bus").c_str(), &st) != 0) return false;
  }
  GError* error = nullptr;
  // The connection is released with g_object_unref before returning.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    take_gerror(error);
    return false;
  }
  // Each call has a 2000 ms timeout, and the reply must match the given type. On any error the
  // message is dropped and null is returned.
  auto ask = [&](const char* method, GVariant* args, const char* type) -> GVariant* {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
        G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &e);
    if (r == nullptr) take_gerror(e);
    return r;
  };
  bool found = false;
  if (GVariant* r = ask("NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), "(b)")) {
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    found = owned;
    g_variant_unref(r);
  }
  if (!found) {
    // The activatable names are asked for only when nobody owns the name right now.
    if (GVariant* r = ask("ListActivatableNames", nullptr, "(as)")) {
      GVariantIter* names = nullptr;
      g_variant_get(r, "(as)", &names);
      const gchar* name = nullptr;
      // The "&s" format borrows each string from the variant. Running the loop to its end lets
      // g_variant_iter_loop release its own per-item state.
      while (g_variant_iter_loop(names, "&s", &name)) {
        if (std::strcmp(name, "org.freedesktop.secrets") == 0) found = true;
      }
      g_variant_iter_free(names);
      g_variant_unref(r);
    }
  }
  g_object_unref(bus);
  return found;
}

namespace {

// The store is chosen on the first call and kept for the object's lifetime. If file_store_path()
// fails, store_ stays empty and the next call tries the choice again.
class DefaultStore final : public Store {
 public:
  tl::expected<MaybeToken, Error> get() override {
    Store* store = TRY(chosen());
    return store->get();
  }
  tl::expected<void, Error> set(std::string_view token) override {
    Store* store = TRY(chosen());
    return store->set(token);
  }
  tl::expected<void, Error> remove() override {
    Store* store = TRY(chosen());
    return store->remove();
  }

 private:
  tl::expected<Store*, Error> chosen() {
    if (!store_) {
      if (secret_service_available()) {
        store_ = std::make_unique<SecretServiceStore>();
      } else {
        auto path = TRY(file_store_path());
        store_ = std::make_unique<FileStore>(std::move(path));
      }
    }
    return store_.get();
  }
  std::unique_ptr<Store> store_;
};

}  // namespace

std::unique_ptr<Store> default_store() {
  return std::make_unique<DefaultStore>();
}

// An error is checked first. A null result without an error means nothing is stored. The value is
// copied into SecretString before secret_password_free releases libsecret's buffer.
tl::expected<MaybeToken, Error> SecretServiceStore::get() {
  Schema s;
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(s.schema, nullptr, &error, "service", app_id().c_str(),
                                             "account", account().c_str(), nullptr);
  if (error != nullptr) return tl::make_unexpected(Error{take_gerror(error)});
  if (found == nullptr) return std::nullopt;
  SecretString value{std::string_view(found)};
  secret_password_free(found);  // wipes
  return value;
}

tl::expected<void, Error> SecretServiceStore::set(std::string_view token) {
  Schema s;
  // The copy gives libsecret a NUL-terminated string, which a string_view need not be. WipedString
  // wipes the copy on every return path.
  WipedString copy{std::string(token)};
  GError* error = nullptr;
  // Stored under the same attributes that get() and remove() look up, in the default collection.
  // The label is only the item's display text.
  gboolean ok = secret_password_store_sync(s.schema, SECRET_COLLECTION_DEFAULT, "Tovana sign-in",
                                           copy.text.c_str(), nullptr, &error, "service",
                                           app_id().c_str(), "account", account().c_str(), nullptr);
  if (!ok) return tl::make_unexpected(Error{take_gerror(error)});
  return {};
}

tl::expected<void, Error> SecretServiceStore::remove() {
  Schema s;
  GError* error = nullptr;
  // FALSE without an error means there was nothing to remove.
  secret_password_clear_sync(s.schema, nullptr, &error, "service", app_id().c_str(), "account",
                             account().c_str(), nullptr);
  if (error != nullptr) return tl::make_unexpected(Error{take_gerror(error)});
  return {};
}

namespace {

// The whole content of a file that holds a secret, grown so that no unwiped copy is left
// behind; none when the file does not exist.
tl::expected<MaybeToken, Error> read_secret_file(const std::filesystem::path& path) {
  // A missing file (ENOENT) means no token; every other open error is reported.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return tl::make_unexpected(system_error("could not open", path, errno));
  }
  WipedString content;
  char buffer[512];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      // The buffer is wiped on the error path as well as at the end.
      wipe(buffer, sizeof buffer);
      ::close(fd);
      return tl::make_unexpected(system_error("could not read", path, err));
    }
    if (n == 0) break;
    // Reserve ahead so that growing never leaves an unwiped copy behind.
    if (content.text.capacity() < content.text.size() + n) {
      WipedString bigger;
      bigger.text.reserve(2 * (content.text.size() + n));
      bigger.text = content.text;
      std::swap(bigger.text, content.text);
    }
    content.text.append(buffer, n);
  }
  wipe(buffer, sizeof buffer);
  ::close(fd);
  // The SecretString is made from the content, and content's destructor then wipes the working
  // copy.
  return SecretString(content.text);
}

// Makes sure the folder exists, is a real folder of this user and has mode 0700, fixing the mode
// when it is wider. The application's own folder may already be 0755 (made for the fonts, say),
// which is why the token lives in a folder of its own.
tl::expected<void, Error> private_folder(const std::filesystem::path& dir) {
  // Parent folders are created with default modes. Only the last folder is created with 0700;
  // mkdir narrows that mode by the umask, and the chmod below sets it exactly.
  std::error_code ec;
  if (!dir.parent_path().empty()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) {
      return tl::make_unexpected(
          Error{fmt::format("could not create {}: {}", dir.parent_path().string(), ec.message())});
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return tl::make_unexpected(system_error("could not create", dir, errno));
  }
  struct stat st;
  // lstat does not follow a symlink, so a link at this path fails the S_ISDIR check instead of
  // being trusted.
  if (::lstat(dir.c_str(), &st) != 0)
    return tl::make_unexpected(system_error("could not open", dir, errno));
  if (!S_ISDIR(st.st_mode)) {
    return tl::make_unexpected(Error{fmt::format("{} is not a folder", dir.string())});
  }
  if (st.st_uid != ::geteuid()) {
    return tl::make_unexpected(Error{fmt::format("{} belongs to another user", dir.string())});
  }
  // Masking with 07777 includes the setuid, setgid and sticky bits, so any bit other than exactly
  // 0700 triggers the chmod.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return tl::make_unexpected(system_error("could not make private", dir, errno));
  }
  return {};
}

}  // namespace

tl::expected<MaybeToken, Error> FileStore::get() {
  return read_secret_file(path_);
}

tl::expected<void, Error> FileStore::set(std::string_view token) {
  // The folder is made private before any token byte is written.
  if (!path_.parent_path().empty()) TRY(private_folder(path_.parent_path()));
  std::filesystem::path tmp = path_;
  tmp += ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return tl::make_unexpected(system_error("could not create", tmp, errno));
  // The mode given to open() is narrowed by the umask, never widened; make it exact.
  ::fchmod(fd, 0600);
  // If the write fails, the temporary file is deleted so that no partial token is left behind.
  if (base::WriteResult wrote = base::write_all(fd, token); !wrote) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return tl::make_unexpected(system_error("could not write", tmp, wrote.error));
  }
  // fsync runs before rename so the new content is on disk before it replaces the old file. rename
  // within one folder means a reader sees either the old file or the new one, whole.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return tl::make_unexpected(system_error("could not write", tmp, err));
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return tl::make_unexpected(system_error("could not replace", path_, err));
  }
  return {};
}

tl::expected<void, Error> FileStore::remove() {
  // A file that is already missing counts as removed.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return tl::make_unexpected(system_error("could not remove", path_, errno));
  }
  return {};
}

// When a fail_ text is set, that operation fails with it and value_ is left unchanged.
tl::expected<MaybeToken, Error> MemoryStore::get() {
  if (fail_get) return tl::make_unexpected(Error{*fail_get});
  return value_;
}

tl::expected<void, Error> MemoryStore::set(std::string_view token) {
  if (fail_set) return tl::make_unexpected(Error{*fail_set});
  value_ = SecretString(token);
  return {};
}

tl::expected<void, Error> MemoryStore::remove() {
  if (fail_remove) return tl::make_unexpected(Error{*fail_remove});
  value_.reset();
  return {};
}

// --- The sign-in's operations -------------------------------------------------------------------

tl::expected<std::filesystem::path, Error> file_store_path() {
  auto folder = TRY(data_path(kPrivateFolder));
  return folder / "sign-in";
}

LegacyPath legacy_path() {
  return data_path(kAccount);
}

// Store errors are reworded in the sign-in's terms. UTF-8 is checked on the raw stored bytes
// before trimming.
tl::expected<MaybeToken, Error> keychain::get(Store& store) {
  auto stored = store.get();
  if (!stored) {
    return tl::make_unexpected(Error{
        fmt::format("could not read the sign-in from the Keychain: {}", stored.error().message)});
  }
  if (!*stored) return std::nullopt;
  if (!valid_utf8((*stored)->view())) {
    return tl::make_unexpected(Error{"the saved sign-in is not valid UTF-8"});
  }
  return token_from((*stored)->view());
}

// A missing file yields no token. A file that is present but holds only white space also yields no
// token, through token_from.
tl::expected<MaybeToken, Error> file::read(const std::filesystem::path& path) {
  auto content = TRY(read_secret_file(path));
  if (!content) return std::nullopt;
  // Read as text: a file that is not UTF-8 is a failure, not a token to move into the store.
  if (!valid_utf8(content->view())) {
    return tl::make_unexpected(
        Error{fmt::format("could not read {}: stream did not contain valid UTF-8", path.string())});
  }
  return token_from(content->view());
}

tl::expected<void, Error> file::remove(const std::filesystem::path& path) {
  return FileStore(path).remove();
}

// If the store fails to read, the call stops before the legacy file is touched. The legacy path's
// error matters only when the store is empty. If writing to the store fails, the file is kept, so
// the next load tries the move again.
tl::expected<MaybeToken, Error> load(Store& store, LegacyPath legacy) {
  MaybeToken stored = TRY(keychain::get(store));
  if (stored) return stored;
  if (!legacy) return tl::make_unexpected(legacy.error());
  MaybeToken from_file = TRY(file::read(*legacy));
  if (!from_file) return std::nullopt;
  if (auto set = store.set(from_file->view()); !set) {
    return tl::make_unexpected(
        Error{fmt::format("could not save the sign-in in the Keychain: {}", set.error().message)});
  }
  // The token is in the store now and will be found there next time, even if this fails.
  TRY(remove_legacy(legacy));
  return from_file;
}

// The legacy file is deleted only after the token has been stored successfully.
tl::expected<void, Error> save(Store& store, std::string_view token, LegacyPath legacy) {
  if (auto set = store.set(token); !set) {
    return tl::make_unexpected(
        Error{fmt::format("could not save the sign-in in the Keychain: {}", set.error().message)});
  }
  return remove_legacy(legacy);
}

// If removing from the store fails, the legacy file is left in place and the call returns that
// error.
tl::expected<void, Error> clear(Store& store, LegacyPath legacy) {
  if (auto removed = store.remove(); !removed) {
    return tl::make_unexpected(Error{fmt::format(
        "could not remove the sign-in from the Keychain: {}", removed.error().message)});
  }
  return remove_legacy(legacy);
}

}  // namespace tovana::cloud::token
