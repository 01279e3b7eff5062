/*
 * Fetches a signed update manifest, decides whether this installation should take the version it
 * offers, and leaves a checked installer on disk for another part of the app to apply. A
 * background thread runs an Updater, which loads its saved state once at start and then repeats a
 * cycle of download, signature check, policy checks, installer download and staging. The hand-over
 * goes through one process-wide slot guarded by its own mutex, and no new cycle starts while that
 * slot is full. Serial numbers and the installation's id persist in a small JSON file, so replay
 * protection and the rollout choice survive restarts. The network, clock and random source come in
 * as replaceable functions, and stopping is a shared flag that the thread checks between cycles.
 */
#include "vq-app/shell/self_updater.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <charconv>
#include <set>
#include <condition_variable>
#include <thread>

#include <nlohmann/json.hpp>

#include "vq-app/shell/app_context.hpp"
#include "vq-app/shell/window_labels.hpp"
#include "vq-core/ending_thread.hpp"
#include "vq-core/thread_names.hpp"
#include "vq-signal/http_get.hpp"
#include "vq-proto/wire.hpp"

#ifndef VQ_RELEASE_UPDATE_KEY
#define VQ_RELEASE_UPDATE_KEY ""
#endif

namespace vq::app::shell {
namespace fs = std::filesystem;
using vq::proto::DecodeStatus;
using vq::proto::Reader;
using vq::proto::WireType;

std::string DottedVersion::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::optional<DottedVersion> parse_dotted_version(std::string_view text) {
  std::uint32_t parts[3] = {};
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    std::string_view part = text.substr(0, dot);
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
    // The characters are known to be digits by now, so what can still fail here is overflow:
    // 4294967296 does not fit 32 bits and rejects the whole version.
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  }
  return DottedVersion{parts[0], parts[1], parts[2]};
}

