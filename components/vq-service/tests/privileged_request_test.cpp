// The requests the network-facing part may make of the privileged part, and their answers:
// exact bytes, and every malformed datagram refused with its reason before anything is done.
#include "privileged_request.hpp"

#include <gtest/gtest.h>

namespace vq::service {
namespace {

using namespace privileged;
using Bytes = std::vector<std::uint8_t>;

// Each case is checked both ways against literal bytes, so an encoder and a decoder that change
// together still fail here. The layout they pin is a version byte of 1, a kind byte, then a
// four-byte number with its lowest byte first; CreateFile adds a length byte and the name.
TEST(PrivilegedRequest, EachKindHasItsExactBytesAndComesBackAsSent) {
  const struct {
    PrivilegedRequest request;
    // Written out by hand and not computed: StopHelper{0x01020304} must travel as 4, 3, 2, 1 after
    // its two leading bytes, whatever the byte order of the machine.
    Bytes bytes;
  } cases[] = {
      {StartHelper{}, {1, 1}},
      {StopHelper{0x01020304}, {1, 2, 4, 3, 2, 1}},
      {CreateFile{7, "report.pdf"}, {1, 3, 7, 0, 0, 0, 10, 'r', 'e', 'p', 'o', 'r', 't', '.', 'p', 'd', 'f'}},
      {FinishFile{0xffffffff}, {1, 4, 0xff, 0xff, 0xff, 0xff}},
      {AbortFile{9}, {1, 5, 9, 0, 0, 0}},
      {Withdraw{}, {1, 6}},
      {HelperEnded{0x0a0b0c0d}, {1, 7, 0x0d, 0x0c, 0x0b, 0x0a}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_privileged_request(c.request), c.bytes);
    const auto back = decode_privileged_request(c.bytes);
    ASSERT_TRUE(back.ok()) << request_fault_word(back.error());
    EXPECT_EQ(*back, c.request);
    // Every shorter datagram is truncated; one byte more is trailing.
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      // The cuts start at n = 0, the empty datagram. A CreateFile cut inside its name still says
      // 10 in its length byte, and that too has to come back as truncated, not as a bad name.
      const auto cut = decode_privileged_request(std::span(c.bytes).first(n));
      ASSERT_FALSE(cut.ok()) << n;
      EXPECT_EQ(cut.error(), RequestFault::truncated) << n;
    }
    auto longer = c.bytes;
    // The added byte is zero, so even something that could pass for padding is refused.
    longer.push_back(0);
    const auto extra = decode_privileged_request(longer);
    ASSERT_FALSE(extra.ok());
    EXPECT_EQ(extra.error(), RequestFault::trailing);
  }
}

TEST(PrivilegedRequest, MalformedDatagramsAreRefusedWithTheirReason) {
  // Builds a CreateFile whose length byte agrees with its name, so the name itself is the one
  // thing left to refuse. The length is a single byte, which makes the 255 characters used below
  // the longest name this helper can describe.
  auto named = [](std::string name) {
    Bytes b{1, 3, 1, 0, 0, 0, static_cast<std::uint8_t>(name.size())};
    b.insert(b.end(), name.begin(), name.end());
    return b;
  };
  const struct {
    const char* what;
    // Several cases also fix which check comes first. Kind 255 carries four more bytes yet is
    // refused for its kind, and the oversized datagram, all ones, starts like a valid StartHelper
    // yet is too_long, not trailing.
    Bytes bytes;
    RequestFault fault;
  } cases[] = {
      {"another version", {2, 1}, RequestFault::version},
      {"version 0", {0, 1}, RequestFault::version},
      {"kind 0", {1, 0}, RequestFault::kind},
      {"kind 8", {1, 8}, RequestFault::kind},
      {"kind 255", {1, 255, 0, 0, 0, 0}, RequestFault::kind},
      {"a name longer than it says", {1, 3, 1, 0, 0, 0, 5, 'a'}, RequestFault::truncated},
      {"an empty name", named(""), RequestFault::name},
      {"a path", named("../etc/passwd"), RequestFault::name},
      {"a folder's name", named("a/"), RequestFault::name},
      {"dot", named("."), RequestFault::name},
      {"dot dot", named(".."), RequestFault::name},
      {"a NUL inside", named(std::string("a\0b", 3)), RequestFault::name},
      {"longer than any request", Bytes(kPrivilegedMessageMax + 1, 1), RequestFault::too_long},
  };
  for (const auto& c : cases) {
    const auto got = decode_privileged_request(c.bytes);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error(), c.fault) << c.what;
  }
  // Names the person may well receive are one component each.
  for (const std::string& name : std::vector<std::string>{"..hidden", "a..b", std::string(255, 'x'), "\xc3\xa9t\xc3\xa9.txt", "-rf"}) {
    const auto got = decode_privileged_request(named(name));
    ASSERT_TRUE(got.ok()) << name;
    // std::get throws if the decoder made another kind of request, so the kind is checked along
    // with the name.
    EXPECT_EQ(std::get<CreateFile>(*got).name, name);
  }
}

TEST(PrivilegedAnswer, ComesBackAsSentAndRefusesWhatIsNotOne) {
  const PrivilegedAnswer answers[] = {
      {PrivilegedKind::start_helper, PrivilegedStatus::done, 4242, ""},
      {PrivilegedKind::start_helper, PrivilegedStatus::no_console_user, 0, ""},
      {PrivilegedKind::finish_file, PrivilegedStatus::done, 3, "report (1).pdf"},
      {PrivilegedKind::create_file, PrivilegedStatus::disk_full, 3, ""},
      {PrivilegedKind::withdraw, PrivilegedStatus::failed, 0, ""},
  };
  for (const auto& a : answers) {
    const auto bytes = encode_privileged_answer(a);
    const auto back = decode_privileged_answer(bytes);
    ASSERT_TRUE(back.ok()) << request_fault_word(back.error());
    EXPECT_EQ(*back, a);
    // A cut answer has to fail at whatever length; unlike for requests, the reason is not pinned.
    for (std::size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(decode_privileged_answer(std::span(bytes).first(n)).ok());
  }
  // In order: version 1, kind 2, status 1, the number 5 lowest byte first, and a name length of 0.
  // The length byte is sent even when there is no name.
  EXPECT_EQ(encode_privileged_answer({PrivilegedKind::stop_helper, PrivilegedStatus::refused, 5, ""}),
            (Bytes{1, 2, 1, 5, 0, 0, 0, 0}));
  EXPECT_FALSE(decode_privileged_answer(Bytes{1, 2, 9, 5, 0, 0, 0, 0}).ok());       // no such status
  // The length byte 2 matches the two dots, so nothing but the rule for names can refuse this one.
  EXPECT_FALSE(decode_privileged_answer(Bytes{1, 4, 0, 5, 0, 0, 0, 2, '.', '.'}).ok());  // not a name
}

}  // namespace
}  // namespace vq::service
