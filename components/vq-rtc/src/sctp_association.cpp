/*
 * Runs data channels over one SCTP association, using usrsctp without its threads: packets enter
 * through handle_packet and leave through poll_packet, and time moves only through advance_timers.
 * The usrsctp callbacks just collect, packets in out_ and received data in inbox_. process_inbox
 * handles the latter after the usrsctp call has returned, so channels_ does not change while flush
 * walks it. Outgoing messages wait in their channel's queue until flush can hand them over, and
 * news for the application waits in events_ for poll_event. Channels may be opened before connect;
 * they are announced when the association comes up.
 */
#include "sctp_association.hpp"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "crc32c.hpp"
#include "dcep.hpp"

namespace vq::rtc {
namespace {

// usrsctp is one stack per process: the live associations, its clock, its initialisation.
std::mutex g_mutex;
// Callers hold g_mutex. An association is in the set from its constructor until its destructor
// begins, which is how the callbacks tell whether the pointer usrsctp hands them still stands for
// an object.
std::set<SctpAssociation*>& live() {
  static std::set<SctpAssociation*> s;
  return s;
}
bool g_initialised = false;
std::optional<Instant> g_timer_clock;

// Takes g_mutex, which is not recursive, so no code may hold it while calling a usrsctp function
// that can run the callbacks.
bool is_live(SctpAssociation* a) {
  std::lock_guard lock(g_mutex);
  return live().count(a) != 0;
}

int conn_output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  auto* a = static_cast<SctpAssociation*>(addr);
  if (is_live(a)) a->on_output(buffer, length);
  return 0;
}

// A null buffer means the association has ended, which is passed on as flags of -1. The payload
// identifier arrives in network byte order, unlike the stream id.
int receive_cb(struct socket*, union sctp_sockstore, void* data, size_t datalen, struct sctp_rcvinfo info,
               int flags, void* ulp_info) {
  auto* a = static_cast<SctpAssociation*>(ulp_info);
  if (a && is_live(a)) {
    a->on_receive(data, data ? datalen : 0, info.rcv_sid, ntohl(info.rcv_ppid), data ? flags : -1);
  }
  // The callback owns the buffer, so it is freed also when the association is gone; on_receive has
  // copied what it needs.
  std::free(data);
  return 1;
}

// The body runs once per process, from the first constructor, and its settings hold for all
// associations.
void ensure_initialised() {
  std::lock_guard lock(g_mutex);
  if (g_initialised) return;
  g_initialised = true;
  // Without usrsctp's threads no timer fires by itself: retransmissions, delayed SACKs and
  // heartbeats wait for advance_timers.
  usrsctp_init_nothreads(0, conn_output, nullptr);
  // usrsctp computes CRC-32C with table lookups, a sixth of a sending process's time in bulk
  // transfers; the packets' checksums are written and checked in this file instead, with the
  // processor's CRC32 instruction (on_output, handle_packet).
  usrsctp_enable_crc32c_offload();
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  // Partial reliability backs the limits set in send_raw, and stream reconfiguration is what
  // reset_stream closes channels with.
  usrsctp_sysctl_set_sctp_pr_enable(1);
  usrsctp_sysctl_set_sctp_reconfig_enable(1);
  usrsctp_sysctl_set_sctp_asconf_enable(0);
  usrsctp_sysctl_set_sctp_auth_enable(0);
  usrsctp_sysctl_set_sctp_blackhole(2);
  // The times are in milliseconds: SACKs are delayed by 20, heartbeats come at intervals of 10
  // seconds, and the retransmission timeout starts at 1 second and stays between 0.1 and 10.
  usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
  usrsctp_sysctl_set_sctp_heartbeat_interval_default(10000);
  usrsctp_sysctl_set_sctp_rto_initial_default(1000);
  usrsctp_sysctl_set_sctp_rto_min_default(100);
  usrsctp_sysctl_set_sctp_rto_max_default(10000);
  usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
  usrsctp_sysctl_set_sctp_sendspace(1024 * 1024);
  usrsctp_sysctl_set_sctp_recvspace(1024 * 1024);
}

// usrsctp's own send buffer; what does not fit waits in the channels' queues, which are what the
// buffered amount counts. It holds at least one message of the largest size we accept to send.
constexpr std::size_t kSendBuffer = 512 * 1024;
// The path MTU given to usrsctp, which counts it without the 12-byte common header: with the
// DTLS record around the packet (13 bytes of header, 8 of explicit nonce, 16 of tag under the
// AES-GCM suites we prefer) a datagram stays within the 1,200 bytes that RTP and the DTLS
// handshake keep to. Left to itself usrsctp fills packets of about 1,280 bytes, whose datagrams
// (about 1,310 bytes, more through a relay) pass that budget.
constexpr std::uint32_t kPathMtu = 1200 - 37 - 12;
// Limits the sum of all channels' queues, without what usrsctp itself holds.
constexpr std::size_t kMaxQueuedPerAssociation = 16 * 1024 * 1024;

}  // namespace

