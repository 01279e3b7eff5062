// The offering peer of the browser tests: one UDP socket bound to the given address, one session,
// and JSON lines with the test script on stdin/stdout. This driver owns the socket and the clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "vq-rtc/session.hpp"

extern "C" {
#include <usrsctp.h>

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <opus/opus.h>
#include <x264.h>
}

using namespace vq::rtc;
using json = nlohmann::json;

namespace {

// Each message is flushed at once, because stdout into a pipe is block-buffered and a script
// waiting for the line would otherwise stall.
void emit(const json& j) {
  std::cout << j.dump() << "\n";
  std::cout.flush();
}

std::string hex_fp(const DtlsFingerprint& fp) {
  std::string s;
  char b[4];
  // The four-byte buffer holds exactly two hex digits, a colon and the terminator. The last byte
  // takes no colon, so 0A and FF give "0A:FF".
  for (std::size_t i = 0; i < fp.bytes.size(); ++i) {
    std::snprintf(b, sizeof b, i + 1 < fp.bytes.size() ? "%02X:" : "%02X", fp.bytes[i]);
    s += b;
  }
  return s;
}

// Test payload: byte i of a message of n bytes.
std::uint8_t pattern(std::size_t i, std::size_t n) { return static_cast<std::uint8_t>((i * 31 + n) & 0xFF); }

// The length is part of every expected byte, so a shortened message fails as well as a damaged
// one: 10 bytes cut to 9 start with 10 where 9 is expected. An empty message matches.
bool matches_pattern(const Bytes& b) {
  for (std::size_t i = 0; i < b.size(); ++i)
    if (b[i] != pattern(i, b.size())) return false;
  return true;
}

class VideoSource {
 public:
  // The driver swaps encoders through this base pointer, so the destructor must be virtual for the
  // codec contexts to be released.
  virtual ~VideoSource() = default;
  // Takes effect at the following next() call and is cleared there, so several requests before one
  // frame produce a single key frame.
  virtual void request_key_frame() = 0;
  // One encoded frame, and whether it is a key frame.
  virtual std::pair<Bytes, bool> next() = 0;
};

// Fills an I420 picture with a moving pattern.
void draw(std::uint8_t* const planes[3], const int strides[3], int width, int height, int frame) {
  // The luma is a diagonal gradient that shifts by 4 per frame and repeats after 64 frames. Rows
  // are addressed by stride, since the encoder's buffers may be wider than the picture.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) planes[0][y * strides[0] + x] = static_cast<std::uint8_t>((x + y + frame * 4) & 0xFF);
  // Chroma planes have half the size in both directions. The product is taken before the
  // remainder, which keeps the sign in C++: plane 1 at x 0 and frame 40 gives -40 % 32 = -8, so
  // 120. Values stay within 97 to 159.
  for (int plane = 1; plane < 3; ++plane)
    for (int y = 0; y < height / 2; ++y)
      for (int x = 0; x < width / 2; ++x)
        planes[plane][y * strides[plane] + x] = static_cast<std::uint8_t>(128 + plane * (x - frame) % 32);
}

// AV1 with libaom in real-time mode; each frame a temporal unit of OBUs with size fields.
class Av1Source : public VideoSource {
 public:
  Av1Source(int width, int height, int fps) : width_(width), height_(height) {
    aom_codec_enc_cfg_t cfg;
    aom_codec_enc_config_default(aom_codec_av1_cx(), &cfg, AOM_USAGE_REALTIME);
    cfg.g_w = static_cast<unsigned>(width);
    cfg.g_h = static_cast<unsigned>(height);
    // One tick is one frame, so the pts passed to the encoder is simply the frame counter.
    cfg.g_timebase = {1, fps};
    cfg.rc_target_bitrate = 1000;
    cfg.g_threads = 2;
    // Without lookahead the encoder hands back each picture in the call that took it. With a lag,
    // next() would return empty output at first and later frames would come out delayed.
    cfg.g_lag_in_frames = 0;
    // At 30 frames per second, 300 frames allow ten seconds between key frames, so a receiver that
    // needs one sooner depends on request_key_frame().
    cfg.kf_max_dist = 300;
    aom_codec_enc_init(&codec_, aom_codec_av1_cx(), &cfg, 0);
    aom_codec_control(&codec_, AOME_SET_CPUUSED, 10);
    aom_img_alloc(&img_, AOM_IMG_FMT_I420, static_cast<unsigned>(width), static_cast<unsigned>(height), 16);
  }
  ~Av1Source() override {
    aom_img_free(&img_);
    aom_codec_destroy(&codec_);
  }
  void request_key_frame() override { key_ = true; }
  std::pair<Bytes, bool> next() override {
    draw(img_.planes, img_.stride, width_, height_, frame_);
    // The force flag applies to this one picture only, which is why key_ is reset straight after
    // it.
    aom_codec_encode(&codec_, &img_, frame_++, 1, key_ ? AOM_EFLAG_FORCE_KF : 0);
    key_ = false;
    Bytes out;
    bool key = false;
    aom_codec_iter_t iter = nullptr;
    // One encode call can yield several packets. The frame packets are joined into one buffer, and
    // the result counts as a key frame if any of them carries the flag.
    while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&codec_, &iter)) {
      if (pkt->kind != AOM_CODEC_CX_FRAME_PKT) continue;
      const auto* b = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
      out.insert(out.end(), b, b + pkt->data.frame.sz);
      key = key || (pkt->data.frame.flags & AOM_FRAME_IS_KEY);
    }
    return {out, key};
  }

 private:
  int width_, height_;
  int frame_ = 0;
  bool key_ = false;
  aom_codec_ctx_t codec_{};
  aom_image_t img_{};
};

