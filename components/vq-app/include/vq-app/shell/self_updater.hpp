// The self-updater: every six hours thread "vq-updates" fetches the signed update manifest,
// checks its signature before anything is written, decides by version, serial, expiry and
// rollout bucket whether this installation takes the offered version, downloads the installer
// within its declared size, checks its SHA-256, stages it in the local data folder and tells
// the console ("update-ready"). Every failure ends the cycle silently.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vq-customer/config.hpp"

namespace vq::app::shell {

using UpdateBytes = std::vector<std::uint8_t>;

struct DottedVersion {
  std::uint32_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const DottedVersion&) const = default;
  std::string text() const;  // "major.minor.patch" in decimal
};
// Exactly three dot-separated decimal u32 parts, each with an optional leading "+".
std::optional<DottedVersion> parse_dotted_version(std::string_view text);

inline constexpr std::string_view kUpdateProduct = "velmarquin-desktop";
inline constexpr std::string_view kUpdateChannel = "stable";
inline constexpr std::string_view kUpdateTarget = "x86_64-unknown-linux-gnu";
inline constexpr std::string_view kManifestPath = "/download/Velmarquin-update.bin";
inline constexpr std::size_t kManifestLimit = 65536;
inline constexpr std::size_t kArtifactLimit = 64u << 20;
inline constexpr std::chrono::seconds kUpdateRequestLimit{600};
inline constexpr std::chrono::seconds kUpdateInterval{21600};
inline constexpr std::uint64_t kIssuedAtSkewMs = 600000;
// The installed-copy marker beside the program: a copy without it never updates itself.
inline constexpr std::string_view kInstalledMarker = "uninstall";
inline constexpr std::string_view kUpdateStateFile = "update-state.json";
inline constexpr std::string_view kUpdatesFolder = "updates";

// The manifest's messages (fields this program does not know are skipped).
struct UpdateArtifact {
  std::string target, url;
  std::uint64_t size = 0;
  UpdateBytes sha256;
};
struct UpdateManifest {
  std::string product, channel;
  std::uint64_t serial = 0, issued_at = 0, expires_at = 0;
  std::optional<DottedVersion> version;
  std::vector<UpdateArtifact> artifacts;
  std::uint32_t rollout_permille = 0;
  bool rollback = false, critical = false;
};
struct SignedManifest {
  UpdateBytes manifest, signature;
  std::string key_id;
};
std::optional<SignedManifest> decode_signed_manifest(std::span<const std::uint8_t> bytes);
std::optional<UpdateManifest> decode_update_manifest(std::span<const std::uint8_t> bytes);

// The update-signing keys, "<key id>:<64 hex digits>" separated by commas: every entry must
// be well formed and a usable Ed25519 point, else there is no list (and no updater).
std::optional<std::vector<vq::app::VerifyingKey>> parse_update_keys(std::string_view text);

struct UpdateCandidate {
  std::string url;
  std::uint64_t serial = 0, size = 0;
  std::array<std::uint8_t, 32> sha256{};
  DottedVersion version;
  bool rollback = false, critical = false;
};
struct StagedUpdate {
  UpdateCandidate candidate;
  std::filesystem::path installer;
};

// The one staged update of the process; shared with the update commands. The lock is held
// only to copy or replace the record.
class StagedUpdateSlot {
 public:
  void put(StagedUpdate update);
  std::optional<StagedUpdate> copy() const;
  bool empty() const;
  void clear();
  std::optional<std::string> pending_version() const;
  // Marks the staged update as being applied and copies it: nothing (with `busy` set) while it
  // is already being applied, nothing when none is staged. The mark stays until the slot is
  // cleared or another update is put (a started installer ends the process).
  std::optional<StagedUpdate> begin_apply(bool& busy);
  // The apply stopped before anything started: the update stays staged, unmarked.
  void end_apply();
  bool applying() const;
  // Keeps the descriptor of the lock a started apply took, open until the slot is cleared or
  // another update is put (in the app: until the process ends).
  void hold_apply_lock(int fd);

  StagedUpdateSlot() = default;
  StagedUpdateSlot(const StagedUpdateSlot&) = delete;
  StagedUpdateSlot& operator=(const StagedUpdateSlot&) = delete;
  ~StagedUpdateSlot();

 private:
  void drop_apply_lock();
  mutable std::mutex mutex_;
  std::optional<StagedUpdate> staged_;
  bool applying_ = false;
  int apply_lock_ = -1;
};
StagedUpdateSlot& staged_update_slot();