namespace {

// Runs a protobuf message's fields through `field`, skipping the ones it does not take.
template <class Field>
bool decode_fields(std::span<const std::uint8_t> bytes, std::uint32_t budget, Field&& field) {
  Reader r(bytes);
  while (!r.empty()) {
    std::uint32_t number = 0;
    WireType wt{};
    if (!r.read_key(number, wt).ok()) return false;
    // The callback has three outcomes: nullopt means the field is not its own and is still unread,
    // an ok status means it consumed the value, and a failed status ends the decoding. A callback
    // that returns nullopt must not have advanced the reader, or the skip below would start in the
    // wrong place.
    std::optional<DecodeStatus> taken = field(number, wt, r);
    if (!taken) taken = vq::proto::skip_field(wt, number, r, budget);
    if (!taken->ok()) return false;
  }
  return true;
}

// One occurrence of a nested message, decoded by `decode`.
template <class T, class Decode>
DecodeStatus nested(WireType wt, Reader& r, std::optional<T>& out, Decode&& decode) {
  std::span<const std::uint8_t> body;
  if (auto s = vq::proto::check_wire_type(WireType::length_delimited, wt); !s.ok()) return s;
  if (auto s = r.read_length_delimited(body); !s.ok()) return s;
  // The inner decoder sees just the bytes of this one field, so it cannot read on into the outer
  // message. If it fails, the failure becomes a status that makes the outer message fail too.
  out = decode(body);
  if (!out) return vq::proto::fail(vq::proto::DecodeReason::invalid_string);
  return {};
}

std::optional<DottedVersion> decode_version(std::span<const std::uint8_t> bytes) {
  DottedVersion v;
  const bool ok = decode_fields(bytes, 90, [&](std::uint32_t n, WireType wt, Reader& r) -> std::optional<DecodeStatus> {
    if (n == 1) return vq::proto::merge_uint32(wt, v.major, r);
    if (n == 2) return vq::proto::merge_uint32(wt, v.minor, r);
    if (n == 3) return vq::proto::merge_uint32(wt, v.patch, r);
    return std::nullopt;
  });
  return ok ? std::optional(v) : std::nullopt;
}

std::optional<UpdateArtifact> decode_artifact(std::span<const std::uint8_t> bytes) {
  UpdateArtifact a;
  const bool ok = decode_fields(bytes, 90, [&](std::uint32_t n, WireType wt, Reader& r) -> std::optional<DecodeStatus> {
    if (n == 1) return vq::proto::merge_string(wt, a.target, r);
    if (n == 2) return vq::proto::merge_string(wt, a.url, r);
    if (n == 3) return vq::proto::merge_uint64(wt, a.size, r);
    if (n == 4) return vq::proto::merge_bytes(wt, a.sha256, r);
    return std::nullopt;
  });
  return ok ? std::optional(std::move(a)) : std::nullopt;
}

// Hashes the three spans as one continuous stream, without separators; the defaulted ones add
// nothing. The && chain stops at the first OpenSSL call that fails, and the context is freed on
// both outcomes.
std::array<std::uint8_t, 32> sha256_of(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {},
                                       std::span<const std::uint8_t> c = {}) {
  std::array<std::uint8_t, 32> out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned len = 0;
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 && EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
                  EVP_DigestUpdate(ctx, c.data(), c.size()) == 1 && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) out.fill(0);  // never equal to a real digest by chance
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Decodes the outer envelope only. The manifest stays as raw bytes because the signature covers
// exactly those bytes; run_cycle verifies them and then passes the same bytes to
// decode_update_manifest.
std::optional<SignedManifest> decode_signed_manifest(std::span<const std::uint8_t> bytes) {
  SignedManifest m;
  const bool ok = decode_fields(bytes, 100, [&](std::uint32_t n, WireType wt, Reader& r) -> std::optional<DecodeStatus> {
    if (n == 1) return vq::proto::merge_bytes(wt, m.manifest, r);
    if (n == 2) return vq::proto::merge_bytes(wt, m.signature, r);
    if (n == 3) return vq::proto::merge_string(wt, m.key_id, r);
    return std::nullopt;
  });
  return ok ? std::optional(std::move(m)) : std::nullopt;
}

std::optional<UpdateManifest> decode_update_manifest(std::span<const std::uint8_t> bytes) {
  UpdateManifest m;
  const bool ok = decode_fields(bytes, 100, [&](std::uint32_t n, WireType wt, Reader& r) -> std::optional<DecodeStatus> {
    switch (n) {
      case 1: return vq::proto::merge_string(wt, m.product, r);
      case 2: return vq::proto::merge_string(wt, m.channel, r);
      case 3: return vq::proto::merge_uint64(wt, m.serial, r);
      case 4: return vq::proto::merge_uint64(wt, m.issued_at, r);
      case 5: return vq::proto::merge_uint64(wt, m.expires_at, r);
      case 6: {
        std::optional<DottedVersion> v;
        auto s = nested(wt, r, v, decode_version);
        // Each occurrence is decoded into a fresh value, so a repeated version field replaces the
        // earlier one whole. Artifacts are instead appended, one for each occurrence. A version
        // that never appears leaves the optional empty, which run_cycle refuses.
        if (s.ok()) m.version = v;
        return s;
      }
      case 7: {
        std::optional<UpdateArtifact> a;
        auto s = nested(wt, r, a, decode_artifact);
        if (s.ok()) m.artifacts.push_back(std::move(*a));
        return s;
      }
      case 8: return vq::proto::merge_uint32(wt, m.rollout_permille, r);
      case 9: return vq::proto::merge_bool(wt, m.rollback, r);
      case 10: return vq::proto::merge_bool(wt, m.critical, r);
      default: return std::nullopt;
    }
  });
  return ok ? std::optional(std::move(m)) : std::nullopt;
}

// All or nothing: one key that cannot be read or turned into a verifying key rejects the whole
// list, and a list without keys is a failure as well. A caller that gets a value therefore has at
// least one key.
std::optional<std::vector<vq::app::VerifyingKey>> parse_update_keys(std::string_view text) {
  std::vector<vq::app::VerifyingKey> keys;
  vq::app::KeyListReader reader(text);
  while (!reader.done()) {
    auto key = vq::app::next_trusted_key(reader);
    if (!key.ok()) return std::nullopt;
    auto verifying = vq::app::next_verifying_key(*key);
    if (!verifying.ok()) return std::nullopt;
    keys.push_back(std::move(*verifying));
  }
  if (keys.empty()) return std::nullopt;
  return keys;
}

// The slot owns the apply lock's descriptor and closes it when it is destroyed.
StagedUpdateSlot::~StagedUpdateSlot() { drop_apply_lock(); }
// Does not take mutex_ itself. The methods that call it already hold that non-recursive mutex, so
// locking here would deadlock. Resetting to -1 keeps a second call from closing a descriptor
// number that may since have been reused.
void StagedUpdateSlot::drop_apply_lock() {
  if (apply_lock_ >= 0) ::close(apply_lock_);
  apply_lock_ = -1;
}
// Takes ownership of fd. A descriptor held from before is closed first, so at most one is kept at
// a time.
void StagedUpdateSlot::hold_apply_lock(int fd) {
  std::lock_guard lock(mutex_);
  drop_apply_lock();
  apply_lock_ = fd;
}
// A new update replaces the old one together with its progress: the applying mark is reset and the
// lock that belonged to the previous attempt is released.
void StagedUpdateSlot::put(StagedUpdate update) {
  std::lock_guard lock(mutex_);
  staged_ = std::move(update);
  applying_ = false;
  drop_apply_lock();
}
// Claims the staged update for one caller. The test and the mark happen under one lock, so two
// simultaneous callers cannot both get it. On nullopt, busy tells the reasons apart: true means
// another apply is under way, false means nothing is staged.
std::optional<StagedUpdate> StagedUpdateSlot::begin_apply(bool& busy) {
  std::lock_guard lock(mutex_);
  busy = staged_ && applying_;
  if (!staged_ || applying_) return std::nullopt;
  applying_ = true;
  return staged_;
}
// Ends the claim but keeps the update, so begin_apply can hand it out again. The apply lock is not
// released here; put, clear and the destructor do that.
void StagedUpdateSlot::end_apply() {
  std::lock_guard lock(mutex_);
  applying_ = false;
}
bool StagedUpdateSlot::applying() const {
  std::lock_guard lock(mutex_);
  return staged_ && applying_;
}
std::optional<StagedUpdate> StagedUpdateSlot::copy() const {
  std::lock_guard lock(mutex_);
  return staged_;
}
bool StagedUpdateSlot::empty() const {
  std::lock_guard lock(mutex_);
  return !staged_;
}
void StagedUpdateSlot::clear() {
  std::lock_guard lock(mutex_);
  staged_.reset();
  applying_ = false;
  drop_apply_lock();
}
std::optional<std::string> StagedUpdateSlot::pending_version() const {
  std::lock_guard lock(mutex_);
  if (!staged_) return std::nullopt;
  return staged_->candidate.version.text();
}

// One slot for the whole process, created on first use. The updater thread fills it while other
// threads may read it, which is why its methods lock.
StagedUpdateSlot& staged_update_slot() {
  static StagedUpdateSlot slot;
  return slot;
}

namespace {

// The parser's callback that notes a key given twice in one object.
struct DuplicateKeys {
  std::vector<std::set<std::string>> open;
  bool found = false;
  bool operator()(int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) open.emplace_back();
    if (event == E::object_end && !open.empty()) open.pop_back();
    if (event == E::key && !open.empty() && !open.back().insert(value.get<std::string>()).second) found = true;
    return true;
  }
};

// Two kinds of nullopt leave here. JSON null means no update is pending and leaves valid alone; a
// malformed value sets valid to false, so the caller can reject the whole state. Negative or
// fractional serials count as malformed.
std::optional<PendingUpdate> pending_of(const nlohmann::json& j, bool& valid) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_object() || !j.contains("version") || !j.contains("serial") || !j["version"].is_string() ||
      !j["serial"].is_number_unsigned()) {
    valid = false;
    return std::nullopt;
  }
  return PendingUpdate{j["version"].get<std::string>(), j["serial"].get<std::uint64_t>()};
}

}  // namespace