// The socket comes only with connect. The DTLS role decides the stream ids: a server opens odd
// ones and a client even ones, so the two sides cannot pick the same id.
SctpAssociation::SctpAssociation(bool dtls_server, std::uint16_t local_port, std::uint16_t remote_port,
                                 std::size_t max_message_size)
    : dtls_server_(dtls_server),
      local_port_(local_port),
      remote_port_(remote_port),
      max_message_size_(max_message_size),
      next_sid_(dtls_server ? 1 : 0) {
  ensure_initialised();
  {
    std::lock_guard lock(g_mutex);
    live().insert(this);
  }
  usrsctp_register_address(this);
}

// The order matters: leaving the live set first makes the callbacks ignore whatever usrsctp_close
// still produces, and the lock must be released before the close, whose output would take it again
// in is_live.
SctpAssociation::~SctpAssociation() {
  {
    std::lock_guard lock(g_mutex);
    live().erase(this);
  }
  if (sock_) {
    usrsctp_set_ulpinfo(sock_, nullptr);
    usrsctp_close(sock_);
  }
  usrsctp_deregister_address(this);
}

// Success means the handshake has started, not finished: the socket is non-blocking, EINPROGRESS
// is accepted, and SCTP_COMM_UP arrives later as a notification.
Result<void, Error> SctpAssociation::connect() {
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, receive_cb, nullptr, 0, this);
  if (!sock_) return err(Error{"SCTP socket failed"});
  usrsctp_set_non_blocking(sock_, 1);
  // Lingering for zero seconds makes usrsctp_close abort at once instead of waiting for unsent
  // data.
  linger lg{1, 0};
  usrsctp_setsockopt(sock_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  int sndbuf = static_cast<int>(kSendBuffer);
  usrsctp_setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  usrsctp_setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf);
  int on = 1;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
  // The congestion window alone paces sending: usrsctp's max burst (4 packets per SACK or
  // send call) held back packets the window had room for, some 1,000 times per 64 MiB, and
  // left the link idle while the next SACK was on its way.
  sctp_assoc_value burst{};
  burst.assoc_id = SCTP_FUTURE_ASSOC;
  burst.assoc_value = 0;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_MAX_BURST, &burst, sizeof burst);
  sctp_initmsg init{};
  // Matches next_stream_id, which hands out ids below 1024.
  init.sinit_num_ostreams = 1024;
  init.sinit_max_instreams = 1024;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev);
  }
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(local_port_);
  // AF_CONN has no network addresses: this pointer serves as the address of both ends, and only
  // the ports differ. conn_output gets it back, and handle_packet passes it in.
  local.sconn_addr = this;
  if (usrsctp_bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0)
    return err(Error{std::string("SCTP bind failed: ") + std::strerror(errno)});
  sockaddr_conn remote = local;
  remote.sconn_port = htons(remote_port_);
  if (usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) < 0 && errno != EINPROGRESS)
    return err(Error{std::string("SCTP connect failed: ") + std::strerror(errno)});
  // No path MTU discovery under DTLS: a fixed packet size.
  sctp_paddrparams path{};
  path.spp_assoc_id = SCTP_ALL_ASSOC;
  std::memcpy(&path.spp_address, &remote, sizeof remote);
  path.spp_flags = SPP_PMTUD_DISABLE;
  path.spp_pathmtu = kPathMtu;
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &path, sizeof path) < 0)
    return err(Error{std::string("SCTP packet size refused: ") + std::strerror(errno)});
  process_inbox();
  return {};
}