struct PendingUpdate {
  std::string version;
  std::uint64_t serial = 0;
  bool operator==(const PendingUpdate&) const = default;
};
struct UpdateState {
  std::string install_id;
  std::uint64_t highest_serial = 0;
  std::optional<PendingUpdate> pending;
  bool operator==(const UpdateState&) const = default;
};
// Nothing when the file is missing, unreadable or invalid.
std::optional<UpdateState> read_update_state(const std::filesystem::path& path);
std::string update_state_text(const UpdateState& state);
// Creates the folder, then writes through "<name>.partial" renamed over the file.
bool write_update_state(const std::filesystem::path& path, const UpdateState& state);
bool write_via_partial(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// SHA-256 of "vq-rollout\0", the install id and the version text; first 8 bytes big-endian
// modulo 1000.
unsigned rollout_bucket(std::string_view install_id, const DottedVersion& version);
const UpdateArtifact* find_artifact(std::span<const UpdateArtifact> artifacts, std::string_view target);
enum class DigestCheck { ok, size_mismatch, digest_mismatch };
DigestCheck check_artifact_digest(const UpdateCandidate& candidate, std::span<const std::uint8_t> bytes);
// "Velmarquin-<version>-setup.run".
std::string staged_installer_name(const DottedVersion& version);

// What the updater reaches outside itself.
struct UpdaterPorts {
  // One bounded GET (http_get_limited): the body, or nothing on any failure.
  std::function<std::optional<UpdateBytes>(std::string_view url, std::size_t limit)> http_get;
  std::function<std::uint64_t()> now_ms;  // since 1970-01-01 UTC
  std::function<std::optional<std::array<std::uint8_t, 16>>()> random16;
  std::function<void(const std::string& version)> update_ready;  // the "update-ready" event
};

struct UpdaterSettings {
  std::vector<vq::app::VerifyingKey> keys;
  std::string manifest_url;
  DottedVersion running;
  std::filesystem::path data_folder;  // the app's local data folder
  std::size_t artifact_limit = kArtifactLimit;
};

// How a cycle ended (for tests; the updater itself ignores it).
enum class CycleEnd {
  no_manifest, bad_manifest, unknown_key, bad_signature, refused, up_to_date, held_back, bad_artifact,
  download_failed, digest_mismatch, write_failed, staged,
};

class Updater {
 public:
  Updater(UpdaterSettings settings, UpdaterPorts ports, StagedUpdateSlot& slot);
  // Once at thread start: install id, a pending update that has been installed, state written.
  void start_up();
  CycleEnd run_cycle();
  // The thread body: start_up, then a cycle every interval unless an update is staged, until
  // `wait_next` (given the interval) answers that the updater is to stop.
  void run(const std::function<bool(std::chrono::seconds interval)>& wait_next);

 private:
  std::filesystem::path state_path() const;
  void settle(UpdateState& state, std::uint64_t serial);
  UpdaterSettings settings_;
  UpdaterPorts ports_;
  StagedUpdateSlot& slot_;
};

// The settings of this build: the key list from VQ_UPDATE_KEY (development builds) or the
// built-in VQ_RELEASE_UPDATE_KEY; the manifest address from VQ_UPDATE_URL (development builds)
// or the built-in app host. Nothing when a value is missing or malformed.
std::optional<UpdaterSettings> this_build_updater_settings(const std::filesystem::path& data_folder);
// The app's local data folder: $XDG_DATA_HOME (or ~/.local/share)/velmarquin.
std::optional<std::filesystem::path> local_data_folder();

// The network, the system clock and the system's random source; the event through `update_ready`.
UpdaterPorts network_updater_ports(std::function<void(const std::string& version)> update_ready);
// Whether the installed-copy marker lies beside the program.
bool installed_copy(const std::filesystem::path& program);

// What the updater thread calls once an update is staged. The thread lives as long as the
// process, so the app hands it this link rather than its own objects, and clears the link
// before those go away (a call under way finishes first; later ones do nothing).
class UpdateReadyLink {
 public:
  explicit UpdateReadyLink(std::function<void(const std::string& version)> ready) : ready_(std::move(ready)) {}
  void operator()(const std::string& version) {
    std::lock_guard lock(mutex_);
    if (ready_) ready_(version);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    ready_ = nullptr;
  }

 private:
  std::mutex mutex_;
  std::function<void(const std::string& version)> ready_;
};

// Starts thread "vq-updates" once per process, in a copy with the installed-copy marker beside
// the program and not running as root; the event goes to the "technician" window.
void start_updater(std::function<void(const std::string& version)> update_ready);
// Asks that thread to end and waits at most `limit` for it; one still in a download then goes on
// alone, on what it holds itself. Nothing to do when it never started.
void stop_updater(std::chrono::milliseconds limit);

}  // namespace vq::app::shell
