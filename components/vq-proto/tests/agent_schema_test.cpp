// The helper pipe's messages: every member of both directions survives a round trip and
// our bytes agree with the reference protobuf compiler's; presence of the prompt's optional
// flag is carried.
#include <filesystem>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>

#include "hex.hpp"
#include "vq-proto/testing/samples.hpp"
#include "vq-proto/velmarquin/agent/v1/agent.hpp"
#include "vq-proto/wire.hpp"

namespace {

using ::vq::proto::Bytes;
using ::vq::proto::test::to_hex;
namespace agent = ::velmarquin::agent::v1;

// protoc --decode our bytes to text, then --encode that text back to bytes.
Bytes protoc_reencode(const Bytes& bytes, const std::string& type) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a string
  // literal.
  char tmpl[] = "/tmp/vq-agent-proto-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string in = dir + "/in.bin", text = dir + "/out.txt", out = dir + "/out.bin";
  {
    // The inner scope closes the file, which flushes it before protoc opens it.
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const std::string base =
      std::string(VQ_PROTOC) + " -I" + VQ_PROTO_ROOT + " velmarquin/agent/v1/agent.proto";
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. After a failure the byte comparison in check_message still runs.
  EXPECT_EQ(std::system((base + " --decode=" + type + " < " + in + " > " + text).c_str()), 0);
  EXPECT_EQ(std::system((base + " --encode=" + type + " < " + text + " > " + out).c_str()), 0);
  std::ifstream f(out, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing and ending the test.
  std::filesystem::remove_all(dir, ec);
  const std::string s = ss.str();
  return Bytes(s.begin(), s.end());
}

// Takes one message through our encoder and decoder, then compares our bytes with those protoc
// writes for the same content. Equal bytes require the same field order and the same omitted
// defaults, which a round trip through our own code alone would not show.
template <class M>
void check_message(const M& message, const std::string& type) {
  const Bytes bytes = ::vq::proto::encode_message(message);
  EXPECT_EQ(bytes.size(), ::vq::proto::MessageTraits<M>::encoded_len(message));
  auto back = ::vq::proto::decode_message<M>(bytes);
  ASSERT_TRUE(back.ok()) << back.error().describe();
  EXPECT_EQ(back.value(), message);
  EXPECT_EQ(to_hex(protoc_reencode(bytes, type)), to_hex(bytes));
}

template <class M, std::size_t... I>
void check_all_choices(std::index_sequence<I...>, const std::string& type) {
  // The index comes as an integral_constant, so its value can be read from the type. The fold
  // below calls this once per index, in rising order.
  auto one = [&](auto index) {
    M message;
    ::vq::proto::testing::fill_sample(message, static_cast<int>(decltype(index)::value));
    // Names the type and member in any failure reported from check_message, which is shared by all
    // of them.
    SCOPED_TRACE(testing::Message() << type << " member " << decltype(index)::value);
    check_message(message, type);
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
}

TEST(AgentSchema, EveryMemberOfBothDirectionsRoundTrips) {
  // Index 0 of the variant means no member is set, hence the minus one. Adding a member stops the
  // build here until the counts below are raised with it.
  static_assert(std::variant_size_v<agent::ToHelper::Message> - 1 == 7);
  static_assert(std::variant_size_v<agent::FromHelper::Message> - 1 == 15);
  check_all_choices<agent::ToHelper>(std::make_index_sequence<7>{}, "velmarquin.agent.v1.ToHelper");
  check_all_choices<agent::FromHelper>(std::make_index_sequence<15>{},
                                       "velmarquin.agent.v1.FromHelper");
  // Every step of a file write, the data step among them.
  check_all_choices<agent::FileWrite>(std::make_index_sequence<4>{}, "velmarquin.agent.v1.FileWrite");
}

TEST(AgentSchema, PromptKeepsAbsentApartFromFalse) {
  agent::Prompt absent;
  absent.session_id = "s";
  agent::Prompt no = absent;
  no.connects_unanswered = false;
  agent::Prompt yes = absent;
  yes.connects_unanswered = true;
  // 0A is field 1 with a length, 01 the length and 73 the letter s. The flag is field 5 as a
  // varint, key 28; when absent it writes nothing, while false still writes 28 00.
  EXPECT_EQ(to_hex(::vq::proto::encode_message(absent)), "0A 01 73");
  EXPECT_EQ(to_hex(::vq::proto::encode_message(no)), "0A 01 73 28 00");
  EXPECT_EQ(to_hex(::vq::proto::encode_message(yes)), "0A 01 73 28 01");
  for (const auto* p : {&absent, &no, &yes}) {
    auto back = ::vq::proto::decode_message<agent::Prompt>(::vq::proto::encode_message(*p));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value().connects_unanswered, p->connects_unanswered);
    check_message(*p, "velmarquin.agent.v1.Prompt");
  }
}

TEST(AgentSchema, NegativeFileSavingIsATenByteVarintAndEmptyIsNoMember) {
  agent::GateState gate;
  gate.file_saving = -1;
  // 58 is field 11 as a varint. The value is sign-extended to 64 bits: nine FF bytes carry 63 of
  // them and the final 01 the last.
  EXPECT_EQ(to_hex(::vq::proto::encode_message(gate)), "58 FF FF FF FF FF FF FF FF FF 01");
  // Empty input is a valid message: the decoding loop never runs and the default value comes back.
  auto empty = ::vq::proto::decode_message<agent::ToHelper>(Bytes{});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().message.index(), 0u);
  // Field number 0 and wire type 6 are refused.
  EXPECT_FALSE(::vq::proto::decode_message<agent::ToHelper>(Bytes{0x00, 0x00}).ok());
  // 0x0e is 1 << 3 with type 6, so the field number is valid and only the wire type causes the
  // refusal.
  EXPECT_FALSE(::vq::proto::decode_message<agent::FromHelper>(Bytes{0x0e}).ok());
}

}  // namespace
