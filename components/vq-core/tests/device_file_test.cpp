/*
 * Tests the device file, which keeps a device id and a protected Ed25519 seed as three lines of
 * text, along with the key and hex helpers it rests on. The fixture tests write a real file
 * through a DataProtector, then alter, replace or remove it and read it again. Each kind of
 * failure must come back as its own problem value, so that damaged text, a blob that does not
 * open, a seed of the wrong size and an unreadable file stay distinguishable.
 */
#include "vq-core/device_file.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace vq::core {
namespace {

using testing::read_all;
using testing::TempDir;
using testing::write_plain;

// For well-formed literals only: each result is dereferenced unchecked, and a bad pair yields an
// empty optional.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  HexReader r(hex);
  while (!r.done()) out.push_back(*r.next_hex_byte());
  return out;
}

// Ed25519 signatures are deterministic, so the result can be compared byte for byte. The message
// of this vector is empty, hence the empty braces for signing and verifying.
TEST(DeviceKey, SignsTheRfc8032Vector) {
  Ed25519Seed seed{};
  const auto s = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  std::copy(s.begin(), s.end(), seed.begin());
  auto key = DeviceKey::from_seed(seed);
  ASSERT_TRUE(key);
  const auto pk = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_TRUE(std::equal(pk.begin(), pk.end(), key->public_key().begin()));
  const auto sig = key->sign({});
  const auto expected = from_hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
      "d25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), sig.begin()));
  EXPECT_TRUE(verify_ed25519(key->public_key(), {}, sig));
  // The same signature must not verify for a different message, here a single byte.
  const std::uint8_t other[] = {1};
  EXPECT_FALSE(verify_ed25519(key->public_key(), other, sig));
}

TEST(HexReader, ReadsPairsInEitherCaseAndStopsAtTheFirstBadPair) {
  HexReader lower("0aff"), upper("0AFF");
  EXPECT_EQ(lower.next_hex_byte(), upper.next_hex_byte());
  EXPECT_EQ(lower.next_hex_byte(), std::optional<std::uint8_t>(0xff));
  EXPECT_EQ(upper.next_hex_byte(), std::optional<std::uint8_t>(0xff));
  EXPECT_TRUE(lower.done());

  // Covers a bad second digit, a bad first digit, a lone digit, and the space and sign that a
  // general number parser might let through.
  for (std::string_view bad : {"0g", "g0", "1", " 1", "-1"}) {
    HexReader r(bad);
    EXPECT_EQ(r.next_hex_byte(), std::nullopt) << bad;
  }
}

// The blob is written in lower case (0xAB becomes ab) and the last line ends with a newline too.
// No protection is involved at this level, so arbitrary bytes will do.
TEST(DeviceFileText, HasTheThreeLinesExactly) {
  const std::uint8_t blob[] = {0x01, 0xAB};
  EXPECT_EQ(device_file_text("d7", blob), "vq-device 1\nd7\n01ab\n");
}

// Members are initialised in order of declaration, so dir must stay first: the key path and the
// folder are both built from it. The fixture does not create the folder, and the secret key is
// made by the first protect_data call.
class DeviceFile : public ::testing::Test {
 protected:
  TempDir dir;
  DataProtector protector{dir / "secret.key", "velmarquin-test-label"};
  std::filesystem::path folder = dir / "state" / "reach";

  DeviceIdentity identity() { return {"dev-42", *DeviceKey::generate()}; }
};

TEST_F(DeviceFile, RoundTripsAndAcceptsCarriageReturns) {
  const auto id = identity();
  ASSERT_TRUE(write_device_file(folder, id, protector).ok());
  const auto text = read_all(folder / "device");
  EXPECT_EQ(text.rfind("vq-device 1\ndev-42\n", 0), 0u);
  EXPECT_EQ(text.find(std::string(id.key.seed().begin(), id.key.seed().end())), std::string::npos);

  auto back = read_device_file(folder, protector);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->device_id, "dev-42");
  EXPECT_EQ(back->key.seed(), id.key.seed());
  EXPECT_EQ(back->key.public_key(), id.key.public_key());

  // Puts a carriage return before every newline, so all three lines end in CR LF, and expects the
  // file to read as before.
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  write_plain(folder / "device", crlf);
  EXPECT_TRUE(read_device_file(folder, protector).ok());
}