// The packet is copied because the buffer is usrsctp's own, and the checksum is written into the
// copy.
void SctpAssociation::on_output(const void* data, std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  auto& packet = out_.emplace_back(p, p + len);
  sctp_write_checksum(packet.data(), packet.size());
}

// Runs inside a usrsctp call, so it only collects; the handlers send and reset streams, which
// waits until that call has returned. A message may come in several pieces, joined per stream
// until MSG_EOR.
void SctpAssociation::on_receive(const void* data, std::size_t len, std::uint16_t sid, std::uint32_t ppid,
                                 int flags) {
  if (flags < 0) {  // the association ended
    inbox_.push_back({true, 0, 0, {}});
    return;
  }
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (flags & MSG_NOTIFICATION) {
    inbox_.push_back({true, 0, 0, Bytes(p, p + len)});
    return;
  }
  const bool end = (flags & MSG_EOR) != 0;
  if (discarding_.count(sid)) {
    if (end) discarding_.erase(sid);
    return;
  }
  Bytes& part = partial_[sid];
  if (part.size() + len > max_message_size_) {
    // Larger than we announced: the whole message is dropped.
    partial_.erase(sid);
    // The rest of the message is skipped up to its MSG_EOR; otherwise its tail would be taken for
    // a new message.
    if (!end) discarding_.insert(sid);
    return;
  }
  part.insert(part.end(), p, p + len);
  if (end) {
    inbox_.push_back({false, sid, ppid, std::move(part)});
    partial_.erase(sid);
  }
}

// False only for a packet made up entirely of heartbeats and their acknowledgements. One that is
// too short or has a bad chunk length counts as traffic.
bool SctpAssociation::counts_as_traffic(ByteView packet) {
  constexpr std::size_t kCommonHeader = 12;
  constexpr std::uint8_t kHeartbeat = 4, kHeartbeatAck = 5;
  if (packet.size() <= kCommonHeader) return true;
  std::size_t at = kCommonHeader;
  while (at < packet.size()) {
    if (packet.size() - at < 4) return true;
    const std::uint8_t type = packet[at];
    const std::size_t length = (std::size_t(packet[at + 2]) << 8) | packet[at + 3];
    if (length < 4 || length > packet.size() - at) return true;
    if (type != kHeartbeat && type != kHeartbeatAck) return true;
    // A chunk of 41 bytes moves on by 44. If the last chunk lacks its padding, the position passes
    // the end and the loop stops.
    at += (length + 3) & ~std::size_t{3};  // chunks are padded to four bytes
  }
  return false;
}

// The packet may carry a SACK that frees send buffer or an ACK that opens a channel; flush comes
// last so that it can use both.
void SctpAssociation::handle_packet(ByteView packet) {
  if (!sctp_checksum_valid(packet.data(), packet.size())) return;  // as usrsctp would: dropped
  usrsctp_conninput(this, packet.data(), packet.size(), 0);
  process_inbox();
  flush();
}

// Messages usrsctp already holds are delivered first, and the end is then reported as
// SCTP_SHUTDOWN_COMP. Before the association is up this does nothing.
void SctpAssociation::shutdown() {
  if (sock_ && established_) usrsctp_shutdown(sock_, SHUT_WR);
}

