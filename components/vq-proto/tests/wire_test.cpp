/*
 * Tests the lowest layer of the codec: varints, field keys, skipping of unknown fields, UTF-8
 * checking and zigzag. Most tests are tables of short byte strings read through a Reader, with the
 * expected value or the exact reason for refusal. The writing side is checked by filling a buffer
 * of the computed length and reading it back. Values were picked at the edges, where a length
 * grows, a bit no longer fits or the nesting budget runs out.
 */
#include <gtest/gtest.h>

#include <limits>

#include "hex.hpp"
#include "vq-proto/wire.hpp"

namespace vq::proto {
namespace {

using test::hex;

// value and consumed are compared only when ok is true; refused rows leave them at 0.
struct VarintCase {
  const char* bytes;
  bool ok;
  std::uint64_t value;
  std::size_t consumed;
};

TEST(Varint, ReadsUpToTenBytesAndRefusesTheRest) {
  // A byte carries seven bits, low group first: AC 02 is 44 + 2 * 128 = 300. Nine bytes carry 63
  // bits, so a tenth may add only one more, which is why 01 passes there and 02 does not. Zero
  // spread over ten bytes is accepted although it is longer than needed.
  const VarintCase cases[] = {
      {"00", true, 0, 1},
      {"7F", true, 127, 1},
      {"80 01", true, 128, 2},
      {"AC 02 FF", true, 300, 2},  // stops at the first byte below 0x80
      {"FF FF FF FF 0F", true, 0xFFFFFFFFull, 5},
      {"FF FF FF FF FF FF FF FF FF 01", true, std::numeric_limits<std::uint64_t>::max(), 10},
      {"80 80 80 80 80 80 80 80 80 00", true, 0, 10},
      {"FF FF FF FF FF FF FF FF FF 02", false, 0, 0},  // tenth byte above 1
      {"FF FF FF FF FF FF FF FF FF 81 00", false, 0, 0},  // no end within ten bytes
      {"80", false, 0, 0},  // cut off
      {"", false, 0, 0},    // nothing at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto bytes = hex(c.bytes);
    Reader r(bytes);
    std::uint64_t value = 0;
    auto s = r.read_varint(value);
    ASSERT_EQ(s.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
      // The bytes used are found from what is left, so reading past the end of the varint is
      // noticed too, as with the extra FF after AC 02.
      EXPECT_EQ(bytes.size() - r.remaining(), c.consumed);
    } else {
      EXPECT_EQ(s.error().reason, DecodeReason::invalid_varint);
    }
  }
}

TEST(Varint, WriterAndLengthAgree) {
  // 127 and 128, like 16383 and 16384, lie on either side of a step in length, from one byte to
  // two and from two to three.
  const std::uint64_t values[] = {0, 1, 127, 128, 16383, 16384, 0xFFFFFFFF,
                                  std::numeric_limits<std::uint64_t>::max()};
  for (std::uint64_t v : values) {
    std::vector<std::uint8_t> buf(varint_len(v));
    Writer w(buf.data());
    w.varint(v);
    // The writer must stop exactly at the end of the buffer. This ties varint_len to what is
    // really written, and callers size their buffers with it.
    ASSERT_EQ(w.position(), buf.data() + buf.size());
    Reader r(buf);
    std::uint64_t back = 0;
    ASSERT_TRUE(r.read_varint(back).ok());
    EXPECT_EQ(back, v);
  }
  // A negative enum number goes out extended to 64 bits, so it needs the full ten bytes.
  EXPECT_EQ(varint_len(enum_to_wire(-1)), 10u);
}

TEST(Key, RefusesBadKeys) {
  struct Case {
    const char* bytes;
    DecodeReason reason;
  };
  // A key is the field number times 8 plus the wire type: 0E is 1 * 8 + 6, and 02 is field 0 with
  // type 2. An empty input fails earlier, while the key's varint is read.
  const Case cases[] = {
      {"80 80 80 80 10", DecodeReason::invalid_key},  // 2^32
      {"0E", DecodeReason::invalid_wire_type_value},  // field 1, wire type 6
      {"0F", DecodeReason::invalid_wire_type_value},  // wire type 7
      {"00", DecodeReason::invalid_tag},
      {"02", DecodeReason::invalid_tag},  // field 0, length-delimited
      {"", DecodeReason::invalid_varint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto bytes = hex(c.bytes);
    Reader r(bytes);
    std::uint32_t field = 0;
    WireType wt{};
    auto s = r.read_key(field, wt);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().reason, c.reason);
  }
  auto max_key = hex("FF FF FF FF 0F");  // the largest key: field 2^29-1, wire type 7
  Reader r(max_key);
  std::uint32_t field = 0;
  WireType wt{};
  // This key still fits in 32 bits, so it passes the range check that refuses 2^32 and fails only
  // for its wire type.
  EXPECT_EQ(r.read_key(field, wt).error().reason, DecodeReason::invalid_wire_type_value);
}

TEST(SkipField, SkipsEveryWireTypeAndChecksGroups) {
  struct Case {
    const char* bytes;  // after the key of field 5
    WireType wt;
    bool ok;
    DecodeReason reason;
  };
  // In the long group row 08 01 is a varint, 33 opens group 6, 10 02 lies inside it, 34 closes it
  // and 2C closes group 5. In 08 01 34 the end key names group 6 while 5 is open, so it is
  // refused.
  const Case cases[] = {
      {"96 01", WireType::varint, true, {}},
      {"01 02 03 04 05 06 07 08", WireType::fixed64, true, {}},
      {"01 02 03", WireType::fixed64, false, DecodeReason::buffer_underflow},
      {"01 02 03 04", WireType::fixed32, true, {}},
      {"01 02 03", WireType::fixed32, false, DecodeReason::buffer_underflow},
      {"03 61 62 63", WireType::length_delimited, true, {}},
      {"04 61 62 63", WireType::length_delimited, false, DecodeReason::buffer_underflow},
      // group 5: an inner varint, an inner group 6, then the end of group 5
      {"08 01 33 10 02 34 2C", WireType::start_group, true, {}},
      {"08 01 34", WireType::start_group, false, DecodeReason::unexpected_end_group},
      {"08 01", WireType::start_group, false, DecodeReason::invalid_varint},  // never ends
      {"", WireType::end_group, false, DecodeReason::unexpected_end_group},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto bytes = hex(c.bytes);
    Reader r(bytes);
    // The reader stands just after the key, so the field number has to be passed in; a group needs
    // it to recognise its own end key.
    auto s = skip_field(c.wt, 5, r, 100);
    ASSERT_EQ(s.ok(), c.ok);
    if (c.ok) {
      // A skip that succeeds must consume the whole field, or the next key would be read from the
      // middle of it.
      EXPECT_TRUE(r.empty());
    } else {
      EXPECT_EQ(s.error().reason, c.reason);
      // Skipping knows no message or field names, so it reports only the reason.
      EXPECT_TRUE(s.error().context.empty());
    }
  }
}

TEST(SkipField, NestedGroupsUseUpTheBudget) {
  // 100 nested start groups of field 1 (key 0x0B) fit a budget of 100 only when
  // the innermost holds nothing further; 101 levels do not.
  auto nested = [](int depth) {
    // Start keys first, then as many end keys: depth 2 gives 0B 0B 0C 0C.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(depth), 0x0B);
    bytes.insert(bytes.end(), static_cast<std::size_t>(depth), 0x0C);
    return bytes;
  };
  {
    auto bytes = nested(100);
    // Leaves out the first start key, because skip_field is called after that key has been read.
    // The group it opened still counts as one of the 100 levels.
    Reader r(std::span<const std::uint8_t>(bytes).subspan(1));
    EXPECT_TRUE(skip_field(WireType::start_group, 1, r, 100).ok());
  }
  {
    auto bytes = nested(101);
    Reader r(std::span<const std::uint8_t>(bytes).subspan(1));
    auto s = skip_field(WireType::start_group, 1, r, 100);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().reason, DecodeReason::recursion_limit);
  }
  auto empty = hex("");
  Reader r(empty);
  // With no budget left even a plain varint is refused. The input is empty, so a reader that tried
  // to read first would report invalid_varint instead.
  EXPECT_EQ(skip_field(WireType::varint, 1, r, 0).error().reason, DecodeReason::recursion_limit);
}

TEST(Utf8, AcceptsOnlyWellFormedText) {
  struct Case {
    const char* bytes;
    bool ok;
  };
  // The rows mark the borders of valid text. F4 8F BF BF is the last code point and F4 90 80 80
  // lies just past it. C0 AF would give 2F, which has to be written in one byte. ED A0 80 would
  // give D800, a surrogate. In 61 C3 28 the 28 is outside the range 80 to BF of continuation
  // bytes.
  const Case cases[] = {
      {"", true},
      {"61 62 63", true},
      {"C3 A9", true},           // é
      {"E2 82 AC", true},        // €
      {"F0 9F 98 80", true},     // an emoji
      {"F4 8F BF BF", true},     // U+10FFFF
      {"C3", false},             // cut off
      {"E2 82", false},
      {"80", false},             // a lone continuation byte
      {"C0 AF", false},          // overlong "/"
      {"E0 80 AF", false},       // overlong
      {"ED A0 80", false},       // a surrogate
      {"F4 90 80 80", false},    // past U+10FFFF
      {"FF", false},
      {"61 C3 28", false},       // a bad continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(is_valid_utf8(hex(c.bytes)), c.ok);
  }
}

// Signed values alternate, 0, -1, 1 becoming 0, 1, 2, so that small negative numbers stay short as
// varints.
TEST(Zigzag, MapsSignedToUnsigned) {
  EXPECT_EQ(zigzag32(0), 0u);
  EXPECT_EQ(zigzag32(-1), 1u);
  EXPECT_EQ(zigzag32(1), 2u);
  // The two ends of the range take the two highest results: 2^31 - 1 doubles to 2^32 - 2, and
  // -2^31 gets the one value above it.
  EXPECT_EQ(zigzag32(std::numeric_limits<std::int32_t>::max()), 0xFFFFFFFEu);
  EXPECT_EQ(zigzag32(std::numeric_limits<std::int32_t>::min()), 0xFFFFFFFFu);
  // Includes both ends of the range, where a careless shift or negation would overflow.
  for (std::int32_t v : {0, -1, 1, -123456, 123456, std::numeric_limits<std::int32_t>::min(),
                         std::numeric_limits<std::int32_t>::max()}) {
    EXPECT_EQ(unzigzag32(zigzag32(v)), v);
  }
}

}  // namespace
}  // namespace vq::proto
