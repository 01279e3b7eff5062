// Offer/answer bookkeeping of a session: which answers it takes and what renegotiation keeps.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "vq-rtc/session.hpp"

using namespace vq::rtc;

namespace {

// Drives a Session through offer and answer. Each test starts with a session of three sections,
// create_offer hands out an offer, and answer_with supplies a recorded answer, altered by text
// replacement where a test wants a broken one. accept_answer takes an answer for the latest offer
// and takes it once; after that create_offer yields nothing until there is something new to
// negotiate, such as another track or an ICE restart.
std::string fixture(const char* name) {
  std::ifstream in(std::string(VQ_RTC_FIXTURES) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The sections are added as video, audio, channel because the recorded answer lists them so;
// accept_answer compares their count, mids and kinds, and would refuse another order.
struct SessionFixture : ::testing::Test {
  std::unique_ptr<Session> s;
  // Runs before each test, and is called by hand in RefusedAnswers to swap in a fresh session.
  void SetUp() override {
    auto r = Session::create({}, Instant{});
    ASSERT_TRUE(r.ok());
    s = std::move(r).value();
    s->add_media(MediaKind::Video, "screen", "screen");
    s->add_media(MediaKind::Audio, "sound", "sound");
    ASSERT_TRUE(s->add_channel([] { ChannelConfig c; c.label = "control"; return c; }()).ok());
  }
  SessionDescription answer_with(const std::string& from, const std::string& to) {
    auto text = fixture("chromium-answer.sdp");
    // An empty from means an unchanged answer; it has to be excluded because find matches it at
    // once and, with an empty to, would never advance. The search resumes behind the inserted
    // text, so a replacement that contains from is not replaced again.
    for (std::size_t at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    auto sd = parse_sdp(text);
    EXPECT_TRUE(sd.ok());
    return *sd;
  }
};

}  // namespace

TEST_F(SessionFixture, AcceptsChromiumAnswerOnce) {
  auto offer = s->create_offer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(s->accept_answer(*offer, answer_with("", "")).ok());
  EXPECT_EQ(s->ice_state(), IceConnectionState::Checking);
  ASSERT_NE(s->negotiated_media("0"), nullptr);
  // The offer has eight video codecs and the recorded answer keeps seven of them.
  EXPECT_EQ(s->negotiated_media("0")->codecs.size(), 7u);
  EXPECT_FALSE(s->accept_answer(*offer, answer_with("", "")).ok()) << "an offer is answered once";
  EXPECT_FALSE(s->create_offer()) << "nothing left to negotiate";
}

TEST_F(SessionFixture, RefusedAnswers) {
  struct Case {
    const char* from;
    const char* to;
    const char* why;
  };
  // The altered text still parses, so the refusal comes from accept_answer. The x- prefix makes an
  // attribute unknown, which amounts to leaving it out; actpass is refused because an answer must
  // settle the DTLS role.
  const Case cases[] = {
      {"a=setup:active", "a=setup:actpass", "setup"},
      {"a=fingerprint:", "a=x-fingerprint:", "fingerprint"},
      {"a=ice-ufrag:", "a=x-ice-ufrag:", "credentials"},
      {"a=mid:1", "a=mid:7", "mid"},
      {"m=audio", "m=video", "kind"},
  };
  for (const auto& c : cases) {
    // A new session for each case, so that a refusal cannot stem from what an earlier answer left
    // behind.
    SetUp();
    auto offer = s->create_offer();
    auto r = s->accept_answer(*offer, answer_with(c.from, c.to));
    EXPECT_FALSE(r.ok()) << c.why;
  }
  SetUp();
  auto offer = s->create_offer();
  auto sd = answer_with("", "");
  sd.media.pop_back();
  EXPECT_FALSE(s->accept_answer(*offer, sd).ok()) << "section count";
  Offer stale = *offer;
  stale.version = 0;
  EXPECT_FALSE(s->accept_answer(stale, answer_with("", "")).ok()) << "stale offer";
}

TEST_F(SessionFixture, RenegotiationAddsAWindowTrackWithStableMidsAndCertificate) {
  auto first = s->create_offer();
  ASSERT_TRUE(s->accept_answer(*first, answer_with("", "")).ok());
  // The track gets the next mid, 3, behind the channel's 2. Negotiated sections cannot move, which
  // the loop below checks by comparing each mid with its index.
  EXPECT_EQ(s->add_media(MediaKind::Video, "window-0", "window-0"), "3");
  auto second = s->create_offer();
  ASSERT_TRUE(second);
  auto sd = parse_sdp(second->sdp);
  ASSERT_EQ(sd->media.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(sd->media[i].mid, std::to_string(i));
  EXPECT_NE(second->sdp.find("a=msid:window-0 window-0"), std::string::npos);
  EXPECT_EQ(parse_sdp(first->sdp)->effective_fingerprint(), sd->effective_fingerprint());
  EXPECT_EQ(parse_sdp(first->sdp)->effective_ufrag(), sd->effective_ufrag()) << "no restart";
}

TEST_F(SessionFixture, IceRestartOffersNewCredentials) {
  auto first = s->create_offer();
  ASSERT_TRUE(s->accept_answer(*first, answer_with("", "")).ok());
  s->restart_ice(false);
  auto second = s->create_offer();
  ASSERT_TRUE(second);
  EXPECT_NE(parse_sdp(first->sdp)->effective_ufrag(), parse_sdp(second->sdp)->effective_ufrag());
  EXPECT_NE(parse_sdp(first->sdp)->effective_pwd(), parse_sdp(second->sdp)->effective_pwd());
  EXPECT_EQ(parse_sdp(first->sdp)->effective_fingerprint(), parse_sdp(second->sdp)->effective_fingerprint());
}

TEST_F(SessionFixture, ForeignDatagramsAreNotAccepted) {
  // The first byte tells the protocols apart: 22 is a DTLS handshake record and 0x80 is RTP
  // version 2. The twenty zero bytes in between have the size of a STUN header but lack its magic
  // cookie.
  Datagram d{*SocketAddr::parse_ip("10.9.9.9", 1), *SocketAddr::parse_ip("10.77.0.1", 2), Bytes{22, 254, 253, 0}};
  EXPECT_FALSE(s->accepts(d)) << "DTLS from an unknown address";
  d.bytes = Bytes(20, 0);
  EXPECT_FALSE(s->accepts(d)) << "not STUN";
  d.bytes = Bytes{0x80, 0x60, 0, 1};
  EXPECT_FALSE(s->accepts(d)) << "RTP from an unknown address";
}

TEST_F(SessionFixture, RestartThatDiscardsCandidatesOffersNoneUntilTheyAreAddedAgain) {
  const auto host = *Candidate::host(*SocketAddr::parse_ip("10.77.0.1", 4000));
  ASSERT_TRUE(s->add_local_candidate(host));
  EXPECT_FALSE(s->add_local_candidate(host)) << "a duplicate is refused";
  auto first = s->create_offer();
  EXPECT_NE(first->sdp.find("a=candidate:"), std::string::npos);
  ASSERT_TRUE(s->accept_answer(*first, answer_with("", "")).ok());

  s->restart_ice(false);
  auto kept = s->create_offer();
  EXPECT_NE(kept->sdp.find("a=candidate:"), std::string::npos) << "a plain restart keeps the candidates";

  s->restart_ice(true);
  auto discarded = s->create_offer();
  ASSERT_TRUE(discarded);
  EXPECT_EQ(discarded->sdp.find("a=candidate:"), std::string::npos);
  // The changed ufrag plays a peer that restarted as well. The offer in kept was replaced before
  // anyone answered it, so its version is out of date.
  EXPECT_FALSE(s->accept_answer(*kept, answer_with("UYOa", "new1")).ok()) << "only the latest offer is answered";
  ASSERT_TRUE(s->accept_answer(*discarded, answer_with("UYOa", "new1")).ok());
  EXPECT_TRUE(s->add_local_candidate(host)) << "after the answer the candidate is new again";
}
