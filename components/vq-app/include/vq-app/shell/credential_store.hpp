// Where the technician's refresh token is kept between runs: the desktop's Secret Service
// (GNOME Keyring, KWallet, ...) over the session bus, or, only where no Secret Service
// answers, a file that only the user can read.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vq::app::shell {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The text stored under `target`; nothing when none is stored, it cannot be read, or it
  // is not valid UTF-8.
  virtual std::optional<std::string> read(std::string_view target) = 0;
  // Stores (or replaces) the text under `target`; false when it could not be stored.
  virtual bool write(std::string_view target, std::string_view secret) = 0;
  // Removes what is stored under `target` (nothing stored is no failure).
  virtual bool remove(std::string_view target) = 0;
};

// The Secret Service of the session bus; nothing when none answers.
std::unique_ptr<CredentialStore> secret_service_store();

// A JSON file, mode 0600 in a folder of mode 0700, written whole and renamed into place.
std::unique_ptr<CredentialStore> file_credential_store(std::filesystem::path file);

// The file of the fallback store: $XDG_DATA_HOME (or ~/.local/share)/velmarquin/credentials.json;
// nothing without a home.
std::optional<std::filesystem::path> default_credential_file();

// The Secret Service when one answers at the first use, else the file (nothing without a
// home); `on_file` is called once when the file is chosen, with its path, so that the
// person can be told.
std::shared_ptr<CredentialStore> choose_credential_store(
    std::function<void(const std::filesystem::path& file)> on_file);

// True for text that is valid UTF-8.
bool valid_utf8(std::string_view text) noexcept;

}  // namespace vq::app::shell