// Each entry leaves the queue before it is handled, because handling can call usrsctp and so add
// entries at the back.
void SctpAssociation::process_inbox() {
  while (!inbox_.empty()) {
    auto in = std::move(inbox_.front());
    inbox_.pop_front();
    if (in.notification) handle_notification(in.data);
    else handle_message(in.sid, in.ppid, std::move(in.data));
  }
}

// A change of the association only sets flags here; when it ends, the channels stay in the map
// until end_channels reports and removes them.
void SctpAssociation::handle_notification(const Bytes& n) {
  if (n.size() < sizeof(sctp_notification::sctp_tlv)) {
    // The end of the stream: after a loss (COMM_LOST came first) the association has failed
    // already; otherwise the peer shut it down in order.
    if (n.empty()) {
      if (!failed_) shut_down_ = true;
      established_ = false;
    }
    return;
  }
  sctp_notification::sctp_tlv tlv;
  std::memcpy(&tlv, n.data(), sizeof tlv);
  switch (tlv.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (n.size() < sizeof(sctp_assoc_change)) return;
      sctp_assoc_change ac;
      std::memcpy(&ac, n.data(), sizeof ac);
      if (ac.sac_state == SCTP_COMM_UP || ac.sac_state == SCTP_RESTART) {
        established_ = true;
        // Channels opened before the association was up have waited for this; open_sent keeps them
        // from being announced twice.
        for (auto& [sid, ch] : channels_)
          if (ch.we_opened && !ch.open_sent) send_open(sid, ch);
      } else if (ac.sac_state == SCTP_SHUTDOWN_COMP) {
        established_ = false;
        shut_down_ = true;
      } else if (ac.sac_state == SCTP_COMM_LOST || ac.sac_state == SCTP_CANT_STR_ASSOC) {
        established_ = false;
        failed_ = true;
      }
      break;
    }
    case SCTP_STREAM_RESET_EVENT: {
      if (n.size() < sizeof(sctp_stream_reset_event)) return;
      sctp_stream_reset_event ev;
      std::memcpy(&ev, n.data(), sizeof ev);
      // The smaller of the stated and the actual length bounds the id list, so a wrong length
      // cannot lead past the buffer. Two ids add four bytes to the fixed part and give a count of
      // 2.
      const std::size_t length = std::min<std::size_t>(ev.strreset_length, n.size());
      if (length < sizeof ev) return;
      const std::size_t count = (length - sizeof ev) / 2;
      if (ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) return;
      for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t sid;
        std::memcpy(&sid, n.data() + sizeof ev + 2 * i, 2);
        auto it = channels_.find(sid);
        if (it == channels_.end()) continue;
        // If we closed first, this is the peer's answer and our own reset is already out. The
        // event for our outgoing direction alone changes nothing, so the channel stays until the
        // peer's side is reset too.
        if (ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
          // The peer closed its side: close ours too, and the channel is gone.
          if (!it->second.reset_sent) reset_stream(sid);
          events_.push_back(ChannelClosed{sid});
          channels_.erase(it);
        }
      }
      break;
    }
    default:
      break;
  }
}