std::optional<UpdateState> read_update_state(const fs::path& path) {
  std::string text;
  {
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, and that is
    // treated like an absent file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    char buf[4096];
    // Reading stops once the text has passed 1 MiB, so a huge file costs at most one extra buffer
    // of memory before the check after the loop rejects it.
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() <= (1u << 20)) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (n < 0 || text.size() > (1u << 20)) return std::nullopt;
  }
  DuplicateKeys duplicates;
  // std::ref matters: the parser stores its callback by value, so without it found would be set on
  // a copy and duplicates would go unnoticed. With exceptions off, a syntax error yields a
  // discarded value instead.
  nlohmann::json j = nlohmann::json::parse(text, std::ref(duplicates), /*allow_exceptions=*/false);
  if (j.is_discarded() || duplicates.found) return std::nullopt;
  UpdateState state;
  bool valid = true;
  // Two layouts are accepted: an array of exactly id, serial and pending in that order, or an
  // object with named members. The object may leave out pending, the array may not.
  // update_state_text writes the object layout.
  if (j.is_array()) {
    if (j.size() != 3 || !j[0].is_string() || !j[1].is_number_unsigned()) return std::nullopt;
    state.install_id = j[0].get<std::string>();
    state.highest_serial = j[1].get<std::uint64_t>();
    state.pending = pending_of(j[2], valid);
  } else if (j.is_object()) {
    if (!j.contains("install_id") || !j["install_id"].is_string() || !j.contains("highest_serial") ||
        !j["highest_serial"].is_number_unsigned())
      return std::nullopt;
    state.install_id = j["install_id"].get<std::string>();
    state.highest_serial = j["highest_serial"].get<std::uint64_t>();
    if (j.contains("pending")) state.pending = pending_of(j["pending"], valid);
  } else {
    return std::nullopt;
  }
  if (!valid) return std::nullopt;
  return state;
}

