/*
 * Drives PeerAdmission on a hand-moved clock and checks who is asked for a commitment, who is
 * added with or without one, and how long a repeat request has to wait. The fixture's tests change
 * the recipients or the time, run a round, then drain two channels: outgoing signals show the
 * requests and driver inputs show the transport commands. A drain empties its channel, so a later
 * check sees just what came after the previous drain. Check codes end up as recorded calls on the
 * fake host. As no test sleeps, limits such as 2999 ms against 3000 ms can be tested exactly.
 */
#include <gtest/gtest.h>

#include "recording_host.hpp"
#include "vq-engine/peer_admission.hpp"

namespace vq::engine {
namespace {

using namespace std::chrono_literals;
using testing::HostCall;
using testing::RecordingHost;
using transport::DriverInput;
namespace cmd = transport::command;

// Writes 32 bytes that count up from fill as 64 lowercase hex digits. With 0xa0 the text runs from
// "a0a1a2" to "bf", so looking at bytes 0 and 31 is enough to show that the value was parsed from
// end to end and in order.
std::string commitment_hex(std::uint8_t fill) {
  std::string hex;
  for (int i = 0; i < 32; ++i) {
    char b[8];
    // The sum is an int, so it is cut back to one byte before printing: 0xff + 1 gives "00" and
    // not "100". Without that the text could grow past 64 digits.
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>(static_cast<std::uint8_t>(fill + i)) & 0xffu);
    hex += b;
  }
  return hex;
}

// The media loop's admission step on a virtual clock, with a counting random source and the
// transport commands and outgoing signals read back.
class PeerAdmissionTest : public ::testing::Test {
 protected:
  // The receiving ends are kept as members so that the tests can read back what the admission step
  // sends. The random source captures this and counts in draws, which ties the admission object to
  // this fixture's lifetime.
  PeerAdmissionTest() {
    auto [ctx, crx] = transport::unbounded_channel<DriverInput>();
    auto [stx, srx] = transport::unbounded_channel<OutgoingSignal>();
    commands = std::move(crx);
    signals = std::move(srx);
    admission.emplace(host, ctx, stx, [this] {
      std::array<std::uint8_t, 16> bytes{};
      // All 16 bytes carry the number of the draw, so the first request reads "01" sixteen times
      // and the second "02" sixteen times. Requests are predictable, yet two in one test differ.
      bytes.fill(++draws);
      return std::optional(bytes);
    });
  }

  // One round: departures, then admission.
  void round() {
    admission->remove_departed(recipients);
    admission->admit(recipients, now);
  }
  std::vector<OutgoingSignal> take_signals() {
    std::vector<OutgoingSignal> out;
    while (auto s = signals.try_recv()) out.push_back(*s);
    return out;
  }
  // std::get throws if the channel holds a driver input that is not a transport command, which
  // fails the test instead of skipping the input.
  std::vector<transport::TransportCommand> take_commands() {
    std::vector<transport::TransportCommand> out;
    while (auto c = commands.try_recv()) out.push_back(std::get<transport::TransportCommand>(*c));
    return out;
  }
  // An answer is the 32 digits of the request, a colon and the 64 digits of the commitment, 97
  // characters in all. The malformed cases below are built around that length.
  std::string answer_to(const OutgoingSignal& request, std::uint8_t fill = 0xa0) {
    return request.payload + ":" + commitment_hex(fill);
  }