void SctpAssociation::handle_message(std::uint16_t sid, std::uint32_t ppid, Bytes data) {
  if (ppid == dcep::kPpidControl) {
    auto msg = dcep::parse(data);
    if (!msg) return;
    if (auto* open = std::get_if<dcep::Open>(&*msg)) {
      // The peer opens on its own parity only.
      if ((sid % 2 == 1) == dtls_server_ || channels_.count(sid)) return;
      Channel ch;
      ch.config.label = open->label;
      ch.config.protocol = open->protocol;
      ch.config.ordered = open->ordered();
      ch.config.priority = open->priority;
      // The type combines an ordering bit with a kind of reliability. With the bit removed, the
      // kind tells whether the single reliability number is a retransmit count or a lifetime in
      // milliseconds.
      const std::uint8_t base = open->channel_type & ~dcep::kUnorderedBit;
      if (base == dcep::kPartialRexmit) ch.config.max_retransmits = open->reliability;
      if (base == dcep::kPartialTimed) ch.config.max_packet_life_time_ms = open->reliability;
      ch.state = State::Open;
      auto& stored = channels_[sid] = std::move(ch);
      // The ACK goes to usrsctp before the application can learn of the channel, and so before any
      // data it sends there.
      send_raw(sid, stored, dcep::kPpidControl, dcep::encode_ack(), true);
      events_.push_back(ChannelOpened{sid, stored.config});
    } else {
      // An ACK for an unknown or already open channel is ignored. Otherwise flush releases the
      // messages an unordered channel has held back.
      auto it = channels_.find(sid);
      if (it != channels_.end() && it->second.state == State::Opening) {
        it->second.state = State::Open;
        events_.push_back(ChannelOpened{sid, it->second.config});
        flush();
      }
    }
    return;
  }
  auto it = channels_.find(sid);
  if (it == channels_.end()) return;
  if (it->second.state == State::Opening) {
    // Data before the ACK implies it (RFC 8832 section 6).
    it->second.state = State::Open;
    events_.push_back(ChannelOpened{sid, it->second.config});
  }
  switch (ppid) {
    case dcep::kPpidString: events_.push_back(ChannelMessage{sid, false, std::move(data)}); break;
    case dcep::kPpidBinary: events_.push_back(ChannelMessage{sid, true, std::move(data)}); break;
    // SCTP cannot carry an empty message, so one travels as a filler byte under its own
    // identifier. The byte is discarded here; send does the reverse.
    case dcep::kPpidStringEmpty: events_.push_back(ChannelMessage{sid, false, {}}); break;
    case dcep::kPpidBinaryEmpty: events_.push_back(ChannelMessage{sid, true, {}}); break;
    default: break;
  }
}

// Gives the lowest free id of our parity, out of 512. A closed channel's id is free again only
// once the channel has left the map, normally after the peer's reset.
std::optional<std::uint16_t> SctpAssociation::next_stream_id() {
  for (std::uint16_t sid = dtls_server_ ? 1 : 0; sid < 1024; sid += 2)
    if (!channels_.count(sid)) return sid;
  return std::nullopt;
}

// The id is fixed at once, but before the association is up the channel is only stored and
// handle_notification announces it later.
Result<std::uint16_t, Error> SctpAssociation::open_channel(const ChannelConfig& config) {
  // The open message has one reliability field, so it cannot express both limits.
  if (config.max_retransmits && config.max_packet_life_time_ms)
    return err(Error{"a channel takes one reliability limit"});
  if (config.label.size() > 65535 || config.protocol.size() > 65535) return err(Error{"label too long"});
  auto sid = next_stream_id();
  if (!sid) return err(Error{"no free stream id"});
  Channel ch;
  ch.config = config;
  ch.we_opened = true;
  auto& stored = channels_[*sid] = std::move(ch);
  if (established_) send_open(*sid, stored);
  return *sid;
}

void SctpAssociation::send_open(std::uint16_t sid, Channel& ch) {
  dcep::Open open;
  open.label = ch.config.label;
  open.protocol = ch.config.protocol;
  open.priority = ch.config.priority;
  if (ch.config.max_retransmits) {
    open.channel_type = dcep::kPartialRexmit;
    open.reliability = *ch.config.max_retransmits;
  } else if (ch.config.max_packet_life_time_ms) {
    open.channel_type = dcep::kPartialTimed;
    open.reliability = *ch.config.max_packet_life_time_ms;
  }
  // Added to whichever kind was chosen above, so ordering and reliability stay independent.
  if (!ch.config.ordered) open.channel_type |= dcep::kUnorderedBit;
  ch.open_sent = true;
  send_raw(sid, ch, dcep::kPpidControl, dcep::encode(open), true);
}