std::string update_state_text(const UpdateState& state) {
  nlohmann::ordered_json j;
  j["install_id"] = state.install_id;
  j["highest_serial"] = state.highest_serial;
  if (state.pending) {
    nlohmann::ordered_json p;
    p["version"] = state.pending->version;
    p["serial"] = state.pending->serial;
    j["pending"] = std::move(p);
  } else {
    j["pending"] = nullptr;
  }
  return j.dump(2);
}

// Replaces path in one step, so a reader sees either the old content or the complete new one. The
// partial file sits in the same folder because rename cannot cross file systems. A failure leaves
// path untouched; a leftover partial file is truncated by the next attempt.
bool write_via_partial(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const fs::path partial = fs::path(path).replace_extension("partial");
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  // write may take fewer bytes than offered, so the loop continues from where it stopped. An
  // interrupted call is retried, and other errors end the loop with done short of the size.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename; otherwise a crash could leave the final name pointing
  // at content that never reached the disk.
  const bool ok = done == bytes.size() && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !ok) return false;
  return ::rename(partial.c_str(), path.c_str()) == 0;
}

bool write_update_state(const fs::path& path, const UpdateState& state) {
  std::error_code ec;
  // The error is not examined because a folder that could not be created makes the open in
  // write_via_partial fail.
  fs::create_directories(path.parent_path(), ec);
  return write_via_partial(path, bytes_of(update_state_text(state)));
}

// Gives a stable number from 0 to 999 for this installation and version. Raising the rollout share
// therefore only adds installations and never drops one already admitted, while a different
// version deals the buckets anew.
unsigned rollout_bucket(std::string_view install_id, const DottedVersion& version) {
  static constexpr std::uint8_t kPrefix[] = {'v', 'q', '-', 'r', 'o', 'l', 'l', 'o', 'u', 't', 0};
  const std::string text = version.text();
  const auto digest = sha256_of(kPrefix, bytes_of(install_id), bytes_of(text));
  std::uint64_t n = 0;
  // The first eight digest bytes form a big-endian number, so the result does not depend on the
  // machine's byte order. A value of 1234 would land in bucket 234.
  for (int i = 0; i < 8; ++i) n = (n << 8) | digest[static_cast<std::size_t>(i)];
  return static_cast<unsigned>(n % 1000);
}

// Returns the first match as a pointer into the caller's storage, valid only while that storage
// lives and is not reallocated.
const UpdateArtifact* find_artifact(std::span<const UpdateArtifact> artifacts, std::string_view target) {
  for (const auto& a : artifacts)
    if (a.target == target) return &a;
  return nullptr;
}

DigestCheck check_artifact_digest(const UpdateCandidate& candidate, std::span<const std::uint8_t> bytes) {
  if (bytes.size() != candidate.size) return DigestCheck::size_mismatch;
  return sha256_of(bytes) == candidate.sha256 ? DigestCheck::ok : DigestCheck::digest_mismatch;
}

std::string staged_installer_name(const DottedVersion& version) {
  return "Velmarquin-" + version.text() + "-setup.run";
}

Updater::Updater(UpdaterSettings settings, UpdaterPorts ports, StagedUpdateSlot& slot)
    : settings_(std::move(settings)), ports_(std::move(ports)), slot_(slot) {}

fs::path Updater::state_path() const { return settings_.data_folder / kUpdateStateFile; }