// Opus, 20 ms stereo frames of a tone.
class AudioSource {
 public:
  AudioSource() {
    int error = 0;
    enc_ = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
  }
  ~AudioSource() { opus_encoder_destroy(enc_); }
  Bytes next() {
    // 960 samples per channel at 48 kHz make 20 ms, and the array holds both channels interleaved.
    std::int16_t pcm[960 * 2];
    for (int i = 0; i < 960; ++i) {
      // t_ counts samples across calls, so the 440 Hz tone continues in phase from one packet to
      // the next instead of clicking at each boundary.
      const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265 * 440 * (t_ + i) / 48000.0));
      pcm[2 * i] = pcm[2 * i + 1] = v;
    }
    t_ += 960;
    std::uint8_t out[1500];
    const int n = opus_encode(enc_, pcm, 960, out, sizeof out);
    // Opus reports errors as negative numbers. They become an empty packet, which the main loop
    // does not send.
    return n > 0 ? Bytes(out, out + n) : Bytes{};
  }

 private:
  OpusEncoder* enc_ = nullptr;
  long t_ = 0;
};

// A synthetic screen encoded with libx264 (constrained baseline, Annex-B).
class H264Source : public VideoSource {
 public:
  H264Source(int width, int height, int fps) : width_(width), height_(height) {
    x264_param_t p;
    // The zerolatency tune turns off lookahead and B-frames, so each call to next() returns the
    // picture it was given.
    x264_param_default_preset(&p, "ultrafast", "zerolatency");
    p.i_width = width;
    p.i_height = height;
    p.i_fps_num = static_cast<std::uint32_t>(fps);
    p.i_fps_den = 1;
    p.i_csp = X264_CSP_I420;
    p.b_annexb = 1;
    // SPS and PPS are repeated with each key frame, so a receiver that starts at a later key frame
    // can still set up its decoder.
    p.b_repeat_headers = 1;
    p.i_keyint_max = 300;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = 1500;
    p.i_threads = 1;
    p.i_log_level = X264_LOG_ERROR;
    // The profile is applied last, because it restricts whatever the preset and the lines above
    // have chosen.
    x264_param_apply_profile(&p, "baseline");
    enc_ = x264_encoder_open(&p);
    x264_picture_alloc(&pic_, X264_CSP_I420, width, height);
  }
  ~H264Source() override {
    x264_picture_clean(&pic_);
    x264_encoder_close(enc_);
  }
  void request_key_frame() override { key_ = true; }
  std::pair<Bytes, bool> next() override {
    draw(pic_.img.plane, pic_.img.i_stride, width_, height_, frame_);
    pic_.i_pts = frame_++;
    // A plain I-frame would not be enough for a receiver that joins late. An IDR frame also
    // forbids later frames from referring to anything before it.
    pic_.i_type = key_ ? X264_TYPE_IDR : X264_TYPE_AUTO;
    key_ = false;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(enc_, &nals, &count, &pic_, &out);
    // Zero means no output and a negative value an error. Both give an empty frame, which the main
    // loop skips.
    if (size <= 0) return {};
    // x264 lays the payloads of all NAL units of a frame out back to back, so one copy of size
    // bytes from the first payload takes the whole access unit. The copy is needed because the
    // encoder reuses that memory.
    return {Bytes(nals[0].p_payload, nals[0].p_payload + size), out.b_keyframe != 0};
  }

