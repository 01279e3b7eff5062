// Every payload kind of the envelope and every data-channel message survives a
// round trip, and our bytes agree with the reference protobuf compiler's.
#include <filesystem>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>

#include "hex.hpp"
#include "vq-proto/data_channel.hpp"
#include "vq-proto/envelope_codec.hpp"
#include "vq-proto/testing/samples.hpp"

namespace {

using ::vq::proto::Bytes;
using ::vq::proto::test::to_hex;
namespace sig = ::velmarquin::signal::v1;
namespace input = ::velmarquin::input::v1;

// Owns a fresh directory for one protoc run and deletes it with its contents when it goes out of
// scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/vq-proto-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code does not throw when something cannot be removed; an
    // exception leaving a destructor would end the program.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// protoc --decode our bytes to text, then --encode that text back to bytes.
// Fails the test when protoc refuses our bytes.
Bytes protoc_reencode(const Bytes& bytes, const std::string& type, const std::string& file) {
  // Lives until the function returns, so the output is read before the directory is removed.
  TempDir dir;
  const std::string in = dir.path() + "/in.bin";
  const std::string text = dir.path() + "/out.txt";
  const std::string out = dir.path() + "/out.bin";
  {
    // The block closes the stream, which flushes the bytes to disk before protoc opens the file.
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // The file name is given relative to the schema root passed with -I. The command goes through
  // the shell, which does the redirections added below.
  const std::string base = std::string(VQ_PROTOC) + " -I" + VQ_PROTO_ROOT + " " + file;
  const std::string decode = base + " --decode=" + type + " < " + in + " > " + text;
  const std::string encode = base + " --encode=" + type + " < " + text + " > " + out;
  // protoc reports refused input by a non-zero exit status. The command is printed on failure so
  // it can be run by hand.
  EXPECT_EQ(std::system(decode.c_str()), 0) << decode;
  EXPECT_EQ(std::system(encode.c_str()), 0) << encode;
  const std::string s = read_file(out);
  return Bytes(s.begin(), s.end());
}

// Checks one message in two ways: our own round trip, then the path through protoc and back into
// our decoder. Pass false for same_bytes_as_reference when the reference orders the fields
// differently; the meaning is still compared then.
template <class M>
void check_message(const M& message, const std::string& type, const std::string& file,
                   bool same_bytes_as_reference = true) {
  const Bytes bytes = ::vq::proto::encode_message(message);
  // encoded_len is worked out apart from the writing, so the two have to agree on the size.
  EXPECT_EQ(bytes.size(), ::vq::proto::MessageTraits<M>::encoded_len(message));
  auto back = ::vq::proto::decode_message<M>(bytes);
  ASSERT_TRUE(back.ok()) << back.error().describe();
  EXPECT_EQ(back.value(), message);

  const Bytes reference = protoc_reencode(bytes, type, file);
  // Our bytes went through text form in between, so equal bytes mean that protoc understood the
  // fields and writes them as we do.
  if (same_bytes_as_reference) {
    EXPECT_EQ(to_hex(reference), to_hex(bytes));
  }
  // Whatever order the reference writes, we read its bytes as the same message.
  auto from_reference = ::vq::proto::decode_message<M>(reference);
  ASSERT_TRUE(from_reference.ok()) << from_reference.error().describe();
  EXPECT_EQ(from_reference.value(), message);
}

template <std::size_t I>
void check_payload(int seed) {
  sig::Envelope env;
  // Gives a different seq for each payload kind, from 1001 upwards.
  env.seq = 1000 + static_cast<std::uint64_t>(I);
  env.reply_to = 3;
  auto& member = env.payload.template emplace<I>();
  ::vq::proto::testing::fill_sample(member, seed);
  SCOPED_TRACE(testing::Message() << "payload " << static_cast<std::uint32_t>(env.payload_case())
                                  << " seed " << seed);

  const Bytes bytes = sig::encode_envelope(env);
  auto back = sig::decode_envelope(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), env);

  // The reference compiler writes oneof members in field-number order; only
  // Authenticate has members on both sides of other fields (1, 2 | 3, 4 | 5, 6).
  const bool same_order = env.payload_case() != sig::Envelope::PayloadCase::authenticate ||
                          env.authenticate()->credential.index() <= 2;
  // When credential holds member 5 or 6, our encoder still writes it before fields 3 and 4, while
  // protoc writes it after them. Only then is the byte comparison left out.
  check_message(env, "velmarquin.signal.v1.Envelope", "velmarquin/signal/v1/envelope.proto",
                same_order);
}

template <std::size_t... I>
void check_all_payloads(std::index_sequence<I...>, int seed) {
  (check_payload<I + 1>(seed), ...);
}

TEST(Schema, EveryPayloadKindRoundTrips) {
  // One less than the variant's size, because the first alternative is the empty one.
  constexpr std::size_t kinds = std::variant_size_v<sig::Envelope::Payload> - 1;
  // Stops the build when a payload kind is added or removed, so the change is noticed here.
  static_assert(kinds == 42);
  // Several seeds so that every oneof inside a payload is tried with each member.
  for (int seed = 0; seed < 4; ++seed) {
    // The sequence runs from 0 to 41 and check_all_payloads adds 1, which covers the indexes 1 to
    // 42 and passes over the empty alternative.
    check_all_payloads(std::make_index_sequence<kinds>{}, seed);
  }
}

template <class M, std::size_t... I>
void check_all_choices(std::index_sequence<I...>, const std::string& type) {
  // The index comes in as an integral_constant, so its value can be read from the type. The fold
  // below calls this once for each index, in rising order.
  auto one = [&](auto index) {
    M message;
    // fill_sample picks the member from the seed
    ::vq::proto::testing::fill_sample(message, static_cast<int>(decltype(index)::value));
    check_message(message, type, "velmarquin/input/v1/input.proto");
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
}

TEST(Schema, EveryDataChannelMessageRoundTrips) {
  // The counts are written by hand, unlike the envelope's, which comes from its variant. With 14
  // the seeds 0 to 13 are tried, so a new choice needs a larger count here.
  check_all_choices<input::InputEvent>(std::make_index_sequence<14>{}, "velmarquin.input.v1.InputEvent");
  check_all_choices<input::ControlEvent>(std::make_index_sequence<8>{}, "velmarquin.input.v1.ControlEvent");
  check_all_choices<input::ClipboardMessage>(std::make_index_sequence<2>{},
                                             "velmarquin.input.v1.ClipboardMessage");
  check_all_choices<input::FileMessage>(std::make_index_sequence<9>{}, "velmarquin.input.v1.FileMessage");
  // The messages from here on are checked with a single sample each, so their seed is fixed.
  input::CursorShape shape;
  ::vq::proto::testing::fill_sample(shape, 1);
  check_message(shape, "velmarquin.input.v1.CursorShape", "velmarquin/input/v1/input.proto");
  input::CursorAt at;
  ::vq::proto::testing::fill_sample(at, 1);
  check_message(at, "velmarquin.input.v1.CursorAt", "velmarquin/input/v1/input.proto");
  input::DisplayPreview preview;
  ::vq::proto::testing::fill_sample(preview, 1);
  check_message(preview, "velmarquin.input.v1.DisplayPreview", "velmarquin/input/v1/input.proto");
}

// These types also have to work as outermost messages, without an envelope around them. The type
// name and the schema file must belong together, or protoc does not find the type.
TEST(Schema, SignedInnerMessagesDecodeAlone) {
  namespace session = ::velmarquin::session::v1;
  session::Grant grant;
  ::vq::proto::testing::fill_sample(grant, 7);
  check_message(grant, "velmarquin.session.v1.Grant", "velmarquin/session/v1/session.proto");
  session::DevicePolicy policy;
  ::vq::proto::testing::fill_sample(policy, 7);
  check_message(policy, "velmarquin.session.v1.DevicePolicy", "velmarquin/session/v1/device.proto");
  session::WakeRequest wake;
  ::vq::proto::testing::fill_sample(wake, 7);
  check_message(wake, "velmarquin.session.v1.WakeRequest", "velmarquin/session/v1/device.proto");
}

}  // namespace
