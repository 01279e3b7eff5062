/*
 * Parses an SDP text into a SessionDescription in one pass over its lines and holds the codec
 * tables that offers are rendered from. Attributes before the first m-line belong to the session,
 * later ones to the latest media section. Codec attributes are gathered by payload type and turned
 * into the section's codec list when the next m-line or the end of the text closes it. The
 * effective_* getters then resolve transport values that may stand at either level.
 */
#include "vq-rtc/sdp.hpp"

#include "text_tokens.hpp"

namespace vq::rtc {
namespace {

// Accepts both CRLF and bare LF endings, and a last line without an ending. Empty lines are
// dropped, so the number in a "malformed line" error counts non-empty lines only. The views point
// into text, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.push_back(line);
    start = end + 1;
  }
  return out;
}

// Empty fields are dropped, so repeated separators do no harm: "a  b" split at a space gives "a"
// and "b". Callers can therefore index fields by position but cannot detect a missing one.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The clock is 90 kHz and the channel count 0, which keeps the channel suffix out of the rtpmap
// line. mode and profile go into the fmtp text as given.
Codec h264(std::uint8_t pt, std::uint8_t rtx, std::string_view profile, int mode) {
  return Codec{pt, "H264", 90000, 0,
               "level-asymmetry-allowed=1;packetization-mode=" + std::to_string(mode) +
                   ";profile-level-id=" + std::string(profile),
               rtx};
}

}  // namespace

// The offer lists payload types in this order, each followed by its rtx type. All sections share
// one BUNDLE transport, so a number added here must not clash with one in audio_codecs(). The
// empty fmtp of AV1 makes the offer leave out its fmtp line.
const std::vector<Codec>& video_codecs() {
  static const std::vector<Codec> codecs = {
      h264(127, 121, "42001f", 1), h264(125, 107, "42001f", 0), h264(108, 109, "42e01f", 1),
      h264(124, 120, "42e01f", 0), h264(123, 119, "4d001f", 1), h264(35, 36, "4d001f", 0),
      h264(114, 115, "64001f", 1), Codec{45, "AV1", 90000, 0, "", 46},
  };
  return codecs;
}

const std::vector<Codec>& audio_codecs() {
  static const std::vector<Codec> codecs = {Codec{111, "opus", 48000, 2, "minptime=10;useinbandfec=1", std::nullopt}};
  return codecs;
}

bool AnsweredCodec::is(std::string_view codec_name) const { return iequals(name, codec_name); }

const MediaDescription* SessionDescription::find_mid(std::string_view mid) const {
  for (const auto& m : media)
    if (m.mid == mid) return &m;
  return nullptr;
}

