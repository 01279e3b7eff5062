// Readings of SDP texts and the texts the transport writes for the technician's console.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vq-rtc/candidate.hpp"
#include "vq-rtc/sdp.hpp"

namespace vq::transport {

// The "a=ice-ufrag:" value of the first line that carries one.
std::optional<std::string> answer_ice_ufrag(std::string_view sdp);
// The SHA-256 DTLS fingerprint of an SDP text; none when absent, malformed, of another hash or when
// several fingerprint lines disagree.
std::optional<std::array<std::uint8_t, 32>> sdp_sha256_fingerprint(std::string_view sdp);
// {"candidate":"candidate:...","sdpMLineIndex":0,"sdpMid":"<mid>"}
std::string candidate_json(const vq::rtc::Candidate& candidate, std::string_view mid);
// The candidate of a signalled JSON text: {"candidate": "candidate:..."} (an "a=" prefix allowed).
std::optional<vq::rtc::Candidate> parse_candidate_json(std::string_view text);

// The payload type a frame is written with: Opus for sound, AV1 for an AV1 frame, else the H.264
// type of packetization-mode 1 with the best profile (Constrained Baseline, then Baseline, then the
// rest; the first of equals). None when the answer has no such type.
std::optional<std::uint8_t> payload_type_for(const vq::rtc::MediaDescription* media, bool audio, bool av1);

enum class ChannelKind : std::uint8_t { Pointer, Input, Control, Clipboard, Files, Previews, Cursor };
std::optional<ChannelKind> channel_kind(std::string_view label);
std::string_view channel_label(ChannelKind kind);

}  // namespace vq::transport
