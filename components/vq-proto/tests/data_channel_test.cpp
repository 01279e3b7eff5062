/*
 * Pins the file size limits, the exact wire bytes and the refusal reasons of the data-channel
 * messages. Small builders make file messages of a chosen size. The limits test then passes them
 * to the validator and the encoder separately and decodes what was accepted. The encoding test
 * compares against bytes written out by hand, because a round trip alone would still pass if
 * encoder and decoder shared a mistake. The decoding test feeds broken bytes and checks the
 * reported reason, then covers unknown fields, repeated scalars and empty input.
 */
#include <gtest/gtest.h>

#include "hex.hpp"
#include "vq-proto/data_channel.hpp"

namespace velmarquin::input::v1 {
namespace {

using ::vq::proto::DecodeReason;
using ::vq::proto::test::hex;
using ::vq::proto::test::to_hex;

FileMessage offer(std::string name, std::uint64_t size) {
  FileMessage m;
  m.set_offer(FileOffer{1, std::move(name), size});
  return m;
}
FileMessage chunk(std::size_t bytes) {
  FileMessage m;
  m.set_chunk(FileChunk{1, ::vq::proto::Bytes(bytes, 0xAB)});
  return m;
}
FileMessage end_with_hash(std::size_t bytes) {
  FileMessage m;
  m.set_end(FileEnd{1, ::vq::proto::Bytes(bytes, 0x11)});
  return m;
}

TEST(FileMessageLimits, Table) {
  std::string e_acute_127;  // 127 two-byte characters and one ASCII: 255 bytes
  for (int i = 0; i < 127; ++i) e_acute_127 += "\xC3\xA9";
  e_acute_127 += "x";
  ASSERT_EQ(e_acute_127.size(), 255u);

  struct Case {
    const char* name;
    FileMessage message;
    const char* error;  // nullptr: passes
  };
  // The rows sit in pairs on both sides of a limit, such as 32768 and 32769 bytes, so a check that
  // is off by one fails. The row with an empty name and an oversized file breaks two rules at once
  // and pins which is reported first: the name.
  const Case cases[] = {
      {"no choice", FileMessage{}, "empty"},
      {"chunk of 32,768", chunk(32768), nullptr},
      {"chunk of 32,769", chunk(32769), "chunk too large"},
      {"hash of 32", end_with_hash(32), nullptr},
      {"hash of 31", end_with_hash(31), "hash"},
      {"hash of 33", end_with_hash(33), "hash"},
      {"name of 255 bytes", offer(std::string(255, 'n'), 10), nullptr},
      {"255 bytes, fewer characters", offer(e_acute_127, 10), nullptr},
      {"name of 256 bytes", offer(std::string(256, 'n'), 10), "name too long"},
      {"empty name before size", offer("", kMaxFileSize + 1), "empty name"},
      {"size of exactly 2^31", offer("a", 2147483648ull), nullptr},
      {"one byte more", offer("a", 2147483649ull), "file too large"},
      {"cancel has no limits", [] { FileMessage m; m.set_cancel(); return m; }(), nullptr},
      {"ability has no limits", [] { FileMessage m; m.set_ability(); return m; }(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Validation and encoding are run separately on the same message, so the encoder is shown to
    // apply the same limits with the same text.
    auto valid = validate_file_message(c.message);
    auto encoded = encode_file_message(c.message);
    if (c.error == nullptr) {
      EXPECT_TRUE(valid.ok());
      ASSERT_TRUE(encoded.ok());
      EXPECT_LE(encoded.value().size(), kMaxFileMessageBytes);
      EXPECT_EQ(decode_file_message(encoded.value()).value(), c.message);
    } else {
      ASSERT_FALSE(valid.ok());
      EXPECT_EQ(valid.error().text, c.error);
      ASSERT_FALSE(encoded.ok());
      // The encoder's error is a variant. std::get throws if it holds something other than
      // InvalidMessage, which fails the test.
      EXPECT_EQ(std::get<InvalidMessage>(encoded.error()).text, c.error);
    }
  }
}

TEST(DataChannelEncoding, ExactBytes) {
  FileMessage cancel;
  cancel.set_cancel(FileCancel{0, FileStopReason::FILE_STOP_REASON_ENDED});
  // 22 is field 4 with a length, 02 the length, 10 07 field 2 with value 7. The leading 0 of
  // FileCancel is a default and leaves no bytes.
  EXPECT_EQ(to_hex(encode_file_message(cancel).value()), "22 02 10 07");

  ControlEvent lease;
  lease.set_lease();
  // A chosen member is written even when it has no content, as key and length 0. With no member
  // chosen, as on the next line, nothing is written.
  EXPECT_EQ(to_hex(encode_control_event(lease)), "52 00");
  EXPECT_TRUE(encode_control_event(ControlEvent{}).empty());

  // Repeated elements in list order, fields in number order, defaults skipped.
  ControlEvent recording;
  recording.set_recording(Recording{true, false, false, {"a", "b"}, true});
  // 72 0A opens field 14 with 10 bytes: 08 01 is the first true, 22 01 61 and 22 01 62 are "a" and
  // "b", 28 01 is the last true. Fields 2 and 3 are false and so absent.
  EXPECT_EQ(to_hex(encode_control_event(recording)), "72 0A 08 01 22 01 61 22 01 62 28 01");

  // Negative coordinates are zigzag varints.
  InputEvent wheel;
  wheel.set_wheel(Wheel{-1, 2, std::nullopt});
  // Zigzag turns -1 into 1 and 2 into 4, hence 08 01 and 10 04. The unset optional adds nothing.
  EXPECT_EQ(to_hex(::vq::proto::encode_message(wheel)), "62 04 08 01 10 04");
  Display display{1, -1920, 0, 1920, 1080, true};
  // -1920 becomes 3839 in zigzag, which is 29 * 128 + 127 and so is written FF 1D. The width is a
  // plain varint: 1920 is 15 * 128, written 80 0F. The 0 in field 3 is skipped.
  EXPECT_EQ(to_hex(::vq::proto::encode_message(display)), "08 01 10 FF 1D 20 80 0F 28 B8 08 30 01");
  EXPECT_EQ(decode_input_event(hex("62 04 08 01 10 04")).value(), wheel);

  ClipboardMessage start;
  start.set_start(ClipboardStart{3, ClipboardKind::CLIPBOARD_KIND_PNG, 70000});
  // 70000 is 4 * 16384 + 34 * 128 + 112, low group first: F0 A2 04.
  EXPECT_EQ(to_hex(encode_clipboard_message(start)), "52 08 08 03 10 02 18 F0 A2 04");
  EXPECT_EQ(decode_clipboard_message(encode_clipboard_message(start)).value(), start);

  // The 5 is written as 05, so this field is a plain varint; zigzag would give 0A.
  EXPECT_EQ(to_hex(encode_cursor_at(CursorAt{0, 5})), "10 05");
}

TEST(DataChannelDecoding, RefusesMalformedInput) {
  struct Case {
    const char* name;
    const char* bytes;
    DecodeReason reason;
  };
  // Two rows differ only in where the bytes run out. 52 05 promises five bytes when two are left
  // in the input, which is an underflow. In 52 02 0A 02 08 01 the bytes exist, but the inner
  // length reaches past the two bytes given to the outer message.
  const Case cases[] = {
      {"text not UTF-8", "72 03 0A 01 C0", DecodeReason::invalid_string},
      {"choice as varint", "50 01", DecodeReason::unexpected_wire_type},
      {"truncated choice", "52 05 0A 02", DecodeReason::buffer_underflow},
      {"position runs past its message", "52 02 0A 02 08 01", DecodeReason::delimited_length_exceeded},
      {"cut-off seq", "08 FF", DecodeReason::invalid_varint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_input_event(hex(c.bytes));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().reason, c.reason);
  }
  auto text = decode_input_event(hex("72 03 0A 01 C0"));
  // The context reads from the innermost field outwards, so the place of the bad byte comes first.
  EXPECT_EQ(text.error().describe(), "Text.text: InputEvent.event: invalid string value: data is not UTF-8 encoded");

  // A file message with a bad offer name is refused by the decoder as UTF-8.
  EXPECT_EQ(decode_file_message(hex("0A 03 12 01 FF")).error().reason, DecodeReason::invalid_string);
  // 5A 02 promises two bytes and only one follows.
  EXPECT_EQ(decode_clipboard_message(hex("5A 02 12")).error().reason, DecodeReason::buffer_underflow);

  // Undeclared fields are skipped; the last scalar wins; empty input is the default.
  auto ev = decode_input_event(hex("08 01 F8 07 05 08 02"));
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev.value().seq, 2u);
  EXPECT_EQ(decode_input_event({}).value(), InputEvent{});
}

}  // namespace
}  // namespace velmarquin::input::v1