 private:
  int width_, height_;
  int frame_ = 0;
  bool key_ = false;
  x264_t* enc_ = nullptr;
  x264_picture_t pic_{};
};

// Returns the payload type of the first codec with this name in the list's order, or nothing when
// the codec was not negotiated, in which case the caller sends no media.
std::optional<std::uint8_t> first_of(const MediaDescription& m, std::string_view name) {
  for (const auto& c : m.codecs)
    if (c.is(name)) return c.payload_type;
  return std::nullopt;
}

// The H.264 payload type to send with: packetization mode 1, constrained baseline first.
std::optional<std::uint8_t> pick_h264(const MediaDescription& m) {
  std::optional<std::uint8_t> best;
  int best_score = 0;
  for (const auto& c : m.codecs) {
    if (!c.is("H264")) continue;
    auto mode = c.fmtp.find("packetization-mode");
    // An entry without the parameter is passed over too, since H.264 over RTP then defaults to
    // mode 0.
    if (mode == c.fmtp.end() || mode->second != "1") continue;
    auto pl = c.fmtp.find("profile-level-id");
    int score = 1;
    if (pl != c.fmtp.end() && pl->second.size() == 6 && pl->second.substr(0, 2) == "42") {
      // The middle two hex digits of profile-level-id are the constraint flags, and 0x40 marks
      // constrained baseline. "42e01f" has 0xE0 and scores 3, "42001f" has 0x00 and scores 2, and
      // another profile such as "640032" keeps 1.
      const int iop = std::stoi(pl->second.substr(2, 2), nullptr, 16);
      score = (iop & 0x40) ? 3 : 2;
    }
    // The strict comparison lets the earliest entry win among equal scores, so the order of the
    // list decides ties.
    if (score > best_score) {
      best_score = score;
      best = c.payload_type;
    }
  }
  return best;
}

}  // namespace