namespace {

// The member pointers let one function serve all four attributes. A session-level value wins;
// otherwise the first media section that has one supplies it, which suits bundled sections sharing
// a single transport.
std::optional<std::string> effective(const SessionDescription& sd, std::optional<std::string> SessionDescription::*session_field,
                                     std::optional<std::string> MediaDescription::*media_field) {
  if (sd.*session_field) return sd.*session_field;
  for (const auto& m : sd.media)
    if (m.*media_field) return m.*media_field;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> SessionDescription::effective_ufrag() const {
  return effective(*this, &SessionDescription::ice_ufrag, &MediaDescription::ice_ufrag);
}
std::optional<std::string> SessionDescription::effective_pwd() const {
  return effective(*this, &SessionDescription::ice_pwd, &MediaDescription::ice_pwd);
}
std::optional<std::string> SessionDescription::effective_fingerprint() const {
  return effective(*this, &SessionDescription::fingerprint, &MediaDescription::fingerprint);
}
std::optional<std::string> SessionDescription::effective_setup() const {
  return effective(*this, &SessionDescription::setup, &MediaDescription::setup);
}

// Unknown attributes and line types are ignored, and so are most attributes with unusable values.
// A missing v=0, a line without '=' in second place, a bad m-line or a malformed rtpmap rejects
// the whole text.
Result<SessionDescription, Error> parse_sdp(std::string_view text) {
  SessionDescription sd;
  const auto lines = lines_of(text);
  if (lines.empty() || lines[0] != "v=0") return err(Error{"not an SDP text (v=0 missing)"});
  MediaDescription* m = nullptr;
  std::map<std::uint8_t, AnsweredCodec> codec_by_pt;
  std::vector<std::uint8_t> order;
  // Works in m-line order, because that order carries the peer's preference while the map is
  // sorted by number. Types without any attribute line are left out. An rtx type goes into the rtx
  // map instead of the codec list: type 121 with apt=127 gives rtx[121] = 127.
  auto finish_media = [&] {
    if (!m) return;
    for (auto pt : order) {
      auto it = codec_by_pt.find(pt);
      if (it == codec_by_pt.end()) continue;
      if (it->second.is("rtx")) {
        auto apt = it->second.fmtp.find("apt");
        if (apt != it->second.fmtp.end())
          if (auto v = number<unsigned>(apt->second); v && *v < 128) m->rtx[pt] = static_cast<std::uint8_t>(*v);
        continue;
      }
      m->codecs.push_back(it->second);
    }
    codec_by_pt.clear();
    order.clear();
  };
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.size() < 2 || line[1] != '=') return err(Error{"malformed line " + std::to_string(i + 1)});
    const char type = line[0];
    const std::string_view value = line.substr(2);
    if (type == 'm') {
      // Must run before emplace_back: it writes through m, and growing the vector may move the
      // sections and leave m dangling.
      finish_media();
      const auto f = split(value, ' ');
      if (f.size() < 3) return err(Error{"malformed m-line"});
      sd.media.emplace_back();
      m = &sd.media.back();
      m->kind = std::string(f[0]);
      // A port may carry a count, as in "9/2"; only the 9 is read. Without a slash find gives npos
      // and substr keeps the whole field.
      const auto port = number<std::uint16_t>(f[1].substr(0, f[1].find('/')));
      if (!port) return err(Error{"bad m-line port"});
      m->port = *port;
      m->protocol = std::string(f[2]);
      for (std::size_t k = 3; k < f.size(); ++k)
        if (auto pt = number<unsigned>(f[k]); pt && *pt < 128) order.push_back(static_cast<std::uint8_t>(*pt));
      continue;
    }
    if (type != 'a') continue;
    const std::size_t colon = value.find(':');
    const std::string_view name = value.substr(0, colon);
    const std::string_view arg = colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
    // Writes to the current section, or to the session while no m-line has been seen. A repeated
    // attribute overwrites the earlier value.
    auto set_text = [&](std::optional<std::string> SessionDescription::*session_field,
                        std::optional<std::string> MediaDescription::*media_field) {
      (m ? m->*media_field : sd.*session_field) = std::string(trim(arg));
    };
    if (name == "ice-ufrag") set_text(&SessionDescription::ice_ufrag, &MediaDescription::ice_ufrag);
    else if (name == "ice-pwd") set_text(&SessionDescription::ice_pwd, &MediaDescription::ice_pwd);
    else if (name == "fingerprint") set_text(&SessionDescription::fingerprint, &MediaDescription::fingerprint);
    else if (name == "setup") set_text(&SessionDescription::setup, &MediaDescription::setup);
    else if (name == "group") {
      const auto f = split(arg, ' ');
      if (!f.empty() && f[0] == "BUNDLE")
        for (std::size_t k = 1; k < f.size(); ++k) sd.bundle.emplace_back(f[k]);
    } else if (!m) {
      continue;
    } else if (name == "mid") {
      m->mid = std::string(trim(arg));
    } else if (name == "sendrecv" || name == "recvonly" || name == "sendonly" || name == "inactive") {
      m->direction = std::string(name);
    } else if (name == "rtpmap") {
      const auto sp = arg.find(' ');
      if (sp == std::string_view::npos) return err(Error{"malformed rtpmap"});
      const auto pt = number<unsigned>(arg.substr(0, sp));
      const auto f = split(arg.substr(sp + 1), '/');
      if (!pt || *pt > 127 || f.size() < 2) return err(Error{"malformed rtpmap"});
      // rtpmap, fmtp and rtcp-fb lines may come in any order, so whichever is first creates the
      // entry and the others add to it.
      auto& c = codec_by_pt[static_cast<std::uint8_t>(*pt)];
      c.payload_type = static_cast<std::uint8_t>(*pt);
      c.name = std::string(f[0]);
      c.clock_rate = number<std::uint32_t>(f[1]).value_or(0);
    } else if (name == "fmtp") {
      const auto sp = arg.find(' ');
      if (sp == std::string_view::npos) continue;
      const auto pt = number<unsigned>(arg.substr(0, sp));
      if (!pt || *pt > 127) continue;
      auto& c = codec_by_pt[static_cast<std::uint8_t>(*pt)];
      // "minptime=10;useinbandfec=1" becomes two map entries. Only the first '=' separates key
      // from value, so a value may contain more; a parameter without one is stored with an empty
      // value.
      for (auto kv : split(arg.substr(sp + 1), ';')) {
        kv = trim(kv);
        const auto eq = kv.find('=');
        if (eq == std::string_view::npos) c.fmtp[std::string(kv)] = "";
        else c.fmtp[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
      }
    } else if (name == "rtcp-fb") {
      const auto sp = arg.find(' ');
      if (sp == std::string_view::npos) continue;
      const auto pt = number<unsigned>(arg.substr(0, sp));
      if (!pt || *pt > 127) continue;
      codec_by_pt[static_cast<std::uint8_t>(*pt)].rtcp_fb.emplace_back(arg.substr(sp + 1));
    } else if (name == "extmap") {
      const auto f = split(arg, ' ');
      if (f.size() < 2) continue;
      // The id may have a direction behind a slash, as in "3/sendonly", which is cut off. Ids
      // outside 1 to 255 are ignored.
      const auto id = number<unsigned>(f[0].substr(0, f[0].find('/')));
      if (id && *id >= 1 && *id <= 255) m->extmap[std::string(f[1])] = static_cast<std::uint8_t>(*id);
    } else if (name == "sctp-port") {
      m->sctp_port = number<std::uint16_t>(trim(arg));
    } else if (name == "max-message-size") {
      m->max_message_size = number<std::size_t>(trim(arg));
    } else if (name == "candidate") {
      // Gets the whole value, "candidate:" prefix included. A candidate that does not parse is
      // skipped, so it cannot spoil the rest of the answer.
      auto c = parse_candidate(value);
      if (c.ok()) m->candidates.push_back(std::move(c).value());
    }
  }
  finish_media();
  return sd;
}

}  // namespace vq::rtc