  RecordingHost host;
  std::uint8_t draws = 0;
  std::optional<PeerAdmission> admission;
  transport::Receiver<DriverInput> commands;
  transport::Receiver<OutgoingSignal> signals;
  std::vector<ParticipantId> recipients{"tech"};
  media::Instant now = media::Instant{} + 1h;
};

TEST_F(PeerAdmissionTest, OneRequestThenAdmittedWithoutCommitmentAfterFiveSeconds) {
  round();
  auto sent = take_signals();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].participant, "tech");
  EXPECT_EQ(sent[0].payload, "01010101010101010101010101010101");
  EXPECT_EQ(sent[0].kind, SignalKind::check_request);
  // These 49 rounds cover 100 ms to 4900 ms after the request. They pass the 3 s mark as well,
  // which shows that a peer with an open check is not asked a second time while it waits.
  for (int ms = 100; ms < 5000; ms += 100) {
    now += 100ms;
    round();
    ASSERT_TRUE(take_signals().empty()) << ms;
    ASSERT_TRUE(take_commands().empty()) << ms;
  }
  now += 100ms;  // 5 s after the request
  round();
  auto added = take_commands();
  ASSERT_EQ(added.size(), 1u);
  auto& add = std::get<cmd::AddPeer>(added[0]);
  EXPECT_EQ(add.peer, "tech");
  EXPECT_FALSE(add.commitment);
  EXPECT_EQ(admission->known_peers(), std::set<ParticipantId>{"tech"});

  // Its check code is reported as unchecked.
  admission->check_code("tech", std::string("123456"));
  admission->check_code("tech", std::nullopt);
  EXPECT_EQ(host.calls(), (std::vector<HostCall>{{HostOperation::set_check_code, "tech code 123456 unchecked"},
                                                 {HostOperation::set_check_code, "tech none unchecked"}}));
}

TEST_F(PeerAdmissionTest, ValidAnswerAddsThePeerWithItsCommitmentAndChecksTheCode) {
  round();
  auto request = take_signals().at(0);
  now += 1s;
  // The answer is handled at once, one second after the request, with no further round; the
  // five-second wait is just for peers that stay silent.
  admission->check_commitment("tech", answer_to(request), recipients);
  auto added = take_commands();
  ASSERT_EQ(added.size(), 1u);
  auto& add = std::get<cmd::AddPeer>(added[0]);
  ASSERT_TRUE(add.commitment);
  EXPECT_EQ((*add.commitment)[0], 0xa0);
  EXPECT_EQ((*add.commitment)[31], 0xa0 + 31);
  admission->check_code("tech", std::string("654321"));
  EXPECT_EQ(host.calls_of(HostOperation::set_check_code),
            (std::vector<HostCall>{{HostOperation::set_check_code, "tech code 654321 checked"}}));
  // A second answer to the same request changes nothing.
  admission->check_commitment("tech", answer_to(request), recipients);
  EXPECT_TRUE(take_commands().empty());
}

// A bad answer must neither add the peer nor use up its open check. Otherwise one garbled message
// would stop the proper answer from being accepted later.
TEST_F(PeerAdmissionTest, MalformedForeignAndStaleAnswersAreDropped) {
  round();
  auto request = take_signals().at(0);
  std::string good = answer_to(request);
  std::string upper = good;
  upper[40] = 'A';
  std::string upper_request = good;
  upper_request[0] = 'A';
  // Most cases break a single property of the good text. Moving the colon from index 32 to 31
  // keeps the length at 97, so that case fails on position alone, while the 96 and 98 character
  // cases sit right beside the accepted length.
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"uppercase commitment", upper},
      {"uppercase request", upper_request},
      {"colon elsewhere", good.substr(0, 31) + ":" + good.substr(31, 1) + good.substr(33)},
      {"96 characters", good.substr(0, 96)},
      {"98 characters", good + "0"},
      {"other request", std::string(32, 'f') + ":" + commitment_hex(0)},
      {"empty", ""},
      {"no colon", std::string(97, 'a')},
  };
  for (const auto& [name, text] : bad) {
    admission->check_commitment("tech", text, recipients);
    EXPECT_TRUE(take_commands().empty()) << name;
    EXPECT_TRUE(admission->pending("tech")) << name;
  }
  // From someone who is not a recipient, or another participant's answer.
  admission->check_commitment("intruder", good, recipients);
  // Here the sender is a recipient, but no round has sent it a request, so the text that answers
  // the request to "tech" is worth nothing from it.
  admission->check_commitment("intruder", good, {"tech", "intruder"});
  EXPECT_TRUE(take_commands().empty());

  // After a restart the old request no longer counts; a new one follows 3 s after the last.
  admission->restart_peers();
  EXPECT_TRUE(std::holds_alternative<cmd::RestartPeers>(take_commands().at(0)));
  admission->check_commitment("tech", good, recipients);
  EXPECT_TRUE(take_commands().empty());
  now += 2999ms;
  round();
  EXPECT_TRUE(take_signals().empty());
  now += 1ms;
  round();
  auto second = take_signals();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].payload, request.payload);
  // The first answer is tried again now that a new check is open: it must match the current
  // request and not merely arrive while some check is pending.
  admission->check_commitment("tech", good, recipients);
  EXPECT_TRUE(take_commands().empty());
  admission->check_commitment("tech", answer_to(second[0]), recipients);
  EXPECT_EQ(take_commands().size(), 1u);
}

