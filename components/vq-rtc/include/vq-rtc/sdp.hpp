// SDP (RFC 8866) as the offering side needs it: the codec table, rendering of offers and parsing of
// answers (RFC 8829 / 9429 shape: BUNDLE, rtcp-mux, ICE, DTLS, SCTP).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vq-core/result.hpp"
#include "vq-rtc/candidate.hpp"
#include "vq-rtc/types.hpp"

namespace vq::rtc {

enum class MediaKind { Video, Audio };

struct Codec {
  std::uint8_t payload_type = 0;
  std::string name;  // "H264", "AV1", "opus"
  std::uint32_t clock_rate = 90000;
  std::uint8_t channels = 0;  // 0: not written
  std::string fmtp;           // as written after the payload type
  std::optional<std::uint8_t> rtx_payload_type;
};

// The offered codecs in offer order: H.264 (seven entries with RTX), AV1 with RTX, Opus.
const std::vector<Codec>& video_codecs();
const std::vector<Codec>& audio_codecs();

// Header extensions we offer, with their ids.
inline constexpr std::string_view kExtMid = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view kExtTransportCc =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
// Offered on video only: the receiver may show a frame as soon as it is decoded (a lower and an
// upper bound of its playout delay, 10 ms steps). Sent only when the answer takes it.
inline constexpr std::string_view kExtPlayoutDelay = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
inline constexpr std::uint8_t kExtMidId = 1;
inline constexpr std::uint8_t kExtTransportCcId = 3;
inline constexpr std::uint8_t kExtPlayoutDelayId = 6;

inline constexpr std::size_t kMaxMessageSize = 262144;
inline constexpr std::uint16_t kSctpPort = 5000;

// One negotiated payload type of an answer.
struct AnsweredCodec {
  std::uint8_t payload_type = 0;
  std::string name;  // as written (case kept)
  std::uint32_t clock_rate = 0;
  std::map<std::string, std::string> fmtp;
  std::vector<std::string> rtcp_fb;
  bool is(std::string_view codec_name) const;  // case-insensitive name test
};

struct MediaDescription {
  std::string kind;  // "video", "audio", "application"
  std::uint16_t port = 0;  // 0: rejected
  std::string protocol;
  std::string mid;
  std::string direction;  // "sendrecv", "recvonly", "sendonly", "inactive"
  std::vector<AnsweredCodec> codecs;  // media payload types in m-line order (RTX entries excluded)
  std::map<std::uint8_t, std::uint8_t> rtx;  // rtx payload type -> associated payload type
  std::map<std::string, std::uint8_t> extmap;  // URI -> id
  std::optional<std::uint16_t> sctp_port;
  std::optional<std::size_t> max_message_size;
  std::optional<std::string> ice_ufrag, ice_pwd, fingerprint, setup;
  std::vector<Candidate> candidates;
  bool rejected() const { return port == 0; }
};

struct SessionDescription {
  std::optional<std::string> ice_ufrag, ice_pwd;
  std::optional<std::string> fingerprint;  // "sha-256 AB:..."
  std::optional<std::string> setup;
  std::vector<std::string> bundle;
  std::vector<MediaDescription> media;

  const MediaDescription* find_mid(std::string_view mid) const;
  // Session-level value, else that of the first media section that has one.
  std::optional<std::string> effective_ufrag() const;
  std::optional<std::string> effective_pwd() const;
  std::optional<std::string> effective_fingerprint() const;
  std::optional<std::string> effective_setup() const;
};

Result<SessionDescription, Error> parse_sdp(std::string_view text);

}  // namespace vq::rtc
