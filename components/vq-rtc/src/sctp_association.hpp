// One SCTP association over DTLS using usrsctp in AF_CONN mode without library threads: packets
// in and out through this object, timers advanced by the owner (usrsctp_handle_timers), every
// usrsctp callback running on the caller's thread. Data channels on top with DCEP.
#pragma once

#include <deque>
#include <map>
#include <set>
#include <optional>
#include <variant>

#include "vq-core/result.hpp"
#include "vq-rtc/data_channel.hpp"
#include "vq-rtc/types.hpp"

struct socket;

namespace vq::rtc {

using ChannelEvent = std::variant<ChannelOpened, ChannelMessage, ChannelClosed, ChannelBufferedAmountLow>;

class SctpAssociation {
 public:
  // dtls_server picks the odd stream ids (RFC 8832). max_message_size bounds what we accept.
  SctpAssociation(bool dtls_server, std::uint16_t local_port, std::uint16_t remote_port,
                  std::size_t max_message_size);
  ~SctpAssociation();
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  Result<void, Error> connect();
  bool established() const { return established_; }
  bool failed() const { return failed_; }
  // The association ended in an orderly shutdown (SHUTDOWN, SHUTDOWN ACK, SHUTDOWN COMPLETE).
  bool shut_down() const { return shut_down_; }
  // Starts an orderly shutdown: what is queued is still delivered, then the association ends.
  void shutdown();

  void handle_packet(ByteView packet);
  std::optional<Bytes> poll_packet();
  std::optional<ChannelEvent> poll_event();

  // Announces a channel; before the association is up the OPEN waits for it.
  Result<std::uint16_t, Error> open_channel(const ChannelConfig& config);
  Result<ChannelWrite, Error> send(std::uint16_t id, bool binary, ByteView data);
  void close_channel(std::uint16_t id);
  bool is_open(std::uint16_t id) const;
  // The association has ended: every channel reported open is reported closed (after what it
  // received before), and none is left.
  void end_channels();
  // Bytes written to the channel that usrsctp has not taken yet.
  std::size_t buffered_amount(std::uint16_t id) const;
  void set_buffered_amount_low_threshold(std::uint16_t id, std::size_t bytes);
  std::size_t remote_max_message_size() const { return remote_max_message_size_; }
  void set_remote_max_message_size(std::size_t n) { remote_max_message_size_ = n; }

  // Advances usrsctp's timers (one clock for all associations of the process) to now.
  static void advance_timers(Instant now);
  // Whether an SCTP packet (common header and chunks) ends a quiet spell: anything but a packet
  // of HEARTBEAT and HEARTBEAT ACK chunks only. A packet that cannot be walked counts.
  static bool counts_as_traffic(ByteView packet);
  // Timers advance every kTimerTick while packets flow and for kQuietAfter after the last one;
  // an association quiet for longer keeps only its slow timers (heartbeats, retransmissions
  // whose timeout has grown past a second), which a coarser tick serves well enough.
  // Heartbeats and their acknowledgements leave it quiet: each is answered at once and neither
  // needs a fine timer (see counts_as_traffic).
  static constexpr Duration kTimerTick = std::chrono::milliseconds(10);
  static constexpr Duration kQuietTimerTick = std::chrono::milliseconds(250);
  static constexpr Duration kQuietAfter = std::chrono::seconds(1);

  // usrsctp callbacks.
  void on_output(const void* data, std::size_t len);
  void on_receive(const void* data, std::size_t len, std::uint16_t sid, std::uint32_t ppid, int flags);

 private:
  enum class State { Opening, Open, Closing, Closed };
  struct Channel {
    ChannelConfig config;
    State state = State::Opening;
    bool open_sent = false;
    bool we_opened = false;
    bool reset_sent = false;
    std::deque<std::pair<std::uint32_t, Bytes>> queue;  // (ppid, payload) not yet taken by usrsctp
    std::size_t queued = 0;
    std::size_t low_threshold = 0;
    bool above_threshold = false;
  };

  void process_inbox();
  void handle_notification(const Bytes& n);
  void handle_message(std::uint16_t sid, std::uint32_t ppid, Bytes data);
  void send_open(std::uint16_t sid, Channel& ch);
  bool send_raw(std::uint16_t sid, const Channel& ch, std::uint32_t ppid, const Bytes& data, bool ordered_override);
  void flush();
  void reset_stream(std::uint16_t sid);
  void check_low(std::uint16_t sid, Channel& ch);
  std::optional<std::uint16_t> next_stream_id();

  struct socket* sock_ = nullptr;
  bool dtls_server_;
  std::uint16_t local_port_, remote_port_;
  std::size_t max_message_size_;
  std::size_t remote_max_message_size_ = 65536;
  bool established_ = false;
  bool failed_ = false;
  bool shut_down_ = false;
  std::map<std::uint16_t, Channel> channels_;
  std::map<std::uint16_t, Bytes> partial_;  // reassembly of messages delivered in pieces
  std::set<std::uint16_t> discarding_;      // streams whose current message is too large
  std::uint16_t next_sid_;
  struct Incoming {
    bool notification;
    std::uint16_t sid;
    std::uint32_t ppid;
    Bytes data;
  };
  std::deque<Incoming> inbox_;
  std::deque<Bytes> out_;
  std::deque<ChannelEvent> events_;
};

}  // namespace vq::rtc
