// What crosses into and out of the peer transport: configuration, commands, events, inbox items,
// counters, and the clock every timer of the transport reads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vq-rtc/types.hpp"
#include "vq-transport/channel.hpp"
#include "vq-transport/relay/turn_client.hpp"

namespace vq::transport {

using rtc::ByteView;
using rtc::Bytes;
using rtc::Instant;
using rtc::SocketAddr;
using Duration = vq::rtc::Duration;
using Commitment = std::array<std::uint8_t, 32>;

// Monotonic time of the transport. Tests hand in a clock that moves only when told.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() = 0;
};
std::shared_ptr<Clock> steady_clock();

class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start = Instant{} + std::chrono::hours(1)) : now_(start.time_since_epoch().count()) {}
  Instant now() override { return Instant{Duration{now_.load()}}; }
  void advance(Duration d) { now_ += d.count(); }
  void set(Instant t) { now_ = t.time_since_epoch().count(); }

 private:
  std::atomic<Duration::rep> now_;
};

// An IP address of either family; only IPv4 addresses are ever used.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  static std::optional<IpAddress> parse(const std::string& text);
  static IpAddress v4(std::array<std::uint8_t, 4> a) {
    IpAddress ip;
    for (int i = 0; i < 4; ++i) ip.bytes[i] = a[i];
    return ip;
  }
  std::array<std::uint8_t, 4> v4_bytes() const { return {bytes[0], bytes[1], bytes[2], bytes[3]}; }
  std::string to_string() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};
// The IPv4 entries of a list, in their order.
std::vector<IpAddress> ipv4_only(const std::vector<IpAddress>& list);

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct RelaySpec {
  std::string host;
  std::string username;
  std::string credential;
  SocketAddr server;
  RelayTransport transport = RelayTransport::udp;  // relay/turn_client.hpp
};

// One encoded video frame or Opus packet, shared by reference count with the driver.
struct EncodedFrame {
  Bytes data;
  Instant captured{};
  std::uint64_t sample_offset = 0;  // audio: 48 kHz samples since `captured`
  bool key_frame = false;
  bool av1 = false;
};
using SharedFrame = std::shared_ptr<const EncodedFrame>;

// Items of the session engine's inboxes.
namespace input_inbox {
struct Data {
  std::string peer;
  Bytes bytes;
};
struct ControlChannelUp {
  std::string peer;
};
struct PeerGone {
  std::string peer;
};
}  // namespace input_inbox
using InputInbox = std::variant<input_inbox::Data, input_inbox::ControlChannelUp, input_inbox::PeerGone>;

struct ClipboardInbox {
  std::string peer;
  Bytes bytes;
};

namespace file_inbox {
struct Data {
  std::string peer;
  Bytes bytes;
  // Bytes handed to the file thread and not yet consumed; the file thread subtracts `length`.
  std::shared_ptr<std::atomic<std::uint64_t>> backlog;
  std::uint64_t length = 0;
};
struct FilesChannelUp {
  std::string peer;
};
struct PeerGone {
  std::string peer;
};
}  // namespace file_inbox
using FileInbox = std::variant<file_inbox::Data, file_inbox::FilesChannelUp, file_inbox::PeerGone>;

struct TransportConfig {
  std::optional<Sender<InputInbox>> input_inbox;
  std::optional<Sender<ClipboardInbox>> clipboard_inbox;
  std::optional<Sender<FileInbox>> file_inbox;
  std::vector<IceServer> ice_servers;
  std::optional<std::vector<IpAddress>> local_addresses;
  Duration relay_restart_after = std::chrono::hours(6);
  std::uint32_t initial_bitrate = 2'000'000;
  bool relay_only = false;
  // Where the local-address probe aims (it sends nothing); tests name loopback or a namespace.
  std::string address_probe_target = "8.8.8.8:53";
  std::shared_ptr<Clock> clock;  // the steady clock when empty
  // A CA file trusted besides the system store for TURN over TLS. Development builds only:
  // the host leaves it empty in a shipped program.
  std::optional<std::string> turn_extra_ca_file;
};

struct TransportStats {
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> target_bitrate{0};
  std::atomic<std::uint64_t> restarts{0};
  std::atomic<std::uint64_t> datagrams_delivered{0};
  std::atomic<std::uint64_t> datagrams_unmatched{0};
  // Sends the socket had no room for (kept and sent later), and kept datagrams dropped because
  // the backlog was full.
  std::atomic<std::uint64_t> socket_would_block{0};
  std::atomic<std::uint64_t> socket_backlog_dropped{0};
  // The screen's bytes waiting in the pacer of the connected peer that holds the most of them:
  // how far the link really is behind the frames handed to it (a loaded computer's late wakes
  // send less than the pacer's rate).
  std::atomic<std::uint64_t> screen_waiting_bytes{0};
};

