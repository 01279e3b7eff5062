// The shared computer's side of the transport's browser tests: a running transport on a real UDP
// socket, driven over stdin/stdout with JSON lines by tests/e2e/transport. It plays the session
// engine: it sends the commands, prints every event and inbox item, encodes a synthetic screen and
// window with x264 and a tone with Opus, and follows key-frame requests and target bitrates.
#include <opus/opus.h>

#include <atomic>
#include <cmath>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "vq-encode/encoders.hpp"
#include "json_lines.hpp"
#include "vq-transport/transport.hpp"

using namespace vq::transport;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

using testing::print;

// Turns 64 hex digits into 32 bytes, two digits a byte, so "1f" becomes 0x1F. A value that is no
// string or has another length gives nullopt, and the peer is then added without a commitment.
std::optional<Commitment> commitment_from_hex(const json& j) {
  if (!j.is_string() || j.get<std::string>().size() != 64) return std::nullopt;
  auto s = j.get<std::string>();
  Commitment c{};
  for (int i = 0; i < 32; ++i) c[i] = static_cast<std::uint8_t>(std::stoi(s.substr(2 * i, 2), nullptr, 16));
  return c;
}

// One stream of synthetic pictures: a moving pattern, encoded by x264 at the target bitrate.
class Picture {
 public:
  // The seed shifts the brightness by 40 a step, which tells the screen (0) from the window (1).
  Picture(std::uint32_t width, std::uint32_t height, int seed) : width_(width), height_(height), seed_(seed) {
    vq::media::EncoderSettings s;
    s.width = width;
    s.height = height;
    s.fps = 30;
    s.bitrate = 1'500'000;
    encoder_ = std::move(vq::media::open_h264_encoder(s, vq::media::H264Tier::RateControlled, vq::media::system_clock())).value();
  }
  // Draws and encodes one picture and returns the units the encoder has ready, possibly none. A
  // bitrate of 0 means no wish and keeps the current setting.
  std::vector<vq::media::AccessUnit> next(bool key, std::uint32_t bitrate) {
    // Only a change reaches the encoder. bitrate_ starts at 0, so the first real target is passed
    // on even if it equals the rate set at opening.
    if (bitrate && bitrate != bitrate_) {
      bitrate_ = bitrate;
      (void)encoder_->set_bitrate(bitrate);
    }
    auto frame = std::make_shared<vq::media::CpuFrame>();
    frame->width = width_;
    frame->height = height_;
    // A full luma plane plus chroma at a quarter of the resolution for two components: 640 x 360
    // gives 230,400 + 115,200 = 345,600 bytes.
    frame->pixels.resize(std::size_t(width_) * height_ * 3 / 2);
    // Each picture is 5 brighter than the last, wrapping at 256, so the diagonal ramp appears to
    // move. The XOR term adds fine texture that gives the encoder something to code.
    for (std::uint32_t y = 0; y < height_; ++y)
      for (std::uint32_t x = 0; x < width_; ++x)
        frame->pixels[y * width_ + x] = static_cast<std::uint8_t>((x * 3 + y + n_ * 5 + seed_ * 40 + ((x ^ y) & 7)) & 0xFF);
    // Chroma stays between 128 and 143, close to neutral grey.
    for (std::size_t i = std::size_t(width_) * height_; i < frame->pixels.size(); ++i)
      frame->pixels[i] = static_cast<std::uint8_t>(128 + ((i + n_) % 16));
    ++n_;
    vq::media::CapturedFrame f{frame, std::chrono::steady_clock::now(), width_, height_};
    (void)encoder_->encode_frame(f, key);
    std::vector<vq::media::AccessUnit> out;
    // Drains the encoder until it has nothing more; an error ends the loop in the same way.
    while (true) {
      auto unit = encoder_->poll_output();
      if (!unit.ok() || !unit.value()) break;
      out.push_back(std::move(*unit.value()));
    }
    return out;
  }

 private:
  std::uint32_t width_, height_;
  int seed_;
  int n_ = 0;
  std::uint32_t bitrate_ = 0;
  std::unique_ptr<vq::media::VideoEncoder> encoder_;
};

