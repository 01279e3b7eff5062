/*
 * Reads and writes the small pieces of text that signalling exchanges: values from an SDP, ICE
 * candidates as JSON, and data channel labels. The functions keep no state and can be called in
 * any order. Input that is missing, malformed or unknown gives an empty optional. The two SDP
 * readers share one line splitter, and the payload type choice works on an already parsed media
 * description.
 */
#include "sdp_text.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace vq::transport {
namespace {

// Accepts both LF and CRLF endings. The lines are views into sdp, so they are valid only while
// that text lives. Text ending in a newline yields one more, empty line.
std::vector<std::string_view> lines_of(std::string_view sdp) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= sdp.size()) {
    auto end = sdp.find('\n', start);
    auto line = sdp.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_end(s);
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only s is lowered, so the prefix must be given in lower case.
bool iequals_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Score of an H.264 payload type: Constrained Baseline before Baseline before the rest.
int h264_score(const vq::rtc::AnsweredCodec& codec) {
  auto it = codec.fmtp.find("profile-level-id");
  // A missing or unreadable profile gets the lowest score, not a refusal, so the codec can still
  // be chosen when nothing better is offered.
  if (it == codec.fmtp.end() || it->second.size() < 4) return 1;
  auto hex = [](const std::string& s, std::size_t at) { return std::stoi(s.substr(at, 2), nullptr, 16); };
  int idc = 0, iop = 0;
  try {
    idc = hex(it->second, 0);
    iop = hex(it->second, 2);
  } catch (...) {
    return 1;
  }
  // The first byte is the profile and 0x42 is Baseline; bit 0x40 of the second marks the
  // constrained form. "42e01f" has 0xe0 & 0x40 set and scores 3, "42001f" scores 2, and "64001f"
  // scores 1.
  if (idc != 0x42) return 1;
  return (iop & 0x40) ? 3 : 2;
}

}  // namespace

std::optional<std::uint8_t> payload_type_for(const vq::rtc::MediaDescription* media, bool audio, bool av1) {
  if (!media) return std::nullopt;
  // Audio takes precedence over av1 when both are set. The first matching codec in the list wins.
  if (audio || av1) {
    for (const auto& c : media->codecs)
      if (c.is(audio ? "opus" : "AV1")) return c.payload_type;
    return std::nullopt;
  }
  std::optional<std::uint8_t> best;
  int best_score = 0;
  for (const auto& c : media->codecs) {
    if (!c.is("H264")) continue;
    auto pm = c.fmtp.find("packetization-mode");
    // Only packetization mode 1 is accepted; a codec that does not state its mode is passed over.
    if (pm == c.fmtp.end() || pm->second != "1") continue;
    int s = h264_score(c);
    // The strict comparison keeps the first listed of equal codecs, and starting from 0 lets even
    // a score of 1 be chosen.
    if (s > best_score) {
      best_score = s;
      best = c.payload_type;
    }
  }
  return best;
}

std::optional<std::string> answer_ice_ufrag(std::string_view sdp) {
  constexpr std::string_view kPrefix = "a=ice-ufrag:";
  for (auto line : lines_of(sdp)) {
    line = trim_end(line);
    // The first such line in the whole text is used, whichever section it stands in.
    if (line.starts_with(kPrefix)) return std::string(line.substr(kPrefix.size()));
  }
  return std::nullopt;
}

std::optional<std::array<std::uint8_t, 32>> sdp_sha256_fingerprint(std::string_view sdp) {
  constexpr std::string_view kExact = "a=fingerprint:sha-256 ";
  std::optional<std::array<std::uint8_t, 32>> result;
  for (auto line : lines_of(sdp)) {
    // The loose match finds every fingerprint line, in any letter case, so that one with another
    // hash or spelling makes the whole result empty instead of being skipped.
    if (!iequals_prefix(line, "a=fingerprint")) continue;
    if (!line.starts_with(kExact)) return std::nullopt;
    auto rest = line.substr(kExact.size());
    std::array<std::uint8_t, 32> bytes{};
    std::size_t count = 0, pos = 0;
    while (true) {
      auto colon = rest.find(':', pos);
      auto piece = rest.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
      // The count is checked before the store below, so a 33rd pair cannot write past the array. A
      // trailing space makes the last piece three characters long and is refused too.
      if (piece.size() != 2 || count >= 32) return std::nullopt;
      int hi = hex_digit(piece[0]), lo = hex_digit(piece[1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "AB" becomes 10 * 16 + 11 = 171.
      bytes[count++] = static_cast<std::uint8_t>(hi * 16 + lo);
      if (colon == std::string_view::npos) break;
      pos = colon + 1;
    }
    if (count != 32) return std::nullopt;
    // The line may be repeated, for instance once per media section, but all copies must agree.
    if (result && *result != bytes) return std::nullopt;
    result = bytes;
  }
  return result;
}

std::string candidate_json(const vq::rtc::Candidate& candidate, std::string_view mid) {
  // The ordered type writes the keys in the order they are set here.
  nlohmann::ordered_json j;
  j["candidate"] = candidate.to_sdp();
  j["sdpMLineIndex"] = 0;
  j["sdpMid"] = std::string(mid);
  return j.dump();
}

std::optional<vq::rtc::Candidate> parse_candidate_json(std::string_view text) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // checks.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("candidate");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  // The view points into the string inside j, so it must not be used after j is gone.
  std::string_view c = trim(it->get_ref<const std::string&>());
  if (c.starts_with("a=")) c.remove_prefix(2);
  if (!c.starts_with("candidate:")) return std::nullopt;
  auto parsed = vq::rtc::parse_candidate(c);
  if (!parsed.ok()) return std::nullopt;
  return parsed.value();
}

// Labels must match exactly, including case. The length picks the candidates first, so a new label
// belongs under the case of its own length, and channel_label() needs the matching entry.
std::optional<ChannelKind> channel_kind(std::string_view label) {
  switch (label.size()) {
    case 5:
      if (label == "input") return ChannelKind::Input;
      if (label == "files") return ChannelKind::Files;
      break;
    case 6:
      if (label == "cursor") return ChannelKind::Cursor;
      break;
    case 7:
      if (label == "pointer") return ChannelKind::Pointer;
      if (label == "control") return ChannelKind::Control;
      break;
    case 8:
      if (label == "previews") return ChannelKind::Previews;
      break;
    case 9:
      if (label == "clipboard") return ChannelKind::Clipboard;
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::string_view channel_label(ChannelKind kind) {
  switch (kind) {
    case ChannelKind::Pointer: return "pointer";
    case ChannelKind::Input: return "input";
    case ChannelKind::Control: return "control";
    case ChannelKind::Clipboard: return "clipboard";
    case ChannelKind::Files: return "files";
    case ChannelKind::Previews: return "previews";
    case ChannelKind::Cursor: return "cursor";
  }
  // Reached only for a value outside the cases above; channel_kind() does not map the empty label
  // back to a kind.
  return "";
}

}  // namespace vq::transport