namespace command {
struct AddPeer { std::string peer; std::optional<Commitment> commitment; };
struct ApplyAnswer { std::string peer; std::string sdp; };
struct AddRemoteCandidate { std::string peer; std::string candidate; };
struct RemovePeer { std::string peer; };
struct SendScreenFrame { std::vector<std::string> peers; SharedFrame frame; };
struct SendWindowFrame { std::vector<std::pair<std::string, std::uint64_t>> targets; SharedFrame frame; std::uint32_t window_id = 0; };
struct SetWindowCount { std::string peer; std::uint64_t count = 0; };
struct SetWindowSlot { std::string peer; std::optional<std::uint32_t> window_id; std::uint64_t slot = 0; };
struct SendAudio { std::vector<std::string> peers; SharedFrame frame; };
struct SetIceServers { std::vector<IceServer> servers; };
struct SetLocalAddresses { std::vector<IpAddress> addresses; };
struct RestartPeers {};
struct SendPreview { std::vector<std::string> peers; Bytes bytes; };
struct BroadcastCursor { Bytes bytes; };
struct BroadcastPointer { Bytes bytes; };
struct BroadcastControl { Bytes bytes; };
struct SendControl { std::string peer; Bytes bytes; };
struct SendClipboard { std::string peer; Bytes bytes; };
struct SendFileMessage { std::string peer; Bytes bytes; };
struct QueueFileData { std::string peer; Bytes bytes; bool counted = false; };
struct ClearFileQueue { std::string peer; };
struct Shutdown {};
}  // namespace command

using TransportCommand =
    std::variant<command::AddPeer, command::ApplyAnswer, command::AddRemoteCandidate, command::RemovePeer,
                 command::SendScreenFrame, command::SendWindowFrame, command::SetWindowCount,
                 command::SetWindowSlot, command::SendAudio, command::SetIceServers, command::SetLocalAddresses,
                 command::RestartPeers, command::SendPreview, command::BroadcastCursor, command::BroadcastPointer,
                 command::BroadcastControl, command::SendControl, command::SendClipboard,
                 command::SendFileMessage, command::QueueFileData, command::ClearFileQueue, command::Shutdown>;
static_assert(std::variant_size_v<TransportCommand> == 22);

namespace event {
struct LocalOffer { std::string peer; std::string sdp; };
struct LocalCandidate { std::string peer; std::string candidate; };
struct PeerConnected { std::string peer; bool av1 = false; };
struct WindowMids { std::string peer; std::vector<std::pair<std::uint64_t, std::string>> mids; };
struct WindowKeyFrameRequest { std::string peer; std::uint64_t slot = 0; };
struct CheckCode { std::string peer; std::optional<std::string> code; };
struct PeerDisconnected { std::string peer; };
struct PeerClosed { std::string peer; std::string reason; };
struct KeyFrameRequest {};
struct TargetBitrate { std::uint32_t bitrate = 0; };
}  // namespace event

using TransportEvent =
    std::variant<event::LocalOffer, event::LocalCandidate, event::PeerConnected, event::WindowMids,
                 event::WindowKeyFrameRequest, event::CheckCode, event::PeerDisconnected, event::PeerClosed,
                 event::KeyFrameRequest, event::TargetBitrate>;
static_assert(std::variant_size_v<TransportEvent> == 10);

namespace driver_input {
struct Datagram {
  Bytes bytes;
  SocketAddr source;
  Instant received{};
};
struct StunServers { std::vector<SocketAddr> servers; };
struct Relays { std::vector<RelaySpec> relays; };
// Messages and ends of a relay's stream; `generation` names which of the relay's streams (a relay
// starts a new one at each restart), so that events of a stopped stream can be told apart.
struct StreamData { Bytes bytes; std::uint64_t relay_id = 0; std::uint64_t generation = 0; };
struct StreamClosed { std::uint64_t relay_id = 0; std::uint64_t generation = 0; };
}  // namespace driver_input

using DriverInput = std::variant<TransportCommand, driver_input::Datagram, driver_input::StunServers,
                                 driver_input::Relays, driver_input::StreamData, driver_input::StreamClosed>;

}  // namespace vq::transport