// On false, errno is left for flush to read. Control messages go ordered and reliable whatever the
// channel's settings, since data that overtook a lost open message would reach a peer that knows
// no such channel.
bool SctpAssociation::send_raw(std::uint16_t sid, const Channel& ch, std::uint32_t ppid, const Bytes& data,
                               bool control) {
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = sid;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR;
  if (!control) {
    if (!ch.config.ordered) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
    if (ch.config.max_retransmits) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
      spa.sendv_prinfo.pr_value = *ch.config.max_retransmits;
    } else if (ch.config.max_packet_life_time_ms) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
      spa.sendv_prinfo.pr_value = *ch.config.max_packet_life_time_ms;
    }
  }
  const ssize_t n = usrsctp_sendv(sock_, data.data(), data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  return n >= 0;
}

// Written means the message was accepted into the queue, not that it was delivered. NoRoom queues
// nothing, so the caller can try again later. A channel still opening takes messages too.
Result<ChannelWrite, Error> SctpAssociation::send(std::uint16_t id, bool binary, ByteView data) {
  auto it = channels_.find(id);
  if (it == channels_.end() || it->second.state == State::Closing || it->second.state == State::Closed)
    return err(Error{"channel not open"});
  if (data.size() > remote_max_message_size_) return err(Error{"message larger than the peer accepts"});
  std::size_t total = 0;
  for (const auto& [sid, ch] : channels_) total += ch.queued;
  // With 16,700,000 bytes waiting over all channels, another 100,000 would pass the limit of
  // 16,777,216 and gets NoRoom.
  if (total + data.size() > kMaxQueuedPerAssociation) return ChannelWrite::NoRoom;
  Channel& ch = it->second;
  std::uint32_t ppid = binary ? dcep::kPpidBinary : dcep::kPpidString;
  Bytes payload(data.begin(), data.end());
  if (payload.empty()) {
    ppid = binary ? dcep::kPpidBinaryEmpty : dcep::kPpidStringEmpty;
    payload = Bytes{0};
  }
  ch.queued += payload.size();
  ch.queue.emplace_back(ppid, std::move(payload));
  flush();
  // What usrsctp took at once never counted as buffered.
  auto again = channels_.find(id);
  if (again != channels_.end() && again->second.queued > again->second.low_threshold) again->second.above_threshold = true;
  return ChannelWrite::Written;
}

// Hands over one message per channel in each round, so a long queue does not hold up the other
// channels, until usrsctp's buffer is full or a round moves nothing.
void SctpAssociation::flush() {
  if (!established_ || !sock_) return;
  bool progress = true;
  while (progress) {
    progress = false;
    for (auto& [sid, ch] : channels_) {
      // Data waits for the peer's ACK only when the channel is unordered (RFC 8832 section 6).
      if (ch.queue.empty() || (ch.state == State::Opening && !ch.config.ordered)) continue;
      if (ch.state == State::Opening && !ch.open_sent) continue;
      auto& [ppid, payload] = ch.queue.front();
      if (!send_raw(sid, ch, ppid, payload, false)) {
        if (errno == EWOULDBLOCK || errno == EAGAIN) {
          // The buffer is full: the message stays at the front of its queue, and the next flush,
          // after a received packet or from poll_event, tries it again.
          for (auto& [id, c] : channels_) check_low(id, c);
          return;
        }
        ch.queued -= payload.size();
        ch.queue.pop_front();  // refused outright: dropped
        continue;
      }
      // payload refers to the front of the queue, so its size has to be read before the pop.
      ch.queued -= payload.size();
      ch.queue.pop_front();
      progress = true;
    }
  }
  for (auto& [sid, ch] : channels_) check_low(sid, ch);
  // The stream is reset only when the queue is empty, so that messages accepted before the close
  // are handed over first.
  for (auto it = channels_.begin(); it != channels_.end(); ++it)
    if (it->second.state == State::Closing && it->second.queue.empty() && !it->second.reset_sent)
      reset_stream(it->first);
}