// Shared by the main thread, the three media loops and the event thread. The atomics are used
// without a lock; the mutex guards peers, window_targets and window_id. commands is set before the
// threads start and released after the media loops have ended.
struct State {
  Sender<DriverInput> commands;
  std::atomic<bool> quit{false};
  std::atomic<bool> screen_on{false}, audio_on{false}, window_on{false};
  // Both start true so that the first picture of either stream is a key frame.
  std::atomic<bool> screen_key{true}, window_key{true};
  // Last target bitrate reported by the transport; 0 until one arrives.
  std::atomic<std::uint32_t> target{0};
  std::mutex mutex;
  std::vector<std::string> peers;
  // Pairs of peer and window slot.
  std::vector<std::pair<std::string, std::uint64_t>> window_targets;
  std::uint32_t window_id = 0;

  void send(TransportCommand c) { commands.send(DriverInput{std::move(c)}); }
};

void screen_loop(State& s) {
  // Created when the screen is first switched on and kept while it is off, so the encoder and the
  // pattern resume where they stopped.
  std::optional<Picture> picture;
  while (!s.quit) {
    if (!s.screen_on) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    if (!picture) picture.emplace(640, 360, 0);
    // exchange takes the request and clears it in one step, so a request that arrives while this
    // picture is being encoded stays set for the next one.
    for (auto& unit : picture->next(s.screen_key.exchange(false), s.target)) {
      auto frame = std::make_shared<EncodedFrame>();
      frame->data = std::move(unit.data);
      frame->captured = unit.captured_at;
      frame->key_frame = unit.key;
      // Held over reading the list and sending, so the main thread cannot change peers in between.
      std::lock_guard lock(s.mutex);
      s.send(command::SendScreenFrame{s.peers, frame});
    }
    std::this_thread::sleep_for(33ms);
  }
}

void window_loop(State& s) {
  std::optional<Picture> picture;
  while (!s.quit) {
    if (!s.window_on) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    if (!picture) picture.emplace(320, 240, 1);
    // The window does not follow the target: 0 leaves its encoder at the opening rate of 1.5
    // Mbit/s.
    for (auto& unit : picture->next(s.window_key.exchange(false), 0)) {
      auto frame = std::make_shared<EncodedFrame>();
      frame->data = std::move(unit.data);
      frame->captured = unit.captured_at;
      frame->key_frame = unit.key;
      // Targets and window id are read under the lock that the main thread holds to replace them,
      // so a frame cannot pair a new slot with an old id.
      std::lock_guard lock(s.mutex);
      s.send(command::SendWindowFrame{s.window_targets, frame, s.window_id});
    }
    std::this_thread::sleep_for(66ms);
  }
}

// Sends a 440 Hz stereo tone in 20 ms Opus frames of 960 samples per channel at 48 kHz, to the
// same peers as the screen.
void audio_loop(State& s) {
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
  std::uint64_t offset = 0;
  Instant run_start = std::chrono::steady_clock::now();
  auto next = std::chrono::steady_clock::now();
  while (!s.quit) {
    if (!s.audio_on) {
      std::this_thread::sleep_for(10ms);
      // While audio is off the run keeps being reset, so switching it on starts a new run at
      // offset 0 with a start time about 10 ms old at most.
      run_start = std::chrono::steady_clock::now();
      offset = 0;
      next = run_start;
      continue;
    }
    std::int16_t pcm[960 * 2];
    for (int i = 0; i < 960; ++i) {
      // The phase comes from the running offset, so the sine continues across frame borders
      // without a click.
      auto v = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265 * 440 * double(offset + i) / 48000.0));
      pcm[2 * i] = pcm[2 * i + 1] = v;
    }
    std::uint8_t out[1500];
    int n = opus_encode(enc, pcm, 960, out, sizeof out);
    if (n > 0) {
      auto frame = std::make_shared<EncodedFrame>();
      frame->data.assign(out, out + n);
      // Frames of one run share its start time and differ in the offset: 48,000 samples stand for
      // one second after run_start.
      frame->captured = run_start;
      frame->sample_offset = offset;
      std::lock_guard lock(s.mutex);
      s.send(command::SendAudio{s.peers, frame});
    }
    // Advances even when encoding failed, so a lost frame leaves a gap and later frames keep their
    // true position.
    offset += 960;
    // The deadline is counted from the previous deadline, not from now, so encoding time does not
    // add up to drift; after a delay the loop catches up.
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
  opus_encoder_destroy(enc);
}