TEST_F(PeerAdmissionTest, ClosedPeerWaitsThreeSecondsAndRemovedPeerDoesNot) {
  round();
  admission->check_commitment("tech", answer_to(take_signals().at(0)), recipients);
  take_commands();
  now += 10s;
  // The request is already 10 s old here, so the 3 s wait that follows can only be counted from
  // the closing.
  admission->peer_closed("tech", now);
  EXPECT_EQ(host.calls_of(HostOperation::set_check_code),
            (std::vector<HostCall>{{HostOperation::set_check_code, "tech remove"}}));
  EXPECT_TRUE(admission->known_peers().empty());
  now += 2999ms;
  round();
  EXPECT_TRUE(take_signals().empty());
  now += 1ms;
  round();
  EXPECT_EQ(take_signals().size(), 1u);

  // The loop removes a departed peer itself; its later PeerClosed sets no wait.
  now += 5s;
  round();  // admitted without commitment
  ASSERT_EQ(admission->known_peers().count("tech"), 1u);
  take_commands();
  recipients.clear();
  round();
  auto removed = take_commands();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(std::get<cmd::RemovePeer>(removed[0]).peer, "tech");
  admission->peer_closed("tech", now);
  recipients = {"tech"};
  // If the PeerClosed above had counted, the next request would be held back for 3 s. One
  // millisecond is enough to show that it did not.
  now += 1ms;  // its last request is 8 s old: no wait at all
  round();
  EXPECT_EQ(take_signals().size(), 1u);
}

TEST_F(PeerAdmissionTest, LeavingWhilePendingDropsTheCheck) {
  recipients = {"b", "a"};
  round();
  auto sent = take_signals();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].participant, "a");  // ascending order of id
  EXPECT_EQ(sent[1].participant, "b");
  recipients = {"b"};
  round();
  EXPECT_FALSE(admission->pending("a"));
  // "a" is passed as a recipient again, so the answer is refused because its check is gone and not
  // because of who sent it.
  admission->check_commitment("a", answer_to(sent[0]), {"a", "b"});
  EXPECT_TRUE(take_commands().empty());
  recipients = {"a", "b"};
  now += 2s;
  round();
  EXPECT_TRUE(take_signals().empty());  // 3 s since the old request first
  now += 1s;
  round();
  auto again = take_signals();
  // "b" is still waiting on its first request, now 3 s old and short of the 5 s limit, so the only
  // new signal is the one for "a".
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].participant, "a");
}

// Without random bytes no check is opened either, so the peer is not left pending on a request it
// was never sent.
TEST(PeerAdmissionRandom, NoRandomSourceSendsNoRequest) {
  RecordingHost host;
  auto [ctx, crx] = transport::unbounded_channel<DriverInput>();
  auto [stx, srx] = transport::unbounded_channel<OutgoingSignal>();
  PeerAdmission admission(host, ctx, stx, [] { return std::optional<std::array<std::uint8_t, 16>>{}; });
  admission.admit({"tech"}, media::Instant{} + 1h);
  EXPECT_FALSE(srx.try_recv());
  EXPECT_FALSE(admission.pending("tech"));
  auto a = system_random16(), b = system_random16();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The four given bytes are followed by twelve zero bytes, hence the 24 zeros; leading zeros
  // within a byte are kept.
  EXPECT_EQ(format_check_request({0x00, 0x01, 0xab, 0xff}), "0001abff" + std::string(24, '0'));
}

}  // namespace
}  // namespace vq::engine