// Records a serial as seen so that older manifests are refused from then on. The value only rises:
// with 40 stored, 38 changes nothing and causes no write.
void Updater::settle(UpdateState& state, std::uint64_t serial) {
  if (serial <= state.highest_serial) return;
  state.highest_serial = serial;
  (void)write_update_state(state_path(), state);
}

// Must run before the first cycle: it provides the id that rollout_bucket hashes and settles an
// update installed since the last run. An unreadable state file is treated as a new one.
void Updater::start_up() {
  UpdateState state = read_update_state(state_path()).value_or(UpdateState{});
  if (state.install_id.empty()) {
    // Sixteen random bytes become 32 hex digits, high half first, so 0xa7 is written as "a7". If
    // the random source fails the id stays empty and the next start tries again.
    if (auto random = ports_.random16 ? ports_.random16() : std::nullopt) {
      static constexpr char kHex[] = "0123456789abcdef";
      for (std::uint8_t b : *random) {
        state.install_id += kHex[b >> 4];
        state.install_id += kHex[b & 15];
      }
    }
  }
  if (state.pending) {
    const auto pending = parse_dotted_version(state.pending->version);
    // The pending version is now the one running, so its installation succeeded and its serial
    // counts as taken. A pending version that differs is kept, and its serial goes on limiting
    // rollbacks in run_cycle.
    if (pending && *pending == settings_.running) {
      state.highest_serial = std::max(state.highest_serial, state.pending->serial);
      state.pending.reset();
    }
  }
  (void)write_update_state(state_path(), state);
}

// One full attempt, with the checks ordered so that the installer is fetched only after signature,
// policy and rollout have all agreed. Each early return names the stage that ended it; the slot is
// filled only on the path that returns staged.
CycleEnd Updater::run_cycle() {
  const std::uint64_t now = ports_.now_ms();
  UpdateState state = read_update_state(state_path()).value_or(UpdateState{});
  const auto body = ports_.http_get(settings_.manifest_url, kManifestLimit);
  if (!body || body->size() > kManifestLimit) return CycleEnd::no_manifest;
  const auto signed_manifest = decode_signed_manifest(*body);
  if (!signed_manifest) return CycleEnd::bad_manifest;
  // The signature is checked before the manifest is even decoded.
  const vq::app::VerifyingKey* key = nullptr;
  // The key id comes from the unsigned envelope, but it can only select among the configured keys.
  // If two share an id, the later one is used.
  for (const auto& k : settings_.keys)
    if (k.key_id() == signed_manifest->key_id) key = &k;
  if (key == nullptr) return CycleEnd::unknown_key;
  if (signed_manifest->signature.size() != 64 || !key->verify(signed_manifest->manifest, signed_manifest->signature))
    return CycleEnd::bad_signature;
  const auto m = decode_update_manifest(signed_manifest->manifest);
  if (!m) return CycleEnd::bad_manifest;
  // The expiry instant itself is already too late, and a small lead in issued_at is tolerated for
  // clocks that run behind. A serial equal to the highest seen passes, since the same manifest is
  // fetched again on later cycles.
  if (m->product != kUpdateProduct || m->channel != kUpdateChannel || !(now < m->expires_at) ||
      m->issued_at > now + kIssuedAtSkewMs || m->serial < state.highest_serial || !m->version)
    return CycleEnd::refused;
  if (*m->version == settings_.running) {
    settle(state, m->serial);
    return CycleEnd::up_to_date;
  }
  // A rollback must be newer than every manifest taken, the one staged and not yet installed
  // included: an older rollback replayed while a newer update waits would undo it.
  const std::uint64_t staged_serial = state.pending ? state.pending->serial : 0;
  // With 40 as the highest serial and 42 pending, a signed rollback numbered 41 or 42 is refused
  // and 43 goes on. Without the rollback flag a lower version is refused whatever its serial.
  if (*m->version < settings_.running &&
      !(m->rollback && m->serial > state.highest_serial && m->serial > staged_serial))
    return CycleEnd::refused;
  const UpdateArtifact* artifact = find_artifact(m->artifacts, kUpdateTarget);
  if (m->rollout_permille > 1000 || artifact == nullptr || artifact->url.rfind("https://", 0) != 0 || artifact->size == 0 ||
      artifact->size > settings_.artifact_limit || artifact->sha256.size() != 32)
    return CycleEnd::bad_artifact;
  // Bucket 250 needs a share of at least 251. A share of 0 admits nobody, and 1000 admits everyone
  // because buckets end at 999.
  if (rollout_bucket(state.install_id, *m->version) >= m->rollout_permille) {
    // A held-back rollback settles one below its serial, because the rule above demands a strictly
    // higher one. Serial 50 stores 49, so the same manifest can still be taken if its share grows;
    // storing 50 would shut it out. The zero case avoids unsigned wrap-around.
    settle(state, m->rollback ? (m->serial == 0 ? 0 : m->serial - 1) : m->serial);
    return CycleEnd::held_back;
  }
  UpdateCandidate candidate;
  candidate.url = artifact->url;
  candidate.serial = m->serial;
  candidate.size = artifact->size;
  // The digest was checked to be 32 bytes long above, so this copy exactly fills the array.
  std::copy(artifact->sha256.begin(), artifact->sha256.end(), candidate.sha256.begin());
  candidate.version = *m->version;
  candidate.rollback = m->rollback;
  candidate.critical = m->critical;

  // The announced size doubles as the download limit; check_artifact_digest then demands exactly
  // that size and the signed digest before anything is written to disk.
  const auto installer = ports_.http_get(candidate.url, static_cast<std::size_t>(candidate.size));
  if (!installer) return CycleEnd::download_failed;
  if (check_artifact_digest(candidate, *installer) != DigestCheck::ok) return CycleEnd::digest_mismatch;
  const fs::path folder = settings_.data_folder / kUpdatesFolder;
  std::error_code ec;
  fs::remove_all(folder, ec);  // errors ignored: the new installer replaces whatever stays
  // This call overwrites ec, so the test below concerns only the creation of the folder.
  fs::create_directories(folder, ec);
  if (ec) return CycleEnd::write_failed;
  const fs::path path = folder / staged_installer_name(candidate.version);
  if (!write_via_partial(path, *installer)) return CycleEnd::write_failed;
  // highest_serial is left alone here. start_up raises it once the staged version is the one
  // actually running.
  state.pending = PendingUpdate{candidate.version.text(), candidate.serial};
  (void)write_update_state(state_path(), state);
  // The slot is filled before the callback runs, so a listener that looks there at once finds the
  // update.
  slot_.put(StagedUpdate{candidate, path});
  if (ports_.update_ready) ports_.update_ready(candidate.version.text());
  return CycleEnd::staged;
}

