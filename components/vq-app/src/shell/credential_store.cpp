/*
 * Keeps sign-in secrets by target name, in the desktop keyring through libsecret or, where no
 * secret service answers, in a JSON file readable by its owner. The store handed to callers makes
 * that choice at its first use, keeps it for its lifetime and passes calls on to the chosen one.
 * When the file is chosen, a callback is told its path. Both stores treat an empty or non-UTF-8
 * secret as absent when reading, and report failures through their return values.
 */
#include "vq-app/shell/credential_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <libsecret/secret.h>
#include <nlohmann/json.hpp>

namespace vq::app::shell {

namespace {

// Entries are found by schema name and "target" attribute, so changing either would leave stored
// sign-ins unreachable. The schema is static because the calls take a pointer to it.
const SecretSchema* desktop_session_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.velmarquin.DesktopSession";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

class SecretServiceStore final : public CredentialStore {
 public:
  std::optional<std::string> read(std::string_view target) override {
    const std::string t(target);
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(desktop_session_schema(), nullptr, &error, "target", t.c_str(), nullptr);
    if (error) g_error_free(error);
    // Null covers both a failed lookup and a target without an entry; the caller cannot tell them
    // apart.
    if (!found) return std::nullopt;
    std::string text(found);
    // The text from libsecret must go back through its own free function, which also wipes it; the
    // copy above is what is returned.
    secret_password_free(found);
    if (text.empty() || !valid_utf8(text)) return std::nullopt;
    return text;
  }

  bool write(std::string_view target, std::string_view secret) override {
    const std::string t(target);
    std::string s(secret);
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(desktop_session_schema(), SECRET_COLLECTION_DEFAULT,
                                                       ("Velmarquin sign-in: " + t).c_str(), s.c_str(), nullptr,
                                                       &error, "target", t.c_str(), nullptr);
    std::fill(s.begin(), s.end(), '\0');
    if (error) g_error_free(error);
    return stored != FALSE;
  }

  bool remove(std::string_view target) override {
    const std::string t(target);
    GError* error = nullptr;
    (void)secret_password_clear_sync(desktop_session_schema(), nullptr, &error, "target", t.c_str(), nullptr);
    // The clear call also returns false when nothing matched, so success is judged by the error
    // alone: removing an absent target succeeds.
    const bool ok = error == nullptr;
    if (error) g_error_free(error);
    return ok;
  }
};

// All targets share one JSON object in one file. Each operation loads the file afresh, and a
// change writes the whole object back, with the mutex held across both so that two threads cannot
// lose each other's changes.
class FileCredentialStore final : public CredentialStore {
 public:
  explicit FileCredentialStore(std::filesystem::path file) : file_(std::move(file)) {}

  std::optional<std::string> read(std::string_view target) override {
    std::lock_guard lock(mutex_);
    const auto all = load();
    const auto it = all.find(std::string(target));
    if (it == all.end() || !it->is_string()) return std::nullopt;
    auto text = it->get<std::string>();
    if (text.empty() || !valid_utf8(text)) return std::nullopt;
    return text;
  }

  bool write(std::string_view target, std::string_view secret) override {
    // The JSON library throws when it dumps a string that is not valid UTF-8, so such text is
    // refused before it gets into the object.
    if (!valid_utf8(target) || !valid_utf8(secret)) return false;  // the file holds text only
    std::lock_guard lock(mutex_);
    auto all = load();
    all[std::string(target)] = std::string(secret);
    return save(all);
  }

  bool remove(std::string_view target) override {
    std::lock_guard lock(mutex_);
    auto all = load();
    // Nothing was stored under the target, so the file need not be written.
    if (all.erase(std::string(target)) == 0) return true;
    return save(all);
  }

 private:
  nlohmann::json load() const {
    std::ifstream in(file_);
    if (!in) return nlohmann::json::object();
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    // A missing file, broken JSON or a top level other than an object all count as an empty store.
    return parsed.is_object() ? parsed : nlohmann::json::object();
  }