// Sets up socket and session, prints the first offer, then runs one single-threaded loop: drain
// the session's output, produce media or bulk data that is due, sleep until the next deadline, and
// take in datagrams and commands. Anything that gives the session new output must lead back to the
// drain before the loop sleeps, otherwise that output waits for an unrelated wake-up. Returns 1
// when the setup fails.
int main(int argc, char** argv) {
  std::string bind_ip = argc > 1 ? argv[1] : "127.0.0.1";
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, bind_ip.c_str(), &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    emit({{"type", "error"}, {"text", std::string("bind: ") + std::strerror(errno)}});
    return 1;
  }
  // The socket was bound to port 0, so the kernel picked the port. It has to be read back before
  // the host candidate can name it.
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const SocketAddr local = *SocketAddr::parse_ip(bind_ip, ntohs(sa.sin_port));

  auto created = Session::create(SessionConfig{}, Clock::now());
  if (!created) {
    emit({{"type", "error"}, {"text", created.error().text}});
    return 1;
  }
  auto session = std::move(created).value();
  session->add_local_candidate(*Candidate::host(local));
  // Later code sends video on mid "0" by default and audio on mid "1", so the order of these two
  // calls matters.
  session->add_media(MediaKind::Video, "screen", "screen");
  session->add_media(MediaKind::Audio, "sound", "sound");
  // The channel set of the product, in its order.
  struct ChannelSpec {
    const char* label;
    bool ordered;
    std::optional<std::uint32_t> rexmit;
  };
  // Zero retransmissions without ordering means a lost message is gone and never holds up newer
  // ones. An empty limit leaves the channel fully reliable.
  const ChannelSpec specs[] = {{"pointer", false, 0u}, {"input", true, {}},    {"control", true, {}},  {"clipboard", true, {}},
                        {"files", true, {}},    {"previews", false, 0u}, {"cursor", true, {}}};
  for (const auto& s : specs) {
    ChannelConfig c;
    c.label = s.label;
    c.ordered = s.ordered;
    c.max_retransmits = s.rexmit;
    (void)session->add_channel(c);
  }
  // Media and channels are added before this call so that the first offer already covers them.
  auto offer = session->create_offer();
  if (!offer) {
    emit({{"type", "error"}, {"text", "no offer"}});
    return 1;
  }
  emit({{"type", "offer"}, {"sdp", offer->sdp}, {"local_fp", hex_fp(session->local_fingerprint())}});
  // Kept because accept_answer() needs the offer that the answer belongs to. A later offer
  // replaces it, and with none pending an answer is ignored.
  std::optional<Offer> pending = offer;
  bool readd_candidates = false;

  std::unique_ptr<VideoSource> video;
  bool video_av1 = false;
  std::vector<std::string> video_mids{"0"};
  std::unique_ptr<AudioSource> audio;
  Instant next_audio{};
  std::uint64_t audio_index = 0;
  Instant next_frame{};
  std::uint64_t frame_index = 0;
  int drop_percent = 0;
  bool drop_rtx = false;
  // A policer on outgoing RTP: a token bucket of 50 ms at the cap; what does not fit is lost.
  double cap_bps = 0, cap_tokens = 0;
  // Tokens are refilled by the time passed since this moment, so it moves forward with each RTP
  // packet the cap examines.
  Instant cap_time = Clock::now();
  // A fixed seed makes the simulated loss repeatable: the same sequence of packets loses the same
  // ones.
  std::uint32_t drop_state = 12345;
  // Bulk transfer for the throughput benchmark: messages left to send on a channel.
  std::string bulk_label;
  std::size_t bulk_size = 0, bulk_left = 0;
  bool bulk_ready = true;
  constexpr std::size_t kBulkHigh = 1024 * 1024, kBulkLow = 512 * 1024;
  // Both maps are filled by ChannelOpened, so commands that name a label should wait for the
  // "open" line of that channel.
  std::map<std::string, std::uint16_t> by_label;
  std::map<std::uint16_t, std::string> labels;
  // Socket counters for the benchmark: datagrams out, sends refused (by errno), datagrams in.
  std::uint64_t udp_sent = 0, udp_received = 0;
  std::map<int, std::uint64_t> udp_send_errors;
  std::string stdin_buf;
  bool running = true;
  while (running) {
    // Drain the session.
    Instant next{};
    // Polls until the session reports a Timeout, which means it has nothing more to hand out and
    // tells when it next wants to run. A continue in here discards the datagram at hand, which is
    // how loss is simulated.
    for (;;) {
      auto out = session->poll_output();
      if (auto* d = std::get_if<Datagram>(&out)) {
        // STUN, DTLS and RTP share the socket and are told apart by the first byte, with 128 to
        // 191 being RTP or RTCP. A second byte of 192 to 223 means RTCP. Only RTP is subject to
        // loss and cap, so the handshake, data channels and feedback get through.
        const bool rtp = d->bytes.size() > 1 && d->bytes[0] >= 128 && d->bytes[0] <= 191 &&
                         !(d->bytes[1] >= 192 && d->bytes[1] <= 223);
        if (rtp && drop_rtx) {
          const auto* media = session->negotiated_media(video_mids[0]);
          // The mask removes the marker bit, leaving the payload type to look up among the
          // retransmission types.
          if (media && media->rtx.count(d->bytes[1] & 0x7F)) continue;
        }
        if (rtp && cap_bps > 0) {
          const Instant t = Clock::now();
          // Tokens are bytes. A cap of 1000 kbit/s refills 125000 bytes per second and the bucket
          // holds at most 6250, so an idle spell cannot save up a larger burst. A packet bigger
          // than the bucket never passes.
          cap_tokens = std::min(cap_bps / 8 * 0.05, cap_tokens + cap_bps / 8 * std::chrono::duration<double>(t - cap_time).count());
          cap_time = t;
          if (cap_tokens < static_cast<double>(d->bytes.size())) continue;
          cap_tokens -= static_cast<double>(d->bytes.size());
        }
        if (rtp && drop_percent > 0) {
          // A linear congruential generator, of which the better mixed upper bits are used. From
          // the starting seed the first draw is 54236, so 36 after the remainder, and that packet
          // is lost when the percentage is 37 or more.
          drop_state = drop_state * 1103515245u + 12345u;
          if ((drop_state >> 16) % 100 < static_cast<std::uint32_t>(drop_percent)) continue;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(d->destination.port);
        std::memcpy(&to.sin_addr, d->destination.ip.data(), 4);
        // A refused send is counted by errno and the datagram is not tried again. To the session
        // it looks like loss on the network.
        if (sendto(fd, d->bytes.data(), d->bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
          ++udp_send_errors[errno];
        else
          ++udp_sent;
      } else if (auto* t = std::get_if<Timeout>(&out)) {
        next = t->at;
        break;
      } else if (auto* e = std::get_if<Error>(&out)) {
        emit({{"type", "error"}, {"text", e->text}});
      } else if (auto* ev = std::get_if<Event>(&out)) {
        std::visit(
            [&](auto&& x) {
              using T = std::decay_t<decltype(x)>;
              if constexpr (std::is_same_v<T, Connected>) {
                emit({{"type", "connected"},
                      {"local_fp", hex_fp(session->local_fingerprint())},
                      {"remote_fp", session->remote_fingerprint() ? hex_fp(*session->remote_fingerprint()) : ""}});
              } else if constexpr (std::is_same_v<T, IceStateChanged>) {
                emit({{"type", "ice"}, {"state", static_cast<int>(x.state)}});
              } else if constexpr (std::is_same_v<T, ChannelOpened>) {
                by_label[x.config.label] = x.id;
                labels[x.id] = x.config.label;
                emit({{"type", "open"}, {"id", x.id}, {"label", x.config.label}});
              } else if constexpr (std::is_same_v<T, ChannelMessage>) {
                emit({{"type", "message"},
                      {"label", labels[x.id]},
                      {"binary", x.binary},
                      {"size", x.bytes.size()},
                      {"intact", matches_pattern(x.bytes)}});
              } else if constexpr (std::is_same_v<T, ChannelBufferedAmountLow>) {
                // Only the event of the channel under bulk load reopens the gate. Other channels'
                // events must not restart the writing.
                if (labels[x.id] == bulk_label) bulk_ready = true;
              } else if constexpr (std::is_same_v<T, ChannelClosed>) {
                emit({{"type", "closed"}, {"label", labels[x.id]}});
              } else if constexpr (std::is_same_v<T, BandwidthEstimate>) {
                emit({{"type", "bwe"}, {"bitrate", x.bitrate}});
              } else if constexpr (std::is_same_v<T, MediaEgressStats>) {
                // A loss of -1 tells the script that no value is known yet, as opposed to a
                // measured loss of 0.
                emit({{"type", "egress"}, {"mid", x.mid}, {"bytes", x.bytes_sent}, {"resent", x.bytes_resent},
                      {"loss", x.loss_fraction.value_or(-1.0)}});
              } else if constexpr (std::is_same_v<T, KeyFrameRequested>) {
                emit({{"type", "keyframe-request"}, {"mid", x.mid}});
                // One encoder feeds all video mids, so a request on any of them produces a key
                // frame for all.
                if (video) video->request_key_frame();
              }
            },
            *ev);
      }
    }
    if (video && Clock::now() >= next_frame) {
      // The deadline moves by a fixed step and not from the current time, so a late pass is caught
      // up by frames sent back to back and the average rate holds.
      next_frame += std::chrono::milliseconds(33);
      auto [frame, key] = video->next();
      for (const auto& mid : video_mids) {
        const auto* media = session->negotiated_media(mid);
        if (!media) continue;
        const auto pt = video_av1 ? first_of(*media, "AV1") : pick_h264(*media);
        if (!frame.empty() && pt) {
          // The same encoded frame goes to each listed mid. A step of 3000 at 90000 Hz is 33.3 ms
          // of media time.
          auto r = session->write_media(mid, *pt, Clock::now(), frame_index * 3000, 90000, frame);
          if (!r) emit({{"type", "error"}, {"text", "write: " + r.error().text}});
        }
      }
      (void)key;
      // Counts even when nothing was sent, and is not reset by a new "video" command, so
      // timestamps keep rising when the encoder is replaced.
      ++frame_index;
      // Goes back to drain the packets just written before the loop can sleep.
      continue;
    }
    if (audio && Clock::now() >= next_audio) {
      next_audio += std::chrono::milliseconds(20);
      const auto packet = audio->next();
      const auto* media = session->negotiated_media("1");
      const auto pt = media ? first_of(*media, "opus") : std::nullopt;
      if (!packet.empty() && pt) {
        // Each packet advances the timestamp by its 960 samples, which matches the 20 ms step of
        // next_audio.
        auto r = session->write_media("1", *pt, Clock::now(), audio_index * 960, 48000, packet);
        if (!r) emit({{"type", "error"}, {"text", "write audio: " + r.error().text}});
      }
      ++audio_index;
      continue;
    }
    // The session knows nothing of the media clocks, so the sleep is shortened here to the next
    // audio packet and below to the next video frame.
    if (audio && next_audio < next) next = next_audio;
    if (bulk_left > 0 && bulk_ready) {
      // As a browser application would: fill the channel up to 1 MiB, then wait for its
      // buffered-amount-low event (512 KiB) before writing more.
      const auto id = by_label[bulk_label];
      bool sent = false;
      while (bulk_left > 0 && session->channel_buffered_amount(id) < kBulkHigh) {
        auto r = session->channel_send(id, true, Bytes(bulk_size, 0x5A));
        // A refused write ends the round without using up a message, so it is tried again on a
        // later pass.
        if (!r || *r != ChannelWrite::Written) break;
        --bulk_left;
        sent = true;
      }
      // After a fill above 512 KiB the gate closes until the low event arrives. If the buffer is
      // already at or below that mark, no event may follow, so the gate must stay open.
      bulk_ready = session->channel_buffered_amount(id) <= kBulkLow;
      if (sent) continue;
    }
    if (video && next_frame < next) next = next_frame;
    auto wait = std::chrono::duration_cast<std::chrono::microseconds>(next - Clock::now()).count();
    // A deadline already past gives 0, which only polls. The upper limit wakes the loop at least
    // once a second.
    wait = std::clamp<long long>(wait, 0, 1'000'000);
    pollfd fds[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
    // ppoll takes nanoseconds, so waits below a millisecond survive: 1500 microseconds become 0 s
    // and 1500000 ns.
    const timespec timeout{static_cast<time_t>(wait / 1'000'000), static_cast<long>(wait % 1'000'000) * 1000};
    ppoll(fds, 2, &timeout, nullptr);
    const Instant now = Clock::now();
    if (fds[0].revents & POLLIN) {
      // Everything the socket holds, then one round of the session's timers.
      for (int i = 0; i < 256; ++i) {
        std::uint8_t buf[65536];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        // MSG_DONTWAIT makes the read return once the queue is empty. The limit of 256 datagrams
        // keeps a steady flood from starving commands and timers.
        const ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) break;
        ++udp_received;
        Datagram d;
        std::memcpy(d.source.ip.data(), &from.sin_addr, 4);
        d.source.port = ntohs(from.sin_port);
        d.destination = local;
        d.bytes.assign(buf, buf + n);
        if (session->accepts(d)) session->handle_receive(now, d);
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[65536];
      const ssize_t n = read(0, buf, sizeof buf);
      // End of input stops the loop like "quit", but without the disconnect() call.
      if (n <= 0) break;
      stdin_buf.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      // A read may end in the middle of a line or hold several. Complete lines are handled in
      // order, and the rest stays in stdin_buf for the next read.
      while ((nl = stdin_buf.find('\n')) != std::string::npos) {
        const auto line = stdin_buf.substr(0, nl);
        stdin_buf.erase(0, nl + 1);
        // With exceptions turned off, malformed JSON yields a discarded value and the line is
        // skipped.
        const auto cmd = json::parse(line, nullptr, false);
        if (cmd.is_discarded()) continue;
        const std::string type = cmd.value("type", "");
        if (type == "answer" && pending) {
          auto parsed = parse_sdp(cmd.value("sdp", ""));
          if (!parsed) {
            emit({{"type", "error"}, {"text", "bad answer: " + parsed.error().text}});
            continue;
          }
          auto r = session->accept_answer(*pending, *parsed);
          // The offer is used up even if the answer was refused. Only an answer that fails to
          // parse, handled above, leaves it pending for another attempt.
          pending.reset();
          if (!r) emit({{"type", "error"}, {"text", "answer refused: " + r.error().text}});
          if (r && readd_candidates) {
            // The restart dropped our candidates: announce them again.
            readd_candidates = false;
            if (auto c = session->add_local_candidate(*Candidate::host(local)))
              emit({{"type", "local-candidate"}, {"candidate", c->to_sdp()}});
          }
        } else if (type == "candidate") {
          auto c = parse_candidate(cmd.value("candidate", ""));
          if (c) session->add_remote_candidate(*c);
        } else if (type == "send") {
          const std::size_t size = cmd.value("size", 0);
          Bytes b(size);
          const bool binary = cmd.value("binary", true);
          // Text messages use only the letters a to z, because a text channel message must be
          // valid UTF-8, which the binary pattern would not be.
          for (std::size_t i = 0; i < size; ++i) b[i] = binary ? pattern(i, size) : static_cast<std::uint8_t>('a' + i % 26);
          auto r = session->channel_send(by_label[cmd.value("label", "")], binary, b);
          if (!r) emit({{"type", "error"}, {"text", "send: " + r.error().text}});
        } else if (type == "close") {
          session->close_channel(by_label[cmd.value("label", "")]);
        } else if (type == "video") {
          video_av1 = cmd.value("codec", "h264") == "av1";
          if (video_av1) video = std::make_unique<Av1Source>(cmd.value("width", 640), cmd.value("height", 360), 30);
          else video = std::make_unique<H264Source>(cmd.value("width", 640), cmd.value("height", 360), 30);
          next_frame = Clock::now();
        } else if (type == "video-mids") {
          video_mids = cmd.value("mids", std::vector<std::string>{"0"});
          // Mids that were just added have received nothing to predict from, so the next frame
          // must be a key frame.
          if (video) video->request_key_frame();
        } else if (type == "audio") {
          audio = std::make_unique<AudioSource>();
          next_audio = Clock::now();
        } else if (type == "add-window") {
          // The new mid is sent along with the offer so that the script can name it in a later
          // "video-mids" command.
          const auto mid = session->add_media(MediaKind::Video, "window-0", "window-0");
          auto o = session->create_offer();
          if (o) {
            pending = o;
            emit({{"type", "offer"}, {"sdp", o->sdp}, {"mid", mid}});
          }
        } else if (type == "restart") {
          readd_candidates = cmd.value("discard", false);
          session->restart_ice(readd_candidates);
          auto o = session->create_offer();
          if (o) {
            pending = o;
            emit({{"type", "offer"}, {"sdp", o->sdp}});
          }
        } else if (type == "bulk") {
          bulk_label = cmd.value("label", "files");
          bulk_size = cmd.value("size", 65536);
          bulk_left = cmd.value("count", 0);
          bulk_ready = true;
          // The threshold must match kBulkLow. The event it triggers is what opens the gate again
          // after a fill.
          session->set_channel_buffered_amount_low_threshold(by_label[bulk_label], kBulkLow);
        } else if (type == "cap") {
          cap_bps = cmd.value("kbps", 0) * 1000.0;
          // The bucket starts empty, so the cap bites from the first packet. A rate of 0 switches
          // the policer off.
          cap_tokens = 0;
          cap_time = Clock::now();
        } else if (type == "drop") {
          drop_percent = cmd.value("percent", 0);
          drop_rtx = cmd.value("rtx", false);
        } else if (type == "stats") {
          const auto st = session->media_stats(cmd.value("mid", "0"));
          if (st)
            emit({{"type", "stats"}, {"packets", st->packets_sent}, {"bytes", st->bytes_sent},
                  {"resent", st->bytes_resent}, {"loss", st->loss_fraction.value_or(-1.0)}});
        } else if (type == "transport-stats") {
          // usrsctp counts for the whole process, which has this one association.
          sctpstat st{};
          usrsctp_get_stat(&st);
          json errors = json::object();
          for (const auto& [code, count] : udp_send_errors) errors[std::strerror(code)] = count;
          emit({{"type", "transport-stats"},
                {"udp_sent", udp_sent},
                {"udp_received", udp_received},
                {"udp_send_errors", errors},
                {"sctp_packets_in", st.sctps_recvpackets},
                {"data_chunks_out", st.sctps_senddata},
                {"data_retransmitted", st.sctps_sendretransdata},
                {"fast_retransmits", st.sctps_sendfastretrans},
                {"t3_timeouts", st.sctps_timodata},
                {"sacks_in", st.sctps_recvsacks},
                {"sacks_out", st.sctps_sendsacks},
                {"window_probes", st.sctps_windowprobed},
                {"max_burst_held", st.sctps_maxburstqueued},
                {"nagle_held", st.sctps_naglequeued},
                {"ran_dry", st.sctps_primary_randry},
                {"output_errors", st.sctps_senderrors}});
        } else if (type == "quit") {
          // The loop still finishes the lines already read and one handle_timeout() before it
          // ends. What the session then has to say goes out in the drain below.
          session->disconnect();
          running = false;
        }
      }
    }
    // Runs after each wait, whatever ended it, so timers advance even while datagrams keep
    // arriving.
    session->handle_timeout(Clock::now());
  }
  // Last datagrams (close_notify).
  for (;;) {
    auto out = session->poll_output();
    auto* d = std::get_if<Datagram>(&out);
    // Stops at the first output that is not a datagram. Simulated loss and the cap do not apply
    // here.
    if (!d) break;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(d->destination.port);
    std::memcpy(&to.sin_addr, d->destination.ip.data(), 4);
    sendto(fd, d->bytes.data(), d->bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  close(fd);
  return 0;
}