// Resets our outgoing direction only; the peer resets its own. The option's struct ends in a list
// of ids, hence a buffer with room for one behind it.
void SctpAssociation::reset_stream(std::uint16_t sid) {
  auto it = channels_.find(sid);
  if (it != channels_.end()) it->second.reset_sent = true;
  if (!sock_) return;
  alignas(sctp_reset_streams) std::uint8_t buf[sizeof(sctp_reset_streams) + sizeof(std::uint16_t)]{};
  auto* rs = reinterpret_cast<sctp_reset_streams*>(buf);
  rs->srs_assoc_id = SCTP_ALL_ASSOC;
  rs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  rs->srs_number_streams = 1;
  std::memcpy(buf + sizeof(sctp_reset_streams), &sid, sizeof sid);
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf, sizeof buf);
}

// On an established association ChannelClosed follows only with the peer's reset. Otherwise there
// is no peer to wait for: the event comes at once and queued messages go with the channel.
void SctpAssociation::close_channel(std::uint16_t id) {
  auto it = channels_.find(id);
  if (it == channels_.end() || it->second.state == State::Closing) return;
  it->second.state = State::Closing;
  if (established_) flush();
  else {
    events_.push_back(ChannelClosed{id});
    channels_.erase(it);
  }
}

// Channels still opening go without an event, as no ChannelOpened was reported for them. Events
// already queued are kept.
void SctpAssociation::end_channels() {
  for (const auto& [sid, ch] : channels_)
    if (ch.state == State::Open || ch.state == State::Closing) events_.push_back(ChannelClosed{sid});
  channels_.clear();
  partial_.clear();
  discarding_.clear();
}

bool SctpAssociation::is_open(std::uint16_t id) const {
  auto it = channels_.find(id);
  return it != channels_.end() && it->second.state == State::Open;
}

// Counts only what waits in our queue, not what usrsctp has taken; an unknown id gives 0.
std::size_t SctpAssociation::buffered_amount(std::uint16_t id) const {
  auto it = channels_.find(id);
  return it == channels_.end() ? 0 : it->second.queued;
}

void SctpAssociation::set_buffered_amount_low_threshold(std::uint16_t id, std::size_t bytes) {
  auto it = channels_.find(id);
  if (it != channels_.end()) it->second.low_threshold = bytes;
}

// Fires once per crossing: with a threshold of 1,000 and 5,000 bytes queued, falling to 3,000 does
// nothing and falling to 800 gives one event. The next needs a send that leaves more than 1,000
// waiting.
void SctpAssociation::check_low(std::uint16_t sid, Channel& ch) {
  if (ch.above_threshold && ch.queued <= ch.low_threshold) {
    ch.above_threshold = false;
    events_.push_back(ChannelBufferedAmountLow{sid});
  }
}

std::optional<Bytes> SctpAssociation::poll_packet() {
  if (out_.empty()) return std::nullopt;
  auto p = std::move(out_.front());
  out_.pop_front();
  return p;
}

// The inbox comes first, so that what a timer run or a send brought in is picked up too. This can
// itself produce packets, so poll_packet should be drained afterwards.
std::optional<ChannelEvent> SctpAssociation::poll_event() {
  process_inbox();
  flush();
  if (events_.empty()) return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// The clock belongs to the whole stack: a call on one association runs the timers of all, and
// repeated calls with the same time advance it once. The first call, or one with an earlier time,
// only sets the clock.
void SctpAssociation::advance_timers(Instant now) {
  std::uint32_t elapsed = 0;
  {
    std::lock_guard lock(g_mutex);
    if (!g_timer_clock || now < *g_timer_clock) {
      g_timer_clock = now;
      return;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *g_timer_clock).count();
    if (ms <= 0) return;
    // After a gap of 90 seconds usrsctp is told 60,000 ms, though the clock moves by the full gap.
    // Moving it by whole milliseconds keeps the fraction: calls at 0, 1.6 and 3.2 ms give 1 and
    // then 2, not 1 and 1.
    elapsed = static_cast<std::uint32_t>(std::min<long long>(ms, 60000));
    *g_timer_clock += std::chrono::milliseconds(ms);
  }
  // Called outside the lock, because expiring timers send packets and conn_output takes it again.
  usrsctp_handle_timers(elapsed);
}

}  // namespace vq::rtc
