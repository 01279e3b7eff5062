/*
 * Drives the self-updater from a signed manifest to the start of the checked installer, with the
 * network, the clock and the random source replaced. An Offer is encoded as protobuf, signed with
 * a key made for the test and served from a map; run_cycle() fetches it, decides, and on success
 * stages the installer in the updates folder, the state file and the slot. The apply tests then
 * take the update from that slot, so a successful cycle has to come first. Lookups and parsers are
 * tested directly, and the last test reaches the slot through the window commands.
 */
#include "vq-app/shell/self_updater.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "fake_app_handle.hpp"
#include "runtime_folder.hpp"
#include "vq-app/shell/update_commands.hpp"

namespace vq::app::shell {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// ---- a small protobuf writer and an Ed25519 key pair of the test's own ----

void varint(Bytes& out, std::uint64_t v) {
  // Seven bits at a time, lowest first, with the top bit set while more follow. 300 gives 0xAC and
  // then 0x02: the cast drops what lies above the low byte, and the shift leaves 2.
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
void field_varint(Bytes& out, int n, std::uint64_t v) {
  // Wire type 0 leaves the low three bits of the tag clear, so field 3 has the tag 0x18.
  varint(out, static_cast<std::uint64_t>(n) << 3);
  varint(out, v);
}
void field_bytes(Bytes& out, int n, const Bytes& b) {
  // Wire type 2, bytes with a length in front: field 1 has the tag 0x0A. Texts and nested messages
  // are written this way too.
  varint(out, (static_cast<std::uint64_t>(n) << 3) | 2);
  varint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes sha256(const Bytes& b) {
  Bytes out(32);
  unsigned len = 0;
  EVP_Digest(b.data(), b.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// A fresh Ed25519 pair for each object, so two objects stand for two different signers. It owns
// the OpenSSL key and frees it at the end, so it is passed by reference.
struct KeyPair {
  EVP_PKEY* key = nullptr;
  KeyPair() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
  }
  ~KeyPair() { EVP_PKEY_free(key); }
  // The key in the form parse_update_keys() reads: the id, a colon and 64 hex digits, high half of
  // each byte first, so 0xA7 becomes "a7".
  std::string list_entry(std::string_view id) const {
    unsigned char pub[32];
    std::size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(key, pub, &len);
    std::string hex;
    for (unsigned char c : pub) {
      static constexpr char kHex[] = "0123456789abcdef";
      hex += kHex[c >> 4];
      hex += kHex[c & 15];
    }
    return std::string(id) + ":" + hex;
  }
  Bytes sign(const Bytes& message) const {
    Bytes sig(64);
    std::size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing: OpenSSL wants a null digest here and the whole message in one
    // EVP_DigestSign call. The signature is 64 bytes long.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
};

constexpr std::uint64_t kNow = 1'800'000'000'000;
const Bytes kInstaller = text("#!/bin/sh\necho the new version\n");

struct Artifact {
  std::string target = std::string(kUpdateTarget);
  std::string url = "https://app.example/download/setup.run";
  // Optional rather than 0 for "not given", so that a test can declare a size of 0 on purpose.
  std::optional<std::uint64_t> size;  // the installer's when not given
  Bytes digest;            // empty: the installer's
};
// The defaults make an offer that is accepted: newer than the running 0.1.5, issued now, good for
// an hour (3,600,000 ms) and rolled out to everyone. Each test changes just the part it is about.
struct Offer {
  std::string product = std::string(kUpdateProduct), channel = std::string(kUpdateChannel);
  std::uint64_t serial = 10, issued_at = kNow, expires_at = kNow + 3'600'000;
  std::optional<DottedVersion> version = DottedVersion{0, 1, 6};
  std::vector<Artifact> artifacts = {Artifact{}};
  std::uint32_t rollout = 1000;
  bool rollback = false;
};

// Writes the manifest in field order. A missing version leaves field 6 out altogether, while zero
// numbers are still written. Each artifact becomes its own field 7, so their order in the vector
// is the order the updater sees.
Bytes encode(const Offer& o) {
  Bytes m;
  field_bytes(m, 1, text(o.product));
  field_bytes(m, 2, text(o.channel));
  field_varint(m, 3, o.serial);
  field_varint(m, 4, o.issued_at);
  field_varint(m, 5, o.expires_at);
  if (o.version) {
    Bytes v;
    field_varint(v, 1, o.version->major);
    field_varint(v, 2, o.version->minor);
    field_varint(v, 3, o.version->patch);
    field_bytes(m, 6, v);
  }
  for (const auto& a : o.artifacts) {
    Bytes b;
    field_bytes(b, 1, text(a.target));
    field_bytes(b, 2, text(a.url));
    field_varint(b, 3, a.size.value_or(kInstaller.size()));
    field_bytes(b, 4, a.digest.empty() ? sha256(kInstaller) : a.digest);
    field_bytes(m, 7, b);
  }
  field_varint(m, 8, o.rollout);
  field_varint(m, 9, o.rollback ? 1 : 0);
  return m;
}

// Wraps the manifest: its bytes in field 1, the signature over exactly those bytes in field 2, the
// key's id in field 3. The id is merely a claim, so a test can name a key other than the one that
// signed.
Bytes sign(const KeyPair& key, const Bytes& manifest, std::string_view key_id = "u-00000001") {
  Bytes s;
  field_bytes(s, 1, manifest);
  field_bytes(s, 2, key.sign(manifest));
  field_bytes(s, 3, text(key_id));
  return s;
}

// One installation with its server. The updaters it makes hold references into it through their
// ports and the slot, so it has to outlive them.
struct Fixture {
  KeyPair key;
  testing::RuntimeFolder folder;
  std::map<std::string, Bytes> served;
  std::vector<std::string> asked, events;
  std::uint64_t now = kNow;
  StagedUpdateSlot slot;

  Fixture() { served["https://app.example/download/setup.run"] = kInstaller; }
  fs::path data() const { return folder.path(); }
  // A missing or unreadable state file shows up as the id "none", which no test writes, so
  // comparisons fail visibly.
  UpdateState state() const { return read_update_state(data() / kUpdateStateFile).value_or(UpdateState{"none", 0, {}}); }
  void set_state(const UpdateState& s) { ASSERT_TRUE(write_update_state(data() / kUpdateStateFile, s)); }
  void offer(const Offer& o) { served["https://app.example/m"] = sign(key, encode(o)); }
  // Builds a new Updater on each call, as after a restart: what one cycle leaves for the next has
  // to be in the data folder or the slot.
  Updater updater() {
    UpdaterSettings settings;
    settings.keys = *parse_update_keys(key.list_entry("u-00000001"));
    settings.manifest_url = "https://app.example/m";
    settings.running = {0, 1, 5};
    settings.data_folder = data();
    UpdaterPorts ports;
    // Notes the address before looking it up, so failed requests count as well. A body over the
    // limit gives nullopt, the same as an address that is not served.
    ports.http_get = [this](std::string_view url, std::size_t limit) -> std::optional<Bytes> {
      asked.emplace_back(url);
      auto it = served.find(std::string(url));
      if (it == served.end() || it->second.size() > limit) return std::nullopt;
      return it->second;
    };
    ports.now_ms = [this] { return now; };
    ports.random16 = [] { return std::optional(std::array<std::uint8_t, 16>{0xab, 0x01}); };
    ports.update_ready = [this](const std::string& v) { events.push_back(v); };
    return Updater(std::move(settings), std::move(ports), slot);
  }
  CycleEnd cycle(const Offer& o) {
    offer(o);
    return updater().run_cycle();
  }
};

// Returns an empty string for a file that does not exist; the wait loop for the started script
// relies on that.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SelfUpdater, DottedVersions) {
  // Three parts are required, each a 32-bit number that may carry a plus sign. 4294967295 still
  // fits and 4294967296 is refused rather than wrapped; so are empty parts, a lone sign and a
  // trailing blank.
  const std::pair<const char*, std::optional<DottedVersion>> table[] = {
      {"0.1.5", DottedVersion{0, 1, 5}},       {"+1.+2.+3", DottedVersion{1, 2, 3}},
      {"4294967295.0.0", DottedVersion{4294967295u, 0, 0}},
      {"4294967296.0.0", std::nullopt},        {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},               {"1..3", std::nullopt},
      {"-1.2.3", std::nullopt},                {"1.2.3 ", std::nullopt},
      {"+.1.2", std::nullopt},                 {"", std::nullopt},
  };
  for (const auto& [t, want] : table) EXPECT_EQ(parse_dotted_version(t), want) << t;
  EXPECT_EQ((DottedVersion{0, 10, 0}).text(), "0.10.0");
  // Parts compare as numbers. As text, "0.10.0" would sort before "0.9.9" and the update would
  // look like a step back.
  EXPECT_LT((DottedVersion{0, 9, 9}), (DottedVersion{0, 10, 0}));
}

TEST(SelfUpdater, RolloutBucketAndArtifactLookup) {
  // Fixed results for a known id and version: a change in the calculation would move installations
  // to other buckets in the middle of a rollout. An empty id still gets a bucket.
  EXPECT_EQ(rollout_bucket("0123456789abcdef0123456789abcdef", {1, 2, 3}), 920u);
  EXPECT_EQ(rollout_bucket("", {0, 1, 6}), 287u);
  std::vector<UpdateArtifact> list = {{"x86_64-pc-windows-msvc", "a", 1, {}},
                                      {std::string(kUpdateTarget), "first", 1, {}},
                                      {std::string(kUpdateTarget), "second", 1, {}}};
  // The first artifact with the target wins, and the match is exact: the same name with a capital
  // X finds nothing.
  ASSERT_NE(find_artifact(list, kUpdateTarget), nullptr);
  EXPECT_EQ(find_artifact(list, kUpdateTarget)->url, "first");
  EXPECT_EQ(find_artifact(list, "X86_64-unknown-linux-gnu"), nullptr);
}

TEST(SelfUpdater, KeyLists) {
  KeyPair key;
  EXPECT_TRUE(parse_update_keys(key.list_entry("u-00000001")));
  EXPECT_TRUE(parse_update_keys(" " + key.list_entry("u-00000001") + " "));
  // One bad entry spoils the whole list, here an empty one after the comma. The "zz" replaces two
  // digits, so the length stays 64 and just the digits are wrong.
  for (std::string bad : {std::string(), key.list_entry("u-1") + ",", key.list_entry(""),
                          "u-1:" + std::string(64, '0').replace(0, 2, "zz"),
                          // the all-zero point is of small order: no usable key
                          "u-1:" + std::string(64, '0')})
    EXPECT_FALSE(parse_update_keys(bad)) << bad;
}

TEST(SelfUpdater, OnlyAnInstalledCopyUpdatesItself) {
  testing::RuntimeFolder folder;
  const fs::path program = fs::path(folder.path()) / "Velmarquin";
  EXPECT_FALSE(installed_copy(program));
  fs::create_directory(fs::path(folder.path()) / "uninstall");
  EXPECT_FALSE(installed_copy(program)) << "a folder is no marker";
  fs::remove(fs::path(folder.path()) / "uninstall");
  std::ofstream(fs::path(folder.path()) / "uninstall") << "#!/bin/sh\n";
  EXPECT_TRUE(installed_copy(program));
}

TEST(SelfUpdater, StateFileForms) {
  testing::RuntimeFolder folder;
  const fs::path path = fs::path(folder.path()) / "update-state.json";
  // What the reader puts up with: unknown keys, a null or absent pending, keys in another order,
  // and an array holding the fields by position. A missing required key, a negative serial or a
  // key given twice makes the whole file unreadable, also when it happens inside pending.
  const std::pair<const char*, std::optional<UpdateState>> table[] = {
      {R"({"install_id":"ab","highest_serial":3,"pending":{"version":"0.1.6","serial":4}})",
       UpdateState{"ab", 3, PendingUpdate{"0.1.6", 4}}},
      {R"({"install_id":"ab","highest_serial":3,"extra":[1]})", UpdateState{"ab", 3, {}}},
      {R"({"install_id":"ab","highest_serial":3,"pending":null})", UpdateState{"ab", 3, {}}},
      {R"(["ab",3,{"serial":4,"version":"0.1.6","x":0}])", UpdateState{"ab", 3, PendingUpdate{"0.1.6", 4}}},
      {R"({"highest_serial":3})", std::nullopt},
      {R"({"install_id":"ab","highest_serial":-3})", std::nullopt},
      {R"({"install_id":"ab","install_id":"cd","highest_serial":3})", std::nullopt},
      {R"({"install_id":"ab","highest_serial":3,"pending":{"version":"0.1.6"}})", std::nullopt},
      {R"({"install_id":"ab","highest_serial":3,"pending":{"version":"0.1.6","serial":1,"serial":2}})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [t, want] : table) {
    std::ofstream(path, std::ios::trunc) << t;
    EXPECT_EQ(read_update_state(path), want) << t;
  }
  ASSERT_TRUE(write_update_state(path, UpdateState{"ab", 3, PendingUpdate{"0.1.6", 4}}));
  // The exact text matters: key order, two-space indent and no newline at the end.
  EXPECT_EQ(read_all(path),
            "{\n  \"install_id\": \"ab\",\n  \"highest_serial\": 3,\n  \"pending\": {\n    \"version\": \"0.1.6\",\n"
            "    \"serial\": 4\n  }\n}");
  EXPECT_FALSE(fs::exists(fs::path(folder.path()) / "update-state.partial"));
}

TEST(SelfUpdater, StartUpMakesAnIdAndSettlesAnInstalledPending) {
  Fixture f;
  f.updater().start_up();
  // The random port gives the bytes ab and 01 followed by 14 zero bytes, written here as 32 hex
  // digits.
  EXPECT_EQ(f.state().install_id, "ab010000000000000000000000000000");
  // The pending version is the one now running, so it was installed: its serial 7 replaces 2 as
  // the highest and pending is cleared. The pending 0.1.7 further down is not running yet and
  // stays, with the highest serial still 9.
  f.set_state({"id", 2, PendingUpdate{"0.1.5", 7}});
  f.updater().start_up();
  EXPECT_EQ(f.state(), (UpdateState{"id", 7, std::nullopt}));
  f.set_state({"id", 9, PendingUpdate{"0.1.7", 12}});
  f.updater().start_up();
  EXPECT_EQ(f.state(), (UpdateState{"id", 9, PendingUpdate{"0.1.7", 12}}));
}

TEST(SelfUpdater, AGoodManifestStagesTheInstaller) {
  Fixture f;
  // The offer's serial is 10 as well: for a newer version an equal serial is good enough, so an
  // offer can be fetched again.
  f.set_state({"id", 10, std::nullopt});
  ASSERT_EQ(f.cycle(Offer{}), CycleEnd::staged);
  const fs::path staged = f.data() / "updates" / "Velmarquin-0.1.6-setup.run";
  EXPECT_EQ(read_all(staged), std::string(kInstaller.begin(), kInstaller.end()));
  // Staging records the serial under pending and leaves the highest one alone; start_up() moves it
  // over once the new version runs.
  EXPECT_EQ(f.state(), (UpdateState{"id", 10, PendingUpdate{"0.1.6", 10}}));
  EXPECT_EQ(f.events, std::vector<std::string>{"0.1.6"});
  EXPECT_EQ(f.slot.pending_version(), "0.1.6");
  EXPECT_EQ(f.slot.copy()->installer, staged);
}

// Each row: what is changed from a good offer, how the cycle ends, and the highest serial after.
TEST(SelfUpdater, ManifestDecisions) {
  struct Row {
    const char* what;
    std::function<void(Offer&)> change;
    CycleEnd end;
    std::uint64_t highest;
  };
  // Each row starts from running 0.1.5 and highest serial 5. An upgrade held back by its rollout
  // raises the highest to its serial, 8. A rollback needs a serial above the highest, so a
  // held-back one with serial 8 raises it just to 7 and can still be taken when the rollout
  // widens. The clock rows mark exact edges: 600,000 ms ahead passes and one more does not, and an
  // offer expiring at this very moment has expired.
  const std::vector<Row> table = {
      {"same version", [](Offer& o) { o.version = DottedVersion{0, 1, 5}; o.serial = 12; }, CycleEnd::up_to_date, 12},
      {"older serial", [](Offer& o) { o.serial = 4; }, CycleEnd::refused, 5},
      {"older version", [](Offer& o) { o.version = DottedVersion{0, 1, 4}; o.serial = 9; }, CycleEnd::refused, 5},
      {"rollback, same serial", [](Offer& o) { o.version = DottedVersion{0, 1, 4}; o.serial = 5; o.rollback = true; },
       CycleEnd::refused, 5},
      {"rollback", [](Offer& o) { o.version = DottedVersion{0, 1, 4}; o.serial = 6; o.rollback = true; },
       CycleEnd::staged, 5},
      {"rollout 0", [](Offer& o) { o.rollout = 0; o.serial = 8; }, CycleEnd::held_back, 8},
      {"rollback rollout 0",
       [](Offer& o) { o.version = DottedVersion{0, 1, 4}; o.serial = 8; o.rollback = true; o.rollout = 0; },
       CycleEnd::held_back, 7},
      {"rollout 1001", [](Offer& o) { o.rollout = 1001; }, CycleEnd::bad_artifact, 5},
      {"size 0", [](Offer& o) { o.artifacts[0].size = 0; }, CycleEnd::bad_artifact, 5},
      {"too large", [](Offer& o) { o.artifacts[0].size = kArtifactLimit + 1; }, CycleEnd::bad_artifact, 5},
      {"digest of 31 bytes", [](Offer& o) { o.artifacts[0].digest = Bytes(31, 1); }, CycleEnd::bad_artifact, 5},
      {"http address", [](Offer& o) { o.artifacts[0].url = "http://app.example/download/setup.run"; },
       CycleEnd::bad_artifact, 5},
      {"only the Windows target", [](Offer& o) { o.artifacts[0].target = "x86_64-pc-windows-msvc"; },
       CycleEnd::bad_artifact, 5},
      {"other product", [](Offer& o) { o.product = "velmarquin-service"; }, CycleEnd::refused, 5},
      {"other channel", [](Offer& o) { o.channel = "beta"; }, CycleEnd::refused, 5},
      {"no version", [](Offer& o) { o.version.reset(); }, CycleEnd::refused, 5},
      {"issued 10 minutes ahead", [](Offer& o) { o.issued_at = kNow + 600000; }, CycleEnd::staged, 5},
      {"issued a millisecond later", [](Offer& o) { o.issued_at = kNow + 600001; }, CycleEnd::refused, 5},
      {"expires now", [](Offer& o) { o.expires_at = kNow; }, CycleEnd::refused, 5},
      {"changed installer byte", [](Offer& o) { o.artifacts[0].digest = sha256(text("other")); },
       CycleEnd::digest_mismatch, 5},
      {"one byte more declared", [](Offer& o) { o.artifacts[0].size = kInstaller.size() + 1; },
       CycleEnd::digest_mismatch, 5},
      {"the first of two artifacts",
       [](Offer& o) {
         // Put in front of the good artifact with an address that is not served: the cycle fails
         // instead of trying the second one.
         o.artifacts.insert(o.artifacts.begin(), Artifact{std::string(kUpdateTarget), "https://app.example/none", {}, {}});
       },
       CycleEnd::download_failed, 5},
  };
  for (const auto& row : table) {
    Fixture f;
    f.set_state({"id", 5, std::nullopt});
    // Something staged before: a cycle that fails after the download leaves it as it was.
    fs::create_directories(f.data() / "updates");
    // Shows whether the updates folder was cleared. Success replaces the old content; any other
    // ending keeps old.run and leaves the slot empty.
    std::ofstream(f.data() / "updates" / "old.run") << "old";
    Offer o;
    row.change(o);
    EXPECT_EQ(f.cycle(o), row.end) << row.what;
    EXPECT_EQ(f.state().highest_serial, row.highest) << row.what;
    EXPECT_EQ(fs::exists(f.data() / "updates" / "old.run"), row.end != CycleEnd::staged) << row.what;
    EXPECT_EQ(f.slot.empty(), row.end != CycleEnd::staged) << row.what;
  }
}

TEST(SelfUpdater, TheSignatureIsCheckedFirst) {
  using Make = std::function<Bytes(const KeyPair&, const Bytes& manifest)>;
  // Each row builds the served message from the fixture's key and a good manifest, so the
  // signature part alone decides. The row with another key signs with a temporary pair but still
  // claims the known id, which gives bad_signature; an id not in the list gives unknown_key.
  const std::vector<std::tuple<const char*, Make, CycleEnd>> table = {
      {"good", [](const KeyPair& k, const Bytes& m) { return sign(k, m); }, CycleEnd::staged},
      {"a byte of the manifest changed after signing",
       [](const KeyPair& k, const Bytes& m) {
         Bytes b = sign(k, m);
         // The tag and length before the manifest take two or three bytes, so offset 5 is past
         // them and the outer message still parses. What fails is the signature.
         b[5] ^= 1;  // inside the manifest's bytes
         return b;
       },
       CycleEnd::bad_signature},
      {"signed by another key", [](const KeyPair&, const Bytes& m) { return sign(KeyPair(), m); }, CycleEnd::bad_signature},
      {"unknown key id", [](const KeyPair& k, const Bytes& m) { return sign(k, m, "u-00000002"); }, CycleEnd::unknown_key},
      {"63-byte signature",
       [](const KeyPair& k, const Bytes& m) {
         // Built by hand because sign() puts in the full 64 bytes. The first 63 are genuine, so
         // the length alone is wrong.
         Bytes b;
         field_bytes(b, 1, m);
         const Bytes sig = k.sign(m);
         field_bytes(b, 2, Bytes(sig.begin(), sig.begin() + 63));
         field_bytes(b, 3, text("u-00000001"));
         return b;
       },
       CycleEnd::bad_signature},
      {"not protobuf", [](const KeyPair&, const Bytes&) { return text("\xff\xff\xff"); }, CycleEnd::bad_manifest},
  };
  for (const auto& [what, make, end] : table) {
    Fixture f;
    f.served["https://app.example/m"] = make(f.key, encode(Offer{}));
    EXPECT_EQ(f.updater().run_cycle(), end) << what;
    if (end != CycleEnd::staged) {
      // The one request is the manifest itself.
      EXPECT_EQ(f.asked.size(), 1u) << what << ": nothing is downloaded for a refused manifest";
      EXPECT_FALSE(fs::exists(f.data() / "updates")) << what;
    }
  }
}

TEST(SelfUpdater, ManifestBodyLimit) {
  for (std::size_t size : {kManifestLimit, kManifestLimit + 1}) {
    Fixture f;
    Bytes body = sign(f.key, encode(Offer{}));
    // An unknown field pads the signed message to the size.
    const std::size_t pad_header = 1 + 3;
    // The padding field costs one byte for its tag, since field 15 still fits in one, and three
    // for its length, which holds for a padding of 16,384 to 2,097,151 bytes. The assertion below
    // catches a size for which that is no longer true.
    Bytes pad(size - body.size() - pad_header, 'x');
    field_bytes(body, 15, pad);
    ASSERT_EQ(body.size(), size);
    f.served["https://app.example/m"] = body;
    // The limit reaches the HTTP port, which returns nothing for one byte more. The cycle then
    // ends as no_manifest, not bad_manifest.
    EXPECT_EQ(f.updater().run_cycle(), size == kManifestLimit ? CycleEnd::staged : CycleEnd::no_manifest) << size;
  }
}

// ---- the update commands ----

struct Answer {
  bool ok = false;
  nlohmann::json value;
};
// The replies go into a shared vector, so the resolver can outlive this call and a test can count
// how often it was answered.
Invoke invoke_of(std::string command, std::string label, std::shared_ptr<std::vector<Answer>> answers) {
  return Invoke{std::move(command), std::string("{}"), std::move(label),
                Resolver([answers](bool ok, nlohmann::json v) { answers->push_back({ok, std::move(v)}); })};
}

// Reads from offset 0 without moving the descriptor's position, so the installer's start is seen
// wherever the position stands. At most 4096 bytes come back, plenty for the test's script.
std::string fd_content(int fd) {
  std::string out(4096, '\0');
  const ssize_t n = ::pread(fd, out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

TEST(UpdateCommands, ApplyChecksTheFileAndStartsTheCheckedBytes) {
  Fixture f;
  ASSERT_EQ(f.cycle(Offer{}), CycleEnd::staged);
  const fs::path staged = f.slot.copy()->installer;
  std::vector<std::string> started;
  UpdateLaunch launch;
  // Swapped the moment after the check: what starts is still what was checked.
  launch.after_check = [&](const StagedUpdate& s) { std::ofstream(s.installer, std::ios::trunc) << "#!/bin/sh\necho evil\n"; };
  // Stands in for the launch: it keeps the program's bytes and arguments, and succeeds only if the
  // descriptor carries all four seals. A program that could still be written, resized or unsealed
  // would therefore turn the expected "started" into a failure.
  launch.start = [&](int fd, const std::vector<std::string>& args) {
    started.push_back(fd_content(fd));
    for (const auto& a : args) started.push_back(a);
    return ::fcntl(fd, F_GET_SEALS) == (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  };
  EXPECT_EQ(apply_staged_update(f.slot, launch), ApplyResult::started);
  EXPECT_EQ(started, (std::vector<std::string>{std::string(kInstaller.begin(), kInstaller.end()), "/S", "/UPDATE", "/R"}));
  // A started update stays in the slot, marked as being applied, which is why the next apply is
  // busy rather than nothing_staged.
  EXPECT_FALSE(f.slot.empty());
  // The app is ending: another apply starts nothing.
  EXPECT_EQ(apply_staged_update(f.slot, launch), ApplyResult::busy);
  EXPECT_EQ(started.size(), 4u);
  // Putting the update back ends that mark. The file on disk still holds the swapped script, so
  // the next apply gets past busy and fails on the content.
  f.slot.put(*f.slot.copy());  // staged again, as by the next cycle

  // The file changed after staging: refused, nothing starts, the slot is emptied.
  started.clear();
  // Without the hook nothing is swapped during the apply, so the mismatch comes from what was on
  // disk before it.
  launch.after_check = nullptr;
  EXPECT_EQ(apply_staged_update(f.slot, launch), ApplyResult::mismatch);
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(f.slot.empty());
  EXPECT_EQ(apply_staged_update(f.slot, launch), ApplyResult::nothing_staged);

  // Same size, one byte changed; missing; a link in its place; a launch that fails.
  const auto restage = [&] { ASSERT_EQ(f.cycle(Offer{}), CycleEnd::staged); };
  restage();
  {
    std::string changed(kInstaller.begin(), kInstaller.end());
    // The length stays the same, so comparing sizes would not notice; the digest has to.
    changed[3] ^= 1;
    std::ofstream(staged, std::ios::trunc) << changed;
  }
  EXPECT_EQ(apply_staged_update(f.slot, launch), ApplyResult::mismatch);
  restage();
  fs::remove(staged);
  EXPECT_EQ(apply_staged_update(f.slot, launch), ApplyResult::unreadable);
  restage();
  // The link leads to the correct bytes and is refused all the same: the staged path itself must
  // be a regular file.
  const fs::path elsewhere = f.data() / "elsewhere.run";
  fs::rename(staged, elsewhere);
  fs::create_symlink(elsewhere, staged);
  EXPECT_EQ(apply_staged_update(f.slot, launch), ApplyResult::unreadable);
  // Takes the link away so that the next cycle finds no link at the path it writes to.
  fs::remove(staged);
  restage();
  launch.start = [](int, const std::vector<std::string>&) { return false; };
  EXPECT_EQ(apply_staged_update(f.slot, launch), ApplyResult::not_started);
  EXPECT_TRUE(f.slot.empty());
  // Covers the refusals since the list was cleared: none of them reached the recording launch. The
  // failing one set just above records nothing.
  EXPECT_TRUE(started.empty());
}

// Two applies at once, in one app (a double click) and in two copies of the app sharing the
// data folder: one installer starts, the others are refused and change nothing.
TEST(UpdateCommands, OneUpdateAtATime) {
  Fixture f;
  ASSERT_EQ(f.cycle(Offer{}), CycleEnd::staged);
  StagedUpdateSlot other_copy;  // a second app's slot with the same update staged
  other_copy.put(*f.slot.copy());
  std::atomic<int> starts{0};
  std::vector<ApplyResult> meanwhile;
  UpdateLaunch launch;
  launch.start = [&](int, const std::vector<std::string>&) {
    ++starts;
    return true;
  };
  UpdateLaunch first = launch;
  // The hook runs in the middle of the first apply, after its check and before its start, so both
  // attempts fall inside it without threads. They use the launch without a hook and so do not nest
  // further.
  first.after_check = [&](const StagedUpdate&) {
    EXPECT_TRUE(f.slot.applying());
    meanwhile.push_back(apply_staged_update(f.slot, launch));
    meanwhile.push_back(apply_staged_update(other_copy, launch));
  };
  EXPECT_EQ(apply_staged_update(f.slot, first), ApplyResult::started);
  EXPECT_EQ(meanwhile, (std::vector<ApplyResult>{ApplyResult::busy, ApplyResult::busy}));
  EXPECT_EQ(starts.load(), 1);
  // Busy leaves the refused slot as it was: still staged and not marked as applying, so it can try
  // again later.
  EXPECT_FALSE(other_copy.empty()) << "refused, not discarded";
  EXPECT_FALSE(other_copy.applying());
  // The other copy's apply stays refused while this process holds the lock.
  EXPECT_EQ(apply_staged_update(other_copy, launch), ApplyResult::busy);

  // A failed apply lets the next one through.
  f.slot.clear();
  // Clearing the first slot gave up its hold, so this apply gets as far as the launch. Its failure
  // releases the hold again, which the cycle and the threads below depend on.
  UpdateLaunch failing = launch;
  failing.start = [](int, const std::vector<std::string>&) { return false; };
  EXPECT_EQ(apply_staged_update(other_copy, failing), ApplyResult::not_started);
  ASSERT_EQ(f.cycle(Offer{}), CycleEnd::staged);

  // Many at once on threads: exactly one installer.
  starts = 0;
  // Whichever thread gets in first starts the installer and keeps its hold afterwards, so the
  // other seven are busy however late they run. The launch has no hook here.
  std::vector<std::thread> threads;
  std::atomic<int> started_answers{0}, busy_answers{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      const auto r = apply_staged_update(f.slot, launch);
      (r == ApplyResult::started ? started_answers : busy_answers)++;
    });
  // All threads have to end before the counters are compared.
  for (auto& t : threads) t.join();
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(started_answers.load(), 1);
  EXPECT_EQ(busy_answers.load(), 7);
}

// A rollback replayed while a newer update is staged (and not installed yet) is refused: the
// staged serial bounds it like the highest one taken.
TEST(SelfUpdater, TheStagedSerialBoundsARollback) {
  const auto rollback = [](std::uint64_t serial) {
    Offer o;
    o.version = DottedVersion{0, 1, 4};
    o.serial = serial;
    o.rollback = true;
    return o;
  };
  // The highest serial is 5 but 9 is staged. Serials 8 and 9 would pass against 5 and are refused
  // because of the 9; a rollback has to be strictly above it, so 10 is the first to be staged.
  for (const auto& [serial, end] : std::vector<std::pair<std::uint64_t, CycleEnd>>{
           {8, CycleEnd::refused}, {9, CycleEnd::refused}, {10, CycleEnd::staged}}) {
    Fixture f;
    f.set_state({"id", 5, PendingUpdate{"0.1.7", 9}});
    EXPECT_EQ(f.cycle(rollback(serial)), end) << serial;
    EXPECT_EQ(f.slot.empty(), end != CycleEnd::staged) << serial;
  }
}

// Starts a real process from memory. The script writes its arguments to a file, which shows both
// that it ran and what it was given.
TEST(UpdateCommands, ASealedScriptRunsWithItsArguments) {
  testing::RuntimeFolder folder;
  const fs::path out = fs::path(folder.path()) / "ran";
  const std::string script = "#!/bin/sh\necho \"$*\" > " + out.string() + "\n";
  // The descriptor is closed on exec and holds a script, whose interpreter has to open it after
  // the exec. The run succeeds only if start_sealed_program() copes with that.
  const int fd = ::memfd_create("test", MFD_CLOEXEC);
  ASSERT_EQ(::write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  ASSERT_TRUE(start_sealed_program(fd, kInstallerArguments));
  ::close(fd);
  // The script runs in a process of its own, so its output may come later. The wait ends at the
  // first content, or after 200 rounds of 10 ms, about two seconds.
  for (int i = 0; i < 200 && read_all(out).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_all(out), "/S /UPDATE /R\n");
  // Not a program: the exec fails and that is reported.
  const int data = ::memfd_create("test", MFD_CLOEXEC);
  // Neither a binary nor a text with a #! line, so the kernel refuses to execute it. The caller
  // must learn of that, although it happens after the new process has been made.
  ASSERT_EQ(::write(data, "plain", 5), 5);
  EXPECT_FALSE(start_sealed_program(data, kInstallerArguments));
  ::close(data);
}

TEST(UpdateCommands, ConsoleWindowsOnly) {
  Fixture f;
  testing::FakeAppHandle app;
  // Jobs run on the spot, so each command has been answered when dispatch_command() returns.
  CommandDispatcher dispatcher([](std::function<void()> job) { job(); });
  std::vector<std::string> started;
  UpdateLaunch launch;
  launch.start = [&](int, const std::vector<std::string>&) {
    started.push_back("started");
    return true;
  };
  install_update_commands(dispatcher, app, f.slot, launch);
  auto answers = std::make_shared<std::vector<Answer>>();
  // Empties the list first, so the count below belongs to this command alone: one reply, no more
  // and no fewer.
  const auto call = [&](std::string command, std::string label) {
    answers->clear();
    EXPECT_TRUE(dispatcher.dispatch_command(invoke_of(std::move(command), std::move(label), answers)));
    EXPECT_EQ(answers->size(), 1u);
    return answers->empty() ? Answer{} : answers->front();
  };
  // The main window gets a failure with a null value for both commands. The console windows' null
  // further down means that no update is staged.
  for (const char* command : {"update_ready", "apply_update"}) {
    const Answer main = call(command, "main");
    EXPECT_FALSE(main.ok) << command;
    EXPECT_TRUE(main.value.is_null()) << command;
  }
  EXPECT_EQ(call("update_ready", "technician").value, nullptr);
  EXPECT_EQ(call("apply_update", "technician").value, false);
  // An apply with nothing staged answers false and must leave the app running.
  EXPECT_TRUE(app.exits().empty());
  ASSERT_EQ(f.cycle(Offer{}), CycleEnd::staged);
  // A session window may ask as well as the technician's, and gets the version staged by the cycle
  // above.
  EXPECT_EQ(call("update_ready", "session-0b6f2f5e-4b1c-4e8e-9a59-3f1f7c1c2d3e").value, "0.1.6");
  EXPECT_EQ(call("apply_update", "technician").value, true);
  EXPECT_EQ(started.size(), 1u);
  // A started installer ends the app, once and with exit code 0.
  EXPECT_EQ(app.exits(), std::vector<int>{0});
}

}  // namespace
}  // namespace vq::app::shell
