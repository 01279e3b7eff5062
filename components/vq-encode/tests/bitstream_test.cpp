/*
 * Checks the bitstream helpers on small hand-built byte strings: splitting H.264 data into NAL
 * units, remembering parameter sets and putting them before IDR slices, finding IDR slices, and
 * walking AV1 OBUs to a sequence header. The H.264 tests join the shared constants below with
 * `cat`, so each expected value can be read as a list of units. The table tests print the case
 * name on failure.
 */
#include "vq-encode/bitstream.hpp"

#include <gtest/gtest.h>

namespace vq::media {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const Bytes kStart4 = {0, 0, 0, 1};
// The low five bits of a unit's first byte are its H.264 type: 7 here, then 8 for the PPS, 5 for
// the IDR slice and 1 for the plain slice.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1F};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84};
const Bytes kSlice = {0x41, 0x9A, 0x02};

TEST(NalIterator, SplitsAtStartCodesAndDropsTrailingZeros) {
  // The two leading bytes come before any start code and belong to no unit. The three-byte start
  // code is followed only by zeros, which gives the empty second unit.
  const Bytes data = cat({{9, 9}, kStart4, kSps, {0, 0, 1}, {0, 0}, kStart4, kIdr, {0, 0}});
  NalIterator it(data);
  std::vector<Bytes> units;
  while (auto nal = it.next()) units.emplace_back(nal->begin(), nal->end());
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0], kSps) << "no zero of the next start code";
  EXPECT_TRUE(units[1].empty());
  EXPECT_EQ(units[2], kIdr);

  NalIterator none(Bytes{1, 2, 3, 4});
  EXPECT_FALSE(none.next());
}

TEST(AddParameterSets, Table) {
  struct Case {
    const char* name;
    bool remembered;  // an SPS and PPS were seen before
    Bytes unit;
    Bytes want;
  };
  // Differs from kSps, so the case using it shows that the unit's own SPS wins over the remembered
  // one while the remembered PPS is still used.
  const Bytes other_sps = {0x67, 0x64, 0x00, 0x28};
  const Case cases[] = {
      {"complete IDR unit unchanged", false, cat({kStart4, kSps, kStart4, kPps, kStart4, kIdr}),
       cat({kStart4, kSps, kStart4, kPps, kStart4, kIdr})},
      {"bare IDR gets the last sets", true, cat({kStart4, kIdr}),
       cat({kStart4, kSps, kStart4, kPps, kStart4, kIdr})},
      {"bare IDR before any sets unchanged", false, cat({kStart4, kIdr}), cat({kStart4, kIdr})},
      {"non-IDR unchanged", true, cat({kStart4, kSlice}), cat({kStart4, kSlice})},
      {"IDR with its own SPS: new SPS first, then both", true,
       cat({kStart4, other_sps, kStart4, kIdr}),
       cat({kStart4, other_sps, kStart4, kPps, kStart4, other_sps, kStart4, kIdr})},
      {"no start code unchanged", true, Bytes{1, 2, 3, 4, 5}, Bytes{1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so sets learned in one cannot leak into the next.
    ParameterSets sets;
    if (c.remembered) remember_parameter_sets(sets, cat({kStart4, kSps, kStart4, kPps}));
    EXPECT_EQ(add_parameter_sets(sets, c.unit), c.want) << c.name;
  }
  // A complete unit passes through unchanged but still has to leave its sets remembered for later
  // bare IDR units.
  ParameterSets sets;
  (void)add_parameter_sets(sets, cat({kStart4, kSps, kStart4, kPps, kStart4, kIdr}));
  EXPECT_EQ(sets.sps, kSps);
  EXPECT_EQ(sets.pps, kPps);
}

TEST(HasIdrSlice, FindsType5Only) {
  EXPECT_TRUE(has_idr_slice(cat({kStart4, kSps, kStart4, kIdr})));
  EXPECT_FALSE(has_idr_slice(cat({kStart4, kSlice})));
  // The bytes look like IDR headers, but without a start code they form no unit.
  EXPECT_FALSE(has_idr_slice(Bytes{0x65, 0x65}));
}

TEST(Av1SequenceHeader, WalksObus) {
  struct Case {
    const char* name;
    Bytes data;
    bool want;
  };
  // The negative cases also pin down malformed sizes: in "two-byte size" the length is 129 with
  // only two bytes left, so the 0x0A at the end must not be taken for a header.
  const Case cases[] = {
      {"delimiter then sequence header", {0x12, 0x00, 0x0A, 0x02, 0xAA, 0xBB}, true},
      {"sequence header without size", {0x08, 0x01}, true},
      {"first OBU without size flag", {0x10, 0x00, 0x0A, 0x00}, false},
      {"only frames", {0x12, 0x00, 0x32, 0x01, 0x00}, false},
      {"extension byte", {0x16, 0x00, 0x00, 0x0A, 0x00}, true},
      {"size runs past the end", {0x12, 0x05, 0x00, 0x0A, 0x00}, false},
      {"two-byte size", {0x32, 0x81, 0x01, 0x00, 0x0A}, false},
      {"unterminated size", {0x12, 0x80, 0x80}, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(av1_has_sequence_header(c.data), c.want) << c.name;
  // A frame OBU with a 129-byte payload (size 0x81 0x01), then a sequence header.
  Bytes skip(3 + 129, 0);
  skip[0] = 0x32;
  skip[1] = 0x81;
  skip[2] = 0x01;
  // Placed right after the payload, at offset 132, so it is found only if both size bytes are read
  // correctly.
  skip.push_back(0x0A);
  skip.push_back(0x00);
  EXPECT_TRUE(av1_has_sequence_header(skip)) << "skips a 129-byte OBU";
}

}  // namespace
}  // namespace vq::media
