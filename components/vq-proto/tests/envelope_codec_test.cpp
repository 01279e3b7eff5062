/*
 * Pins how an envelope is written, read, merged and refused, using byte strings traced by hand.
 * Two helpers wrap the decoder for the tests that expect success or a malformed input, so those
 * tests can look straight at the message or the error. The encoding tests fix field order and
 * which empty values are written. The decoding tests cover merging, unknown fields, integer widths
 * and error context. The size cap and the nesting budget are tested exactly at their edge and one
 * step past it.
 */
#include <gtest/gtest.h>

#include "hex.hpp"
#include "vq-proto/envelope_codec.hpp"

namespace velmarquin::signal::v1 {
namespace {

using ::vq::proto::DecodeReason;
using ::vq::proto::test::ascii;
using ::vq::proto::test::concat;
using ::vq::proto::test::hex;
using ::vq::proto::test::to_hex;
namespace session = ::velmarquin::session::v1;

// Uses EXPECT and not ASSERT, because ASSERT returns without a value and so cannot stand in a
// function that returns one. On failure the test is already marked as failed and goes on with an
// empty envelope.
Envelope decode_ok(const std::vector<std::uint8_t>& bytes) {
  auto result = decode_envelope(bytes);
  EXPECT_TRUE(result.ok());
  if (!result.ok()) return {};
  return std::move(result).value();
}

::vq::proto::MessageDecodeError decode_malformed(const std::vector<std::uint8_t>& bytes) {
  // Counterpart of decode_ok for refusals. Success or a too-large error marks the test as failed
  // and yields a default error, so the caller's own checks still run.
  auto result = decode_envelope(bytes);
  EXPECT_FALSE(result.ok());
  if (result.ok()) return {};
  auto* malformed = std::get_if<EnvelopeMalformed>(&result.error());
  EXPECT_NE(malformed, nullptr);
  return malformed ? malformed->error : ::vq::proto::MessageDecodeError{};
}

TEST(EnvelopeCodec, WorkedExamples) {
  Envelope hello_env;
  hello_env.seq = 1;
  auto& hello = hello_env.set_hello();
  hello.protocol_version = common::v1::ProtocolVersion{1, 36};
  hello.client_kind = ClientKind::CLIENT_KIND_AGENT;
  hello.client_version = "ready-help-0.1.5";
  ASSERT_EQ(hello.client_version.size(), 16u);
  // 08 01 is seq 1. 52 1A opens field 10 with 26 bytes: 0A 04 08 01 10 24 is version 1 and 36, 10
  // 02 the client kind, 1A 10 a string of 16 bytes. 6 + 2 + 2 + 16 gives the 26, and four bytes
  // before them make 30.
  const auto expected = concat(hex("08 01 52 1A 0A 04 08 01 10 24 10 02 1A 10"), ascii("ready-help-0.1.5"));
  EXPECT_EQ(to_hex(encode_envelope(hello_env)), to_hex(expected));
  EXPECT_EQ(encode_envelope(hello_env).size(), 30u);
  EXPECT_EQ(decode_ok(expected), hello_env);

  Envelope end_env;
  end_env.seq = 5;
  end_env.set_end_session();
  // DA 01 is the key 218, field 27 with a length. The payload has no content, but its key and
  // length 0 must be there to tell the receiver which payload it is.
  EXPECT_EQ(to_hex(encode_envelope(end_env)), "08 05 DA 01 00");
  EXPECT_EQ(decode_ok(hex("08 05 DA 01 00")), end_env);
}

TEST(EnvelopeCodec, OmitsDefaultsAndWritesSetMembers) {
  EXPECT_TRUE(encode_envelope(Envelope{}).empty());

  // A set member is written even when empty: an empty sdp_offer inside a signal.
  Envelope env;
  env.set_signal().set_sdp_offer("");
  // D2 01 is field 26 and 02 its length; 52 00 is the empty string in field 10. If it were skipped
  // as a default, the reader could not tell which member was chosen.
  EXPECT_EQ(to_hex(encode_envelope(env)), "D2 01 02 52 00");

  // EndSession and AskForControl are payloads of their own, unlike no payload.
  Envelope ask;
  ask.set_ask_for_control();
  // BA 03 is the key 442, which is field 55 with a length.
  EXPECT_EQ(to_hex(encode_envelope(ask)), "BA 03 00");
  EXPECT_NE(decode_ok(hex("BA 03 00")), Envelope{});
  EXPECT_EQ(decode_ok(hex("BA 03 00")).payload_case(), Envelope::PayloadCase::ask_for_control);

  // A present message field with only defaults is written as key and length 0.
  Envelope update;
  // emplace() makes the optional present without setting anything in it. That presence alone
  // accounts for the 0A 00 below.
  update.set_session_update().session.emplace();
  EXPECT_EQ(to_hex(encode_envelope(update)), "C2 01 02 0A 00");

  // Repeated elements are all written, empty ones included.
  Envelope grants;
  grants.set_grant_update().revoked_participant_ids = {"", "a"};
  // 12 00 is the empty id and 12 01 61 is "a". Dropping the empty one would change the number of
  // elements.
  EXPECT_EQ(to_hex(encode_envelope(grants)), "EA 01 05 12 00 12 01 61");
}

TEST(EnvelopeCodec, OneofIsWrittenAtItsLowestMemberNumber) {
  Envelope env;
  // The members are set in another order than the expected bytes, which shows that the order of
  // assignment has no effect on the output.
  auto& auth = env.set_authenticate();
  auth.session_id = "s";
  auth.last_received_seq = 9;
  auth.set_device().device_id = "d";
  // credential (device, field 5) first, then session_id (3), then last_received_seq (4)
  EXPECT_EQ(to_hex(encode_envelope(env)), "A2 01 0A 2A 03 0A 01 64 1A 01 73 20 09");
  EXPECT_EQ(decode_ok(encode_envelope(env)), env);

  Envelope sig;
  auto& signal = sig.set_signal();
  signal.set_check_commitment("c");
  signal.to_participant_id = "t";
  signal.from_participant_id = "f";
  // Here the oneof comes last: 0A 01 74 and 12 01 66 are the two participant ids in fields 1 and
  // 2, then 72 01 63 is the chosen member in field 14.
  EXPECT_EQ(to_hex(encode_envelope(sig)), "D2 01 09 0A 01 74 12 01 66 72 01 63");
}

TEST(EnvelopeCodec, SizeCap) {
  auto envelope_of_size = [](std::size_t total) {
    // seq 1, hello with a client_version long enough to reach the total
    const std::size_t text = total - 10;
    Envelope env;
    env.seq = 1;
    env.set_hello().client_version = std::string(text, 'x');
    return encode_envelope(env);
  };
  auto exact = envelope_of_size(65536);
  // Checks the arithmetic of the helper first; otherwise the limit might be tested at the wrong
  // size.
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_TRUE(decode_envelope(exact).ok());

  auto over = envelope_of_size(65537);
  ASSERT_EQ(over.size(), 65537u);
  auto result = decode_envelope(over);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(std::get<EnvelopeTooLarge>(result.error()).length, 65537u);

  // Refused by length alone, before any parsing.
  std::vector<std::uint8_t> garbage(70000, 0xFF);
  EXPECT_EQ(std::get<EnvelopeTooLarge>(decode_envelope(garbage).error()).length, 70000u);
}

TEST(EnvelopeCodec, MergeRules) {
  EXPECT_EQ(decode_ok({}), Envelope{});

  // seq twice: the later value wins.
  EXPECT_EQ(decode_ok(hex("08 01 08 07")).seq, 7u);

  // Two different payload members: the later one is the payload.
  auto two = decode_ok(hex("DA 01 00 52 00"));
  EXPECT_EQ(two.payload_case(), Envelope::PayloadCase::hello);

  // The same member twice merges: the second client_version wins, the two
  // protocol versions merge field by field.
  auto hello = decode_ok(hex("52 07 0A 02 08 01 1A 01 61  52 07 0A 02 10 24 1A 01 62"));
  ASSERT_NE(hello.hello(), nullptr);
  EXPECT_EQ(hello.hello()->client_version, "b");
  EXPECT_EQ(hello.hello()->protocol_version, (common::v1::ProtocolVersion{1, 36}));

  // Chat history twice: the message lists are concatenated.
  auto history = decode_ok(hex("AA 02 05 0A 03 0A 01 31  AA 02 05 0A 03 0A 01 32"));
  ASSERT_NE(history.chat_history(), nullptr);
  ASSERT_EQ(history.chat_history()->messages.size(), 2u);
  EXPECT_EQ(history.chat_history()->messages[1].id, "2");

  // A oneof string member replaced by another member, then the first again.
  auto sig = decode_ok(hex("D2 01 06 52 01 61 5A 01 62"));
  // 52 01 61 sets the member in field 10 to "a", then 5A 01 62 in field 11 takes its place, so
  // only sdp_answer "b" remains.
  EXPECT_EQ(sig.signal()->payload_case(), session::Signal::PayloadCase::sdp_answer);
  EXPECT_EQ(*sig.signal()->sdp_answer(), "b");
}

TEST(EnvelopeCodec, SkipsUndeclaredFieldsOfEveryWireType) {
  const char* unknown[] = {
      "18 05",                       // field 3, varint
      "79 01 02 03 04 05 06 07 08",  // field 15, fixed 64
      "9A 06 02 61 62",              // field 99, length-delimited
      "9B 06 08 01 9C 06",           // field 99, a group
      "7D 01 02 03 04",              // field 15, fixed 32
  };
  for (const char* u : unknown) {
    SCOPED_TRACE(u);
    // at the envelope level
    auto env = decode_ok(concat(hex(u), hex("08 02")));
    EXPECT_EQ(env.seq, 2u);
    // inside a message: ErrorReply {unknown, code 9}
    auto inner = concat(hex(u), hex("08 09"));
    // 62 is the key of field 12. The length is written as a single byte, which holds only below
    // 128; the longest inner message here has 11 bytes.
    std::vector<std::uint8_t> bytes = {0x62, static_cast<std::uint8_t>(inner.size())};
    bytes.insert(bytes.end(), inner.begin(), inner.end());
    auto reply = decode_ok(bytes);
    ASSERT_NE(reply.error_reply(), nullptr);
    EXPECT_EQ(reply.error_reply()->code.value, 9);
  }
}

TEST(EnvelopeCodec, EnumerationsKeepUnnamedNumbers) {
  auto env = decode_ok(hex("62 02 08 09"));
  ASSERT_NE(env.error_reply(), nullptr);
  EXPECT_EQ(env.error_reply()->code.value, 9);
  // 9 has no named enumerator, so known() is empty, yet the raw number is kept and written back
  // unchanged on the next line.
  EXPECT_FALSE(env.error_reply()->code.known().has_value());
  EXPECT_EQ(to_hex(encode_envelope(env)), "62 02 08 09");

  Envelope negative;
  negative.set_error_reply().code = ::vq::proto::OpenEnum<ErrorCode>(-1);
  // A negative enum number is extended to 64 bits before it is written, so -1 takes ten bytes.
  // With its key that makes 11, the 0B in the length.
  EXPECT_EQ(to_hex(encode_envelope(negative)), "62 0B 08 FF FF FF FF FF FF FF FF FF 01");
  EXPECT_EQ(decode_ok(encode_envelope(negative)).error_reply()->code.value, -1);

  EXPECT_EQ(error_code_from_number(3), ErrorCode::ERROR_CODE_FORBIDDEN);
  EXPECT_FALSE(error_code_from_number(7).has_value());
}

TEST(EnvelopeCodec, ThirtyTwoBitFieldsKeepTheLowBits) {
  // IceServers.expires_in = 2^32 + 5 as a varint
  auto env = decode_ok(hex("F2 01 06 10 85 80 80 80 10"));
  ASSERT_NE(env.ice_servers(), nullptr);
  EXPECT_EQ(env.ice_servers()->expires_in, 5u);
  // A 64-bit field keeps all 64 bits.
  EXPECT_EQ(decode_ok(hex("10 FF FF FF FF FF FF FF FF FF 01")).reply_to, ~0ull);
}

TEST(EnvelopeCodec, RefusalsCarryReasonAndContext) {
  using Ctx = std::vector<::vq::proto::ContextEntry>;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    DecodeReason reason;
    Ctx context;
  };
  // The context lists the innermost message first and Envelope last. A fault in a key at the top
  // level has no field to name, so its context is empty. An unknown field inside a message adds no
  // entry of its own: 52 02 20 80 names only Envelope.payload. The same goes for a field that runs
  // past its message, in 52 02 1A 02 61 62, where client_version is not named.
  const Case cases[] = {
      {"string not UTF-8", hex("52 03 1A 01 FF"), DecodeReason::invalid_string,
       Ctx{{"Hello", "client_version"}, {"Envelope", "payload"}}},
      {"payload member as varint", hex("50 00"), DecodeReason::unexpected_wire_type, Ctx{{"Envelope", "payload"}}},
      {"seq as length-delimited", hex("0A 00"), DecodeReason::unexpected_wire_type, Ctx{{"Envelope", "seq"}}},
      {"mismatched end group", hex("1B 24"), DecodeReason::unexpected_end_group, Ctx{}},
      {"lone end group", hex("1C"), DecodeReason::unexpected_end_group, Ctx{}},
      {"payload longer than the input", hex("52 05 1A 01"), DecodeReason::buffer_underflow,
       Ctx{{"Envelope", "payload"}}},
      {"field runs past its message", hex("52 02 1A 02 61 62"), DecodeReason::delimited_length_exceeded,
       Ctx{{"Envelope", "payload"}}},
      {"cut-off varint", hex("08 80"), DecodeReason::invalid_varint, Ctx{{"Envelope", "seq"}}},
      {"cut-off key", hex("80"), DecodeReason::invalid_varint, Ctx{}},
      {"field number 0", hex("00"), DecodeReason::invalid_tag, Ctx{}},
      {"wire type 7", hex("0F"), DecodeReason::invalid_wire_type_value, Ctx{}},
      {"key above 32 bits", hex("80 80 80 80 10"), DecodeReason::invalid_key, Ctx{}},
      {"deep participant", hex("AA 01 07 12 05 2A 03 0A 01 FF"), DecodeReason::invalid_string,
       Ctx{{"Participant", "participant_id"}, {"SessionSnapshot", "participants"},
           {"Authenticated", "session"}, {"Envelope", "payload"}}},
      {"credential oneof", hex("A2 01 03 12 01 FF"), DecodeReason::invalid_string,
       Ctx{{"Authenticate", "credential"}, {"Envelope", "payload"}}},
      {"signal oneof", hex("D2 01 03 62 01 FF"), DecodeReason::invalid_string,
       Ctx{{"Signal", "payload"}, {"Envelope", "payload"}}},
      {"undeclared field inside a message", hex("52 02 20 80"), DecodeReason::invalid_varint,
       Ctx{{"Envelope", "payload"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = decode_malformed(c.bytes);
    EXPECT_EQ(e.reason, c.reason) << e.describe();
    // Compares the whole list, so a missing, extra or misplaced entry fails too.
    EXPECT_EQ(e.context, c.context) << e.describe();
  }
  EXPECT_EQ(decode_malformed(hex("52 03 1A 01 FF")).describe(),
            "Hello.client_version: Envelope.payload: invalid string value: data is not UTF-8 encoded");
}

TEST(EnvelopeCodec, NestingBudgetBoundsGroupsInUndeclaredFields) {
  // Undeclared field 3 at the envelope level holding nested groups: 100 levels
  // fit the envelope's budget, 101 do not. Inside a payload the budget is 99.
  // start and end keys of groups of field 3 (undeclared in Envelope) and of
  // field 4 (undeclared in Hello)
  auto groups = [](int depth, std::uint8_t start = 0x1B, std::uint8_t end = 0x1C) {
    // All start keys come first and then as many end keys, so depth 2 gives 1B 1B 1C 1C.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(depth), start);
    bytes.insert(bytes.end(), static_cast<std::size_t>(depth), end);
    return bytes;
  };
  EXPECT_TRUE(decode_envelope(groups(100)).ok());
  EXPECT_EQ(decode_malformed(groups(101)).reason, DecodeReason::recursion_limit);

  auto in_payload = [&](int depth) {
    // Uses the keys of field 4, because field 3 of Hello is declared as client_version: a group
    // there would be refused for its wire type before its depth mattered.
    auto inner = groups(depth, 0x23, 0x24);
    // The writer gets a bare pointer and no size, so the buffer must be exactly large enough: one
    // key byte, the length varint and the content. At depth 99 that is 1 + 2 + 198 bytes.
    std::vector<std::uint8_t> bytes(1 + ::vq::proto::varint_len(inner.size()) + inner.size());
    ::vq::proto::Writer w(bytes.data());
    ::vq::proto::write_bytes_field(w, 10, inner.data(), inner.size());  // hello
    return bytes;
  };
  // Entering the payload uses one of the 100 levels, so 99 are left for groups inside it.
  EXPECT_TRUE(decode_envelope(in_payload(99)).ok());
  auto e = decode_malformed(in_payload(100));
  EXPECT_EQ(e.reason, DecodeReason::recursion_limit);
  // The parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(e.context, (std::vector<::vq::proto::ContextEntry>{{"Envelope", "payload"}}));
}

}  // namespace
}  // namespace velmarquin::signal::v1