// Maps an event to the JSON object printed for the test. The type is picked at compile time, and
// an event without a branch gives JSON null.
json event_json(const TransportEvent& e) {
  return std::visit(
      [](const auto& x) -> json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, event::LocalOffer>) return {{"type", "offer"}, {"peer", x.peer}, {"sdp", x.sdp}};
        if constexpr (std::is_same_v<T, event::LocalCandidate>)
          return {{"type", "local-candidate"}, {"peer", x.peer}, {"candidate", x.candidate}};
        if constexpr (std::is_same_v<T, event::PeerConnected>) return {{"type", "connected"}, {"peer", x.peer}, {"av1", x.av1}};
        if constexpr (std::is_same_v<T, event::WindowMids>) {
          json mids = json::array();
          for (const auto& [slot, mid] : x.mids) mids.push_back({{"slot", slot}, {"mid", mid}});
          return {{"type", "window-mids"}, {"peer", x.peer}, {"mids", mids}};
        }
        if constexpr (std::is_same_v<T, event::WindowKeyFrameRequest>)
          return {{"type", "window-key-frame-request"}, {"peer", x.peer}, {"slot", x.slot}};
        // A missing code is printed as null, so the test can tell it from an event that never
        // came.
        if constexpr (std::is_same_v<T, event::CheckCode>)
          return {{"type", "check-code"}, {"peer", x.peer}, {"code", x.code ? json(*x.code) : json(nullptr)}};
        if constexpr (std::is_same_v<T, event::PeerDisconnected>) return {{"type", "disconnected"}, {"peer", x.peer}};
        if constexpr (std::is_same_v<T, event::PeerClosed>) return {{"type", "closed"}, {"peer", x.peer}, {"reason", x.reason}};
        if constexpr (std::is_same_v<T, event::KeyFrameRequest>) return {{"type", "key-frame-request"}};
        if constexpr (std::is_same_v<T, event::TargetBitrate>) return {{"type", "target-bitrate"}, {"bitrate", x.bitrate}};
        return {};
      },
      e);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: vq-transport-e2e-peer <local IPv4 address> [relay JSON: {url, username, credential, caFile}]\n";
    return 2;
  }
  auto [input_tx, input_rx] = unbounded_channel<InputInbox>();
  auto [clip_tx, clip_rx] = unbounded_channel<ClipboardInbox>();
  auto [file_tx, file_rx] = unbounded_channel<FileInbox>();
  TransportConfig config;
  config.local_addresses = std::vector<IpAddress>{*IpAddress::parse(argv[1])};
  config.input_inbox = input_tx;
  config.clipboard_inbox = clip_tx;
  config.file_inbox = file_tx;
  if (argc >= 3) {
    // Relays only, through the one TURN server named.
    const json relay = json::parse(argv[2]);
    // The three fields are required: at() throws if one is absent. Only caFile is optional.
    config.ice_servers = {IceServer{{relay.at("url").get<std::string>()}, relay.at("username").get<std::string>(),
                                    relay.at("credential").get<std::string>()}};
    config.relay_only = true;
    if (relay.contains("caFile")) config.turn_extra_ca_file = relay.at("caFile").get<std::string>();
  }
  // The config holds its own copies of the senders. Dropping these lets the inbox loops end once
  // the transport releases its copies; otherwise the joins at the bottom would wait for ever.
  input_tx.reset();
  clip_tx.reset();
  file_tx.reset();
  auto started = start_transport(std::move(config));
  if (!started.ok()) {
    std::cerr << "start: " << started.error().message() << "\n";
    return 1;
  }
  State s;
  s.commands = started->handle.commands;
  auto stats = started->handle.stats;

  // Follows the transport's wishes as well as printing them. The flags are set before the line is
  // printed, so a test that reads the request knows it has been noted.
  std::thread events([&, rx = std::move(started->events)]() mutable {
    while (auto e = rx.recv()) {
      if (std::holds_alternative<event::KeyFrameRequest>(*e)) s.screen_key = true;
      if (std::holds_alternative<event::WindowKeyFrameRequest>(*e)) s.window_key = true;
      if (auto* t = std::get_if<event::TargetBitrate>(&*e)) s.target = t->bitrate;
      print(event_json(*e));
    }
  });
  std::thread inputs([rx = std::move(input_rx)]() mutable {
    while (auto item = rx.recv()) {
      if (auto* d = std::get_if<input_inbox::Data>(&*item))
        print({{"type", "inbox"}, {"box", "input"}, {"peer", d->peer}, {"size", d->bytes.size()}});
      if (auto* c = std::get_if<input_inbox::ControlChannelUp>(&*item)) print({{"type", "control-up"}, {"peer", c->peer}});
      if (auto* g = std::get_if<input_inbox::PeerGone>(&*item)) print({{"type", "input-gone"}, {"peer", g->peer}});
    }
  });
  std::thread clipboard([rx = std::move(clip_rx)]() mutable {
    while (auto item = rx.recv())
      print({{"type", "inbox"}, {"box", "clipboard"}, {"peer", item->peer}, {"size", item->bytes.size()}});
  });
  std::thread files([rx = std::move(file_rx)]() mutable {
    while (auto item = rx.recv()) {
      if (auto* d = std::get_if<file_inbox::Data>(&*item)) {
        // Takes the item off the shared backlog counter as consumed, by its length field and not
        // by the size of bytes.
        d->backlog->fetch_sub(d->length);
        print({{"type", "inbox"}, {"box", "files"}, {"peer", d->peer}, {"size", d->bytes.size()}});
      }
      if (auto* c = std::get_if<file_inbox::FilesChannelUp>(&*item)) print({{"type", "files-up"}, {"peer", c->peer}});
      if (auto* g = std::get_if<file_inbox::PeerGone>(&*item)) print({{"type", "files-gone"}, {"peer", g->peer}});
    }
  });
  // The loops idle until a "screen", "window" or "audio" line switches them on.
  std::thread screen(screen_loop, std::ref(s)), window(window_loop, std::ref(s)), audio(audio_loop, std::ref(s));

  print({{"type", "ready"}, {"port", started->handle.local_port}});
  std::string line;
  // End of input stops the program just as "quit" does, so it does not outlive the test that
  // drives it.
  while (std::getline(std::cin, line)) {
    // With exceptions off, malformed text comes back as a discarded value and the line is skipped.
    auto m = json::parse(line, nullptr, false);
    if (m.is_discarded() || !m.is_object()) continue;
    // A missing type becomes an empty string, which matches no branch, so the line is ignored.
    auto type = m.value("type", "");
    auto peer = m.value("peer", "");
    if (type == "quit") break;
    if (type == "add") s.send(command::AddPeer{peer, commitment_from_hex(m.value("commitment", json(nullptr)))});
    else if (type == "answer") s.send(command::ApplyAnswer{peer, m.value("sdp", "")});
    else if (type == "candidate") s.send(command::AddRemoteCandidate{peer, m.value("candidate", "")});
    else if (type == "remove") s.send(command::RemovePeer{peer});
    else if (type == "restart") s.send(command::RestartPeers{});
    else if (type == "addresses") {
      // Texts that do not parse as an address are left out; an empty list is sent on as it is.
      std::vector<IpAddress> list;
      for (const auto& a : m["list"])
        if (auto ip = IpAddress::parse(a.get<std::string>())) list.push_back(*ip);
      s.send(command::SetLocalAddresses{list});
    } else if (type == "screen") {
      std::lock_guard lock(s.mutex);
      // This list also directs the audio, which has no list of its own.
      s.peers = m["peers"].get<std::vector<std::string>>();
      s.screen_on = m.value("on", true);
    } else if (type == "audio") {
      s.audio_on = m.value("on", true);
    } else if (type == "window-count") {
      s.send(command::SetWindowCount{peer, m.value("count", 0u)});
    } else if (type == "window-slot") {
      std::uint64_t slot = m.value("slot", 0u);
      std::uint32_t id = m.value("window", 0u);
      // Queued before the targets change, so the slot is assigned ahead of the first frame that
      // names it.
      s.send(command::SetWindowSlot{peer, id, slot});
      std::lock_guard lock(s.mutex);
      s.window_targets = {{peer, slot}};
      s.window_id = id;
      // The slot's viewer has no earlier picture to build on, so the next one must be a key frame.
      s.window_key = true;
    } else if (type == "window") {
      s.window_on = m.value("on", true);
    } else if (type == "control") {
      s.send(command::SendControl{peer, Bytes(m.value("size", 10u), 0x11)});
    } else if (type == "cursor") {
      s.send(command::BroadcastCursor{Bytes(m.value("size", 10u), 0x22)});
    } else if (type == "stats") {
      print({{"type", "stats"}, {"delivered", stats->datagrams_delivered.load()}, {"unmatched", stats->datagrams_unmatched.load()},
             {"restarts", stats->restarts.load()}, {"target", stats->target_bitrate.load()}, {"sent", stats->bytes_sent.load()}});
    }
  }
  // The media loops must end first because they send through s.commands, which is released next.
  // Shutting the transport down then closes the event and inbox channels, and that ends the four
  // printing threads joined last.
  s.quit = true;
  screen.join();
  window.join();
  audio.join();
  s.commands.reset();
  shutdown_transport(started->handle);
  events.join();
  inputs.join();
  clipboard.join();
  files.join();
  return 0;
}