// The first cycle runs right after start_up, without waiting. While an update is staged the loop
// keeps waiting but skips the cycle, and it resumes checking if the slot is cleared. wait_next
// returning false ends the loop.
void Updater::run(const std::function<bool(std::chrono::seconds interval)>& wait_next) {
  start_up();
  do {
    if (slot_.empty()) (void)run_cycle();
  } while (wait_next(kUpdateInterval));
}

// Only absolute paths count; a relative or empty XDG_DATA_HOME falls through to HOME, and without
// a usable HOME there is no folder and start_updater gives up.
std::optional<fs::path> local_data_folder() {
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d == '/') return fs::path(d) / "velmarquin";
  if (const char* h = std::getenv("HOME"); h && *h == '/') return fs::path(h) / ".local" / "share" / "velmarquin";
  return std::nullopt;
}

std::optional<UpdaterSettings> this_build_updater_settings(const fs::path& data_folder) {
  const bool overrides = vq::app::overrides_enabled();
  const std::string_view release_key = VQ_RELEASE_UPDATE_KEY;
  auto key_text = vq::app::resolve_setting(overrides, "VQ_UPDATE_KEY",
                                           release_key.empty() ? std::nullopt : std::optional(release_key), std::nullopt);
  if (!key_text.ok()) return std::nullopt;
  auto keys = parse_update_keys(*key_text);
  if (!keys) return std::nullopt;
  // The manifest lives on the product's app host: the host of the built-in API address.
  std::optional<std::string> release_url;
  if (auto api = vq::app::built_in_release_values().api_url; api && api->rfind("https://", 0) == 0) {
    const auto end = api->find('/', 8);
    release_url = std::string(api->substr(0, end)) + std::string(kManifestPath);
  }
  auto url = vq::app::resolve_setting(overrides, "VQ_UPDATE_URL",
                                      release_url ? std::optional<std::string_view>(*release_url) : std::nullopt,
                                      std::nullopt);
  if (!url.ok()) return std::nullopt;
  const auto running = parse_dotted_version(app_version());
  if (!running) return std::nullopt;
  UpdaterSettings settings;
  settings.keys = std::move(*keys);
  settings.manifest_url = std::move(*url);
  settings.running = *running;
  settings.data_folder = data_folder;
  return settings;
}