TEST_F(DeviceFile, BrokenFilesAreUnusableAsAWhole) {
  ASSERT_TRUE(write_device_file(folder, identity(), protector).ok());
  const auto good = read_all(folder / "device");
  const auto first_nl = good.find('\n');
  const auto second_nl = good.find('\n', first_nl + 1);
  // Takes the third line without its newline. The first newline is at 11 and the second at 18, so
  // the digits start at 19; the 2 subtracted accounts for the second newline and the final one.
  const std::string hex = good.substr(second_nl + 1, good.size() - second_nl - 2);

  struct Case {
    std::string name;
    std::string text;
    DeviceFileProblem problem;
  };
  std::string flipped = hex;
  // Digit 30 lies in byte 15 of the blob, past the 12-byte nonce and so in the encrypted seed. The
  // line is still valid hex, so the text parses and it is the GCM tag check that fails.
  flipped[30] = flipped[30] == '0' ? '1' : '0';
  // All but the tampered seed must be refused as malformed, although most of them carry the good
  // hex. Dropping one digit leaves an odd count, and an id of 129 characters is one over the
  // limit.
  const Case cases[] = {
      {"version 2", "vq-device 2\ndev-42\n" + hex + "\n", DeviceFileProblem::malformed},
      {"odd digits", "vq-device 1\ndev-42\n" + hex.substr(1) + "\n", DeviceFileProblem::malformed},
      {"not hex", "vq-device 1\ndev-42\n" + std::string(hex.size(), 'x') + "\n", DeviceFileProblem::malformed},
      {"two lines", "vq-device 1\ndev-42\n", DeviceFileProblem::malformed},
      {"four lines", "vq-device 1\ndev-42\n" + hex + "\nmore\n", DeviceFileProblem::malformed},
      {"no last line end", "vq-device 1\ndev-42\n" + hex, DeviceFileProblem::malformed},
      {"tampered seed", "vq-device 1\ndev-42\n" + flipped + "\n", DeviceFileProblem::unprotect_failed},
      {"empty", "", DeviceFileProblem::malformed},
      {"empty id", "vq-device 1\n\n" + hex + "\n", DeviceFileProblem::malformed},
      {"id with a space", "vq-device 1\ndev 42\n" + hex + "\n", DeviceFileProblem::malformed},
      {"id with a control", "vq-device 1\ndev\x1b[2J\n" + hex + "\n", DeviceFileProblem::malformed},
      {"id with a stray CR", "vq-device 1\ndev\r42\n" + hex + "\n", DeviceFileProblem::malformed},
      {"id not ASCII", "vq-device 1\ndev\u200B42\n" + hex + "\n", DeviceFileProblem::malformed},
      {"id too long", "vq-device 1\n" + std::string(129, 'd') + "\n" + hex + "\n", DeviceFileProblem::malformed},
  };
  for (const auto& c : cases) {
    write_plain(folder / "device", c.text);
    auto r = read_device_file(folder, protector);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().problem, c.problem) << c.name;
  }

  // A protected blob that opens but does not hold 32 bytes.
  const std::uint8_t short_seed[] = {1, 2, 3};
  // Protected with the same key and label, so it decrypts without error and only the length of the
  // content is wrong. That must be told apart from a failed decryption.
  const auto blob = *protector.protect_data(short_seed);
  write_plain(folder / "device", device_file_text("dev-42", blob));
  auto r = read_device_file(folder, protector);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().problem, DeviceFileProblem::bad_seed);
}

// An id the reader would refuse must not reach the disk: the writer fails with invalid_argument
// and no device file appears, which also shows that the check comes before the write.
TEST_F(DeviceFile, TheWriterRefusesAnIdNotOfItsForm) {
  for (const std::string& bad : std::vector<std::string>{"", "two\nlines", "dev 42", std::string(129, 'd')}) {
    auto id = identity();
    id.device_id = bad;
    auto w = write_device_file(folder, id, protector);
    ASSERT_FALSE(w.ok()) << bad;
    EXPECT_EQ(w.error(), std::make_error_code(std::errc::invalid_argument));
    EXPECT_FALSE(std::filesystem::exists(folder / "device")) << bad;
  }
  auto id = identity();
  // The longest id allowed, and it must survive the round trip.
  id.device_id = std::string(128, 'd');
  ASSERT_TRUE(write_device_file(folder, id, protector).ok());
  EXPECT_EQ(read_device_file(folder, protector)->device_id, id.device_id);
}

TEST_F(DeviceFile, RefusesWhatIsNotARegularFileOfStateSize) {
  ASSERT_TRUE(write_device_file(folder, identity(), protector).ok());
  // Moves the valid file aside, which frees the name for each planted object and gives plant a
  // real device file to work with.
  std::filesystem::rename(folder / "device", folder / "real-device");
  for (auto what : testing::kNotStateFiles) {
    testing::plant(what, folder / "device", folder / "real-device");
    auto r = read_device_file(folder, protector);
    ASSERT_FALSE(r.ok()) << testing::name_of(what);
    EXPECT_EQ(r.error().problem, DeviceFileProblem::unreadable) << testing::name_of(what);
    // The refusal comes from reading the file, not from its text, so the underlying error code
    // must be passed on as well.
    EXPECT_TRUE(r.error().os_error) << testing::name_of(what);
  }
}

// Removing twice is an error, not a silent success. Reading a missing file gives unreadable rather
// than malformed, with no separate problem value for absence.
TEST_F(DeviceFile, RemoveReportsAMissingFile) {
  ASSERT_TRUE(write_device_file(folder, identity(), protector).ok());
  EXPECT_TRUE(remove_device_file(folder).ok());
  auto again = remove_device_file(folder);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), std::make_error_code(std::errc::no_such_file_or_directory));
  auto read = read_device_file(folder, protector);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().problem, DeviceFileProblem::unreadable);
}

}  // namespace
}  // namespace vq::core
