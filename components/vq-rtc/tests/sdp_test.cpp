// Answers as chromium writes them, and the offers we write.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "vq-rtc/sdp.hpp"
#include "vq-rtc/session.hpp"

using namespace vq::rtc;

namespace {

// Checks parse_sdp on recorded answers and on handwritten text, then uses it to read back the
// offer that a Session writes. A description holds values for the whole session and a list of
// media sections; the effective_ getters also find values given at session level, and codec lists
// are compared through pts. Recorded text comes from fixture, which returns an empty string for a
// file it cannot open; parse_sdp refuses that, so a missing file shows up as a failed parse.
std::string fixture(const char* name) {
  std::ifstream in(std::string(VQ_RTC_FIXTURES) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps the order of the codec list, which is the order of preference. Retransmission types are
// not among them, since the parser keeps those apart in rtx.
std::vector<unsigned> pts(const MediaDescription& m) {
  std::vector<unsigned> out;
  for (const auto& c : m.codecs) out.push_back(c.payload_type);
  return out;
}

}  // namespace

TEST(SdpAnswer, ChromiumAnswerParses) {
  auto sd = parse_sdp(fixture("chromium-answer.sdp"));
  ASSERT_TRUE(sd.ok()) << sd.error().text;
  EXPECT_EQ(sd->bundle, (std::vector<std::string>{"0", "1", "2"}));
  ASSERT_EQ(sd->media.size(), 3u);
  EXPECT_EQ(sd->effective_ufrag(), "UYOa");
  EXPECT_EQ(sd->effective_pwd(), "gY8DVNsl2cA+v2NE31olLT4M");
  EXPECT_EQ(sd->effective_setup(), "active");
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(sd->effective_fingerprint()->rfind("sha-256 CD:64:CA", 0), 0u);

  const auto& video = sd->media[0];
  EXPECT_EQ(video.kind, "video");
  EXPECT_EQ(video.mid, "0");
  EXPECT_EQ(video.direction, "recvonly");
  EXPECT_FALSE(video.rejected());
  // The answer keeps our order and leaves out what the browser cannot take (here 64001f).
  EXPECT_EQ(pts(video), (std::vector<unsigned>{127, 125, 108, 124, 123, 35, 45}));
  // rtx leads from a retransmission payload type to the type it repeats: 121 resends packets of
  // 127.
  EXPECT_EQ(video.rtx.at(121), 127);
  EXPECT_EQ(video.rtx.at(46), 45);
  EXPECT_EQ(video.codecs[2].fmtp.at("profile-level-id"), "42e01f");
  EXPECT_EQ(video.codecs[2].fmtp.at("packetization-mode"), "1");
  EXPECT_TRUE(video.codecs[6].is("av1"));
  EXPECT_EQ(video.extmap.at(std::string(kExtTransportCc)), 3);
  EXPECT_EQ(video.extmap.at(std::string(kExtMid)), 1);
  EXPECT_NE(std::find(video.codecs[0].rtcp_fb.begin(), video.codecs[0].rtcp_fb.end(), "nack pli"),
            video.codecs[0].rtcp_fb.end());

  const auto& audio = sd->media[1];
  EXPECT_EQ(pts(audio), std::vector<unsigned>{111});
  EXPECT_EQ(audio.codecs[0].clock_rate, 48000u);
  EXPECT_EQ(audio.codecs[0].fmtp.at("useinbandfec"), "1");

  const auto& app = sd->media[2];
  EXPECT_EQ(app.kind, "application");
  EXPECT_EQ(app.sctp_port, 5000);
  EXPECT_EQ(app.max_message_size, 262144u);
}

TEST(SdpAnswer, RejectedSectionsAndCandidates) {
  // Port 0 marks the video section as rejected, while 9 in the application section is a
  // placeholder. There is no fingerprint here and the parse still succeeds: it is
  // Session::accept_answer that demands one.
  const std::string text =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\n"
      "m=video 0 UDP/TLS/RTP/SAVPF 127\r\na=mid:0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n"
      "a=candidate:1 1 udp 2122260223 10.77.0.2 5000 typ host\r\n"
      "a=candidate:2 1 tcp 1518280447 10.77.0.2 9 typ host tcptype passive\r\n";
  auto sd = parse_sdp(text);
  ASSERT_TRUE(sd.ok());
  EXPECT_TRUE(sd->media[0].rejected());
  EXPECT_EQ(sd->effective_ufrag(), "abcd");
  ASSERT_EQ(sd->media[1].candidates.size(), 1u) << "TCP candidates are ignored";
  // An absent attribute stays an empty optional, so a caller can tell it from a size that was
  // sent.
  EXPECT_FALSE(sd->media[1].max_message_size);
}

// A description whose lines end in a bare LF reads as the same one with CRLF.
TEST(SdpAnswer, BareLineFeedsReadAsCrLf) {
  const auto crlf = fixture("chromium-answer.sdp");
  std::string lf;
  for (char c : crlf)
    if (c != '\r') lf += c;
  // If the stored file already had bare line feeds, both texts would be equal and the comparison
  // below would prove nothing.
  ASSERT_NE(lf, crlf);
  auto a = parse_sdp(crlf);
  auto b = parse_sdp(lf);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->effective_ufrag(), a->effective_ufrag());
  EXPECT_EQ(b->effective_pwd(), a->effective_pwd());
  ASSERT_EQ(b->media.size(), a->media.size());
  for (std::size_t i = 0; i < a->media.size(); ++i) {
    EXPECT_EQ(b->media[i].mid, a->media[i].mid);
    EXPECT_EQ(b->media[i].codecs.size(), a->media[i].codecs.size());
    EXPECT_EQ(b->media[i].candidates.size(), a->media[i].candidates.size());
  }
}

TEST(SdpAnswer, GarbageIsRefusedAndTruncationSurvived) {
  // In turn: empty text, a line without a key and value, a wrong version, a media line with
  // missing fields, a line without a one-letter key, a port that is not a number, and an rtpmap
  // that names no codec.
  for (const char* bad : {"", "x", "v=1\r\n", "v=0\r\nm=video\r\n", "v=0\r\nbad line\r\n", "v=0\r\nm=video x UDP 1\r\n",
                          "v=0\r\nm=video 9 UDP 96\r\na=rtpmap:96\r\n"})
    EXPECT_FALSE(parse_sdp(bad).ok()) << bad;
  const auto full = fixture("chromium-answer.sdp");
  // A cut may fall at the end of a line and leave a valid description, so the result is not
  // checked; what counts is that parsing returns at all.
  for (std::size_t n = 0; n < full.size(); n += 17) (void)parse_sdp(std::string_view(full).substr(0, n));
}

TEST(SdpOffer, SectionsCodecsAndAttributes) {
  auto session = Session::create({}, Instant{});
  ASSERT_TRUE(session.ok());
  auto& s = **session;
  // Candidate, media and channel are added before create_offer so that the offer contains them.
  // Mids follow the order of adding, which leaves 2 for the channel.
  s.add_local_candidate(*Candidate::host(*SocketAddr::parse_ip("10.77.0.1", 4000)));
  EXPECT_EQ(s.add_media(MediaKind::Video, "screen", "screen"), "0");
  EXPECT_EQ(s.add_media(MediaKind::Audio, "sound", "sound"), "1");
  ASSERT_TRUE(s.add_channel([] { ChannelConfig c; c.label = "input"; return c; }()).ok());
  auto offer = s.create_offer();
  ASSERT_TRUE(offer);
  auto sd = parse_sdp(offer->sdp);
  ASSERT_TRUE(sd.ok()) << sd.error().text;
  EXPECT_EQ(sd->bundle, (std::vector<std::string>{"0", "1", "2"}));
  ASSERT_EQ(sd->media.size(), 3u);
  EXPECT_EQ(sd->media[0].kind, "video");
  EXPECT_EQ(sd->media[1].kind, "audio");
  EXPECT_EQ(sd->media[2].kind, "application");
  EXPECT_EQ(pts(sd->media[0]), (std::vector<unsigned>{127, 125, 108, 124, 123, 35, 114, 45}));
  // One retransmission type for each of the eight codecs.
  EXPECT_EQ(sd->media[0].rtx.size(), 8u);
  EXPECT_EQ(sd->media[0].rtx.at(107), 125);
  EXPECT_EQ(pts(sd->media[1]), std::vector<unsigned>{111});
  EXPECT_EQ(sd->media[1].codecs[0].fmtp.at("minptime"), "10");
  EXPECT_EQ(sd->media[1].codecs[0].fmtp.at("useinbandfec"), "1");
  EXPECT_EQ(sd->media[0].direction, "sendonly");
  // actpass leaves the choice of DTLS role to the answerer. The recorded answer picks active,
  // which makes the offering side the server.
  EXPECT_EQ(sd->effective_setup(), "actpass");
  EXPECT_GE(*sd->media[2].max_message_size, 32832u);
  EXPECT_EQ(sd->media[0].candidates.size(), 1u);
  for (const char* needle : {"a=msid:screen screen", "a=msid:sound sound", "a=ssrc-group:FID ", "a=ice-options:trickle",
                             "a=rtcp-mux", " cname:"})
    EXPECT_NE(offer->sdp.find(needle), std::string::npos) << needle;
  // The offered fingerprint is the session's certificate.
  const auto fp = s.local_fingerprint();
  EXPECT_EQ(fp.algorithm, "sha-256");
  EXPECT_EQ(fp.bytes.size(), 32u);
}

TEST(SdpAnswer, RenegotiationAndRestartAnswers) {
  auto window = parse_sdp(fixture("chromium-answer-window.sdp"));
  auto restart = parse_sdp(fixture("chromium-answer-restart.sdp"));
  ASSERT_TRUE(window.ok() && restart.ok());
  ASSERT_EQ(window->media.size(), 4u);
  EXPECT_EQ(window->bundle, (std::vector<std::string>{"0", "1", "2", "3"}));
  // The track added later stands behind the data channel's section 2, because new sections go to
  // the end and the earlier ones keep their places.
  const auto& track = window->media[3];
  EXPECT_EQ(track.kind, "video");
  EXPECT_EQ(track.mid, "3");
  EXPECT_EQ(track.direction, "recvonly");
  EXPECT_FALSE(track.rejected());
  EXPECT_EQ(track.codecs.front().payload_type, 127);
  EXPECT_NE(window->effective_ufrag(), restart->effective_ufrag()) << "the restart answer has new credentials";
  EXPECT_EQ(window->effective_fingerprint(), restart->effective_fingerprint()) << "and the same certificate";
}