UpdaterPorts network_updater_ports(std::function<void(const std::string& version)> update_ready) {
  UpdaterPorts ports;
  ports.http_get = [](std::string_view url, std::size_t limit) -> std::optional<UpdateBytes> {
    // Every kind of request failure becomes nullopt, which run_cycle reports as no_manifest or
    // download_failed depending on the request.
    auto body = vq::signal::http_get_limited(url, limit, kUpdateRequestLimit);
    if (!body.ok()) return std::nullopt;
    return std::move(*body);
  };
  // Manifest times are compared with this value, so it has to be wall-clock time. A clock set
  // before 1970 is reported as 0, since a negative count would turn into a huge unsigned number.
  ports.now_ms = [] {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : std::uint64_t{0};
  };
  ports.random16 = []() -> std::optional<std::array<std::uint8_t, 16>> {
    std::array<std::uint8_t, 16> bytes{};
    // Fewer bytes than requested count as failure, so an id is never built from a partly filled
    // array.
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return std::nullopt;
    return bytes;
  };
  ports.update_ready = std::move(update_ready);
  return ports;
}

// The marker file beside the program tells an installed copy from others. The error_code overload
// turns a failed lookup into false instead of an exception.
bool installed_copy(const fs::path& program) {
  std::error_code ec;
  return fs::is_regular_file(program.parent_path() / kInstalledMarker, ec);
}

namespace {

// The updater's thread and its stop request. The thread holds the request itself, so it never
// reaches into this record after the process has let it go.
struct UpdaterStop {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
};
struct UpdaterThread {
  std::mutex mutex;
  // The request exists before any thread does, so stop_updater can be called first and
  // start_updater will then see the flag.
  std::shared_ptr<UpdaterStop> stop = std::make_shared<UpdaterStop>();
  vq::core::EndingThread thread;
};

UpdaterThread& updater_thread() {
  static UpdaterThread record;
  return record;
}

}  // namespace

// The stop is final for this process, as nothing sets the flag back. A thread in the middle of a
// download notices it only after its cycle, so the join is bounded by limit and the thread is let
// go when that runs out.
void stop_updater(std::chrono::milliseconds limit) {
  auto& record = updater_thread();
  std::lock_guard lock(record.mutex);
  {
    // Setting the flag under the mutex the waiter uses prevents a lost wake-up, where the thread
    // has just found it false but is not yet asleep when the notification comes.
    std::lock_guard stop_lock(record.stop->mutex);
    record.stop->stop = true;
  }
  record.stop->changed.notify_all();
  if (!record.thread.join_for(limit)) record.thread.let_go();
}

void start_updater(std::function<void(const std::string& version)> update_ready) {
  static std::once_flag once;
  // Any return from this lambda uses up the single attempt, so later calls do nothing even when
  // this one started no thread.
  std::call_once(once, [&] {
    if (::geteuid() == 0) return;  // a process with root's rights never updates itself
    const auto folder = local_data_folder();
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (!folder || ec || !installed_copy(program)) return;
    auto settings = this_build_updater_settings(*folder);
    if (!settings) return;
    auto& record = updater_thread();
    // Held until the thread is stored, so a concurrent stop_updater either sets the flag before
    // the check below or finds the new thread to join.
    std::lock_guard lock(record.mutex);
    {
      std::lock_guard stop_lock(record.stop->mutex);
      if (record.stop->stop) return;  // the app is ending already
    }
    try {
      record.thread = vq::core::EndingThread([settings = std::move(*settings), stop = record.stop,
                                              ports = network_updater_ports(std::move(update_ready))]() mutable {
        (void)::pthread_setname_np(::pthread_self(), vq::core::thread_name::kUpdates.c_str());
        Updater(std::move(settings), std::move(ports), staged_update_slot()).run([&stop](std::chrono::seconds interval) {
          std::unique_lock wait(stop->mutex);
          // wait_for returns the predicate's value: false after a full interval, which becomes
          // true and runs another cycle, and true on a stop, which ends the loop. The predicate is
          // tested before sleeping, so a stop made during a cycle takes effect at once.
          return !stop->changed.wait_for(wait, interval, [&] { return stop->stop; });
        });
      });
    } catch (const std::system_error&) {
      // No thread, no updater.
    }
  });
}

}  // namespace vq::app::shell