  // Writes a neighbouring ".new" file and renames it over the real one, so a reader finds either
  // the old content or the new, and a failure before the rename leaves the old file as it was.
  bool save(const nlohmann::json& all) const {
    std::error_code ec;
    const auto folder = file_.parent_path();
    std::filesystem::create_directories(folder, ec);
    // An existing folder keeps its mode through create_directories, so the mode is set explicitly.
    if (ec || ::chmod(folder.c_str(), 0700) != 0) return false;
    const auto next = file_.string() + ".new";
    const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const std::string text = all.dump();
    // The mode given to open applies only when the file is created; a ".new" file left by an
    // interrupted run would keep its old one.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    // A write may take only part of the text, so the loop goes on from what was taken. An
    // interrupted call is repeated; a zero or another error ends the loop as a failure.
    while (ok && done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += std::size_t(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    ok = ok && ::fsync(fd) == 0;
    // The close stands first so that it runs even after an earlier failure; otherwise the
    // descriptor would leak.
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(next.c_str(), file_.c_str()) != 0) {
      (void)::unlink(next.c_str());
      return false;
    }
    return true;
  }

  std::filesystem::path file_;
  std::mutex mutex_;
};

// Decides at the first use, so that the app starts without waiting for the session bus.
class ChosenStore final : public CredentialStore {
 public:
  explicit ChosenStore(std::function<void(const std::filesystem::path&)> on_file) : on_file_(std::move(on_file)) {}

  std::optional<std::string> read(std::string_view target) override {
    auto* s = store();
    return s ? s->read(target) : std::nullopt;
  }
  bool write(std::string_view target, std::string_view secret) override {
    auto* s = store();
    return s && s->write(target, secret);
  }
  // Signing out removes the secret from the keyring and from the fallback file: an earlier run
  // without a keyring may have left one there, which a later run without it would take up again.
  bool remove(std::string_view target) override {
    auto* s = store();
    const bool removed = s && s->remove(target);
    // The flag is set only inside store()'s call_once, which has finished by now, so it can be
    // read without a lock.
    if (s && !on_file_store_)
      if (auto file = default_credential_file(); file && std::filesystem::exists(*file))
        (void)file_credential_store(*file)->remove(target);
    return removed;
  }

 private:
  // Returns null when there is neither a keyring nor a usable home folder. That outcome is kept as
  // well: later calls do not try again.
  CredentialStore* store() {
    std::call_once(chosen_, [this] {
      chosen_store_ = secret_service_store();
      if (chosen_store_) return;
      if (auto file = default_credential_file()) {
        chosen_store_ = file_credential_store(*file);
        on_file_store_ = true;
        if (on_file_) on_file_(*file);
      }
    });
    return chosen_store_.get();
  }

  std::function<void(const std::filesystem::path&)> on_file_;
  std::once_flag chosen_;
  std::unique_ptr<CredentialStore> chosen_store_;
  bool on_file_store_ = false;  // the fallback file is the chosen store
};

}  // namespace

std::shared_ptr<CredentialStore> choose_credential_store(std::function<void(const std::filesystem::path& file)> on_file) {
  return std::make_shared<ChosenStore>(std::move(on_file));
}

// Getting the service with an open session serves as the probe. The reference is dropped at once,
// as the store's password calls find the service themselves.
std::unique_ptr<CredentialStore> secret_service_store() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (error) g_error_free(error);
  if (!service) return nullptr;
  g_object_unref(service);
  return std::make_unique<SecretServiceStore>();
}

std::unique_ptr<CredentialStore> file_credential_store(std::filesystem::path file) {
  return std::make_unique<FileCredentialStore>(std::move(file));
}

// Only absolute paths count: a relative or empty XDG_DATA_HOME falls through to HOME. With
// HOME=/home/u the file is /home/u/.local/share/velmarquin/credentials.json.
std::optional<std::filesystem::path> default_credential_file() {
  std::filesystem::path base;
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d == '/') {
    base = d;
  } else if (const char* h = std::getenv("HOME"); h && *h == '/') {
    base = std::filesystem::path(h) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / "velmarquin" / "credentials.json";
}

// Accepts strict UTF-8, the empty string included. The lead byte gives the length; C0, C1 and F5
// upward are no lead bytes, as they could only start overlong forms or values above U+10FFFF.
bool valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    const unsigned char c = b(i);
    std::size_t n = 0;
    if (c < 0x80) n = 1;
    else if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) n = 3;
    else if (c >= 0xF0 && c <= 0xF4) n = 4;
    else return false;
    // Checked before the continuation bytes are read, so a sequence cut off at the end is not read
    // past.
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) if ((b(i + k) & 0xC0) != 0x80) return false;
    // E0 80 80 would be an overlong form, and ED A0 80 is the surrogate U+D800.
    if (n == 3 && ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) >= 0xA0))) return false;
    // F0 80 80 80 would be overlong, and F4 90 80 80 is U+110000, just above the last code point.
    if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) >= 0x90))) return false;
    i += n;
  }
  return true;
}

}  // namespace vq::app::shell
