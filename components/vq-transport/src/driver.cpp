/*
 * Drives all peer sessions from one loop that alternates between timed_work, which does what is
 * due and returns the next deadline, and one item from the input queue. Incoming datagrams pass
 * through route_datagram to the STUN probe, a relay or the first session that accepts them.
 * Session output is drained in handle_peer_events, which sends datagrams and turns session events
 * into events for the host. An offer waits in pending_offer until apply_answer takes it or a
 * restart replaces it. The peers' rates meet in apply_loss_cap, which sets each session's bitrate
 * and reports one overall target.
 */
#include "driver.hpp"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "vq-rtc/sdp.hpp"
#include "vq-rtc/stun.hpp"
#include "vq-transport/check_code.hpp"

namespace vq::transport {

using namespace std::chrono_literals;
namespace rtc = vq::rtc;

namespace {

// Largest pointer or input message accepted, in bytes. Longer ones are dropped and the channel
// stays open.
constexpr std::size_t kInputLimit = 256;
constexpr std::size_t kClipboardLimit = 32'832;
constexpr std::size_t kFilesLimit = 32'832;
// Received file bytes that may wait for the file thread, 8 MiB per peer. A message that would pass
// this closes the files channel for the rest of the session, unlike one over kFilesLimit, which is
// only dropped.
constexpr std::uint64_t kFilesBacklogLimit = 8'388'608;
constexpr Duration kBacklogRetry = 1ms;

// A time at or before base gives 0, so a frame captured before the driver started cannot wrap to a
// huge unsigned value.
std::uint64_t micros_since(Instant base, Instant t) {
  if (t <= base) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(t - base).count());
}

// Pins the product at the largest 64-bit value instead of wrapping. The division tests for
// overflow before multiplying, and a zero a skips it because it is the divisor.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// Built on the first call and shared by all peers; add_peer adds the channels in this order.
// Pointer and preview messages are unordered and get no retransmission, so a lost one is gone. The
// other five kinds are ordered and set no retransmission limit.
const std::vector<rtc::ChannelConfig>& channel_configs() {
  static const std::vector<rtc::ChannelConfig> configs = [] {
    std::vector<rtc::ChannelConfig> c;
    for (auto kind : {ChannelKind::Pointer, ChannelKind::Input, ChannelKind::Control, ChannelKind::Clipboard,
                      ChannelKind::Files, ChannelKind::Previews, ChannelKind::Cursor}) {
      rtc::ChannelConfig cfg;
      cfg.label = std::string(channel_label(kind));
      bool lossy = kind == ChannelKind::Pointer || kind == ChannelKind::Previews;
      cfg.ordered = !lossy;
      if (lossy) cfg.max_retransmits = 0;
      c.push_back(cfg);
    }
    return c;
  }();
  return configs;
}

}  // namespace

// When several channels have the same kind, the lowest id wins: ids 6 and 2 both marked Files give
// 2. The result therefore does not depend on the order of the map. It is empty before such a
// channel opens and after it closes.
std::optional<std::uint16_t> PeerSession::channel_of(ChannelKind kind) const {
  std::optional<std::uint16_t> found;
  for (const auto& [id, k] : channels)
    if (k == kind && (!found || id < *found)) found = id;
  return found;
}

// A missing clock or stats object is replaced here, so the other methods use both without a null
// check. media_clock_base_ is the zero point from which send_frame computes media timestamps.
Driver::Driver(DriverSetup s)
    : clock_(s.clock ? s.clock : steady_clock()),
      socket_(std::move(s.socket)),
      local_port_(s.local_port),
      events_(std::move(s.events)),
      input_inbox_(std::move(s.input_inbox)),
      clipboard_inbox_(std::move(s.clipboard_inbox)),
      file_inbox_(std::move(s.file_inbox)),
      spare_(std::move(s.spare)),
      stats_(s.stats ? s.stats : std::make_shared<TransportStats>()),
      probe_(std::move(s.probe)),
      resolve_ice_servers_(std::move(s.resolve_ice_servers)),
      relay_restart_after_(s.relay_restart_after),
      initial_bitrate_(s.initial_bitrate),
      relay_only_(s.relay_only),
      media_clock_base_(clock_->now()),
      local_addresses_(ipv4_only(s.local_addresses)),
      relays_(relay_ports(s)) {
  host_candidates_ = make_host_candidates(local_addresses_);
  // Only addresses that came from discovery start the one-second probe in timed_work. Otherwise
  // last_discovery_ is left empty here and the given addresses are not probed again.
  if (s.discovered) last_discovery_ = media_clock_base_;
}

Driver::~Driver() {
  // The socket goes first, then the peers and the senders with the rest of the state.
  socket_.reset();
  peers_.clear();
}

// The pointer holds only until that peer is erased, so callers look the peer up again after a step
// that may close it.
PeerSession* Driver::find_peer(const std::string& id) {
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : &it->second;
}

// Returns copies of the ids, so the caller can add or erase peers while going through the list.
std::vector<std::string> Driver::peer_ids() const {
  std::vector<std::string> ids;
  ids.reserve(peers_.size());
  for (const auto& [id, p] : peers_) ids.push_back(id);
  return ids;
}

// Losing or closing a peer also sends PeerGone to the input inbox, before the event itself. The
// pointer gone refers into event, so it has to be used before event is moved away.
void Driver::emit(TransportEvent event) {
  const std::string* gone = nullptr;
  if (auto* e = std::get_if<event::PeerDisconnected>(&event)) gone = &e->peer;
  if (auto* e = std::get_if<event::PeerClosed>(&event)) gone = &e->peer;
  if (gone && input_inbox_) input_inbox_->send(input_inbox::PeerGone{*gone});
  events_.send(std::move(event));
}

void Driver::to_file_inbox(FileInbox item) {
  if (file_inbox_) file_inbox_->send(std::move(item));
}

// The callbacks made here capture this, so the driver must stay at the same address while relays_
// can call them. A start_stream in the setup is moved out and used in place of the TCP and TLS
// stream thread.
RelayPorts Driver::relay_ports(DriverSetup& setup) {
  RelayPorts ports;
  ports.send_datagram = [this](const Bytes& bytes, const SocketAddr& destination) {
    if (socket_ && socket_->send_to(bytes, destination)) {
      stats_->bytes_sent.fetch_add(bytes.size(), std::memory_order_relaxed);
    }
  };
  if (setup.start_stream) {
    ports.start_stream = std::move(setup.start_stream);
  } else {
    ports.start_stream = [this](const SocketAddr& server, std::optional<TlsStreamSettings> tls, std::uint64_t id,
                                std::uint64_t generation) {
      // Stream callbacks run on the stream's own thread. They hold a copy of the sender rather
      // than touch the driver, so messages enter through the same queue as other input. The result
      // of send goes back to the stream as its sign whether messages are still taken.
      Sender<DriverInput> to_driver = spare_;
      return start_turn_stream(
          server, std::move(tls),
          StreamCallbacks{[to_driver, id, generation](Bytes bytes) {
                            return to_driver.send(driver_input::StreamData{std::move(bytes), id, generation});
                          },
                          [to_driver, id, generation] { to_driver.send(driver_input::StreamClosed{id, generation}); }});
    };
  }
  ports.tls = std::move(setup.turn_tls);
  return ports;
}

void Driver::transmit_datagram(const rtc::Datagram& d) {
  // From a relayed address through that relay's TURN client; else directly from a host address.
  std::vector<SocketAddr> hosts;
  hosts.reserve(host_candidates_.size());
  for (const auto& c : host_candidates_) hosts.push_back(c.address);
  relays_.transmit(d.bytes, d.destination, d.source, now(), relay_only_, hosts);
}

// ---- the loop ---------------------------------------------------------------------------------

void Driver::run(Receiver<DriverInput>& input) {
  while (true) {
    Instant deadline = timed_work();
    auto wait = deadline - now();
    // A deadline already past becomes a zero wait, so recv_until is not given a time before now.
    if (wait < Duration::zero()) wait = Duration::zero();
    DriverInput in;
    // The length of the wait comes from the transport's clock but is applied to the steady clock,
    // because the queue waits in real time even when a test supplies a clock that moves by hand.
    auto status = input.recv_until(std::chrono::steady_clock::now() + wait, in);
    // A closed queue ends the loop and leaves the peers to the destructor, while a Shutdown
    // command clears them before the loop ends.
    if (status == RecvStatus::Closed) break;
#if VQ_TRANSPORT_DEVELOPMENT
    if (status == RecvStatus::Timeout) {
      const Duration late = std::max(Duration::zero(), now() - deadline);
      wake_late_.most = std::max(wake_late_.most, late);
      wake_late_.sum += late;
      ++wake_late_.count;
    }
#endif
    if (status == RecvStatus::Item && !handle_input(std::move(in))) {
      drop_all_peers();
      break;
    }
    // Runs after a timeout as well as after an item, so session timers advance on each turn. What
    // the sessions produce is collected by the next timed_work.
    advance_sessions();
  }
}

// Does the work that is due and returns the earliest time more is due, no later than 250 ms after
// its start. Each later step can only bring that deadline forward.
Instant Driver::timed_work() {
  Instant t = now();
  Instant deadline = t + 250ms;
  // Datagrams left over from the last turn are offered to the socket before this turn makes new
  // ones.
  if (socket_) socket_->flush();

  if (last_discovery_ && t - *last_discovery_ >= 1s) {
    last_discovery_ = t;
    set_local_addresses(ipv4_only(probe_ ? probe_() : std::vector<IpAddress>{}));
  }

  std::vector<std::string> to_restart;
  for (auto& [id, p] : peers_) {
    // A peer that has never connected is not restarted by the timer; restart_peers builds such a
    // peer anew instead.
    if (!p.connected_once) continue;
    if (p.restart_pending) {
      // apply_answer leaves restart_pending set, and only a connection clears it. A restart is
      // therefore repeated after 4 s whether its offer went unanswered or its answer led to no
      // connection.
      if (t - *p.restart_pending >= 4s) to_restart.push_back(id);
      continue;
    }
    // Silence is allowed for 1.5 s while media is being written and for 6 s otherwise. With media
    // written 200 ms ago, 1.6 s without hearing from the peer starts a restart; an idle peer with
    // the same silence is left alone.
    auto limit = (p.last_media_write && t - *p.last_media_write < 1500ms) ? Duration(1500ms) : Duration(6s);
    if (t - p.last_heard >= limit) {
      to_restart.push_back(id);
      continue;
    }
    const bool relays_live = std::any_of(relays_.relays().begin(), relays_.relays().end(),
                                         [](const RelayState& r) { return !r.removed; });
    // The periodic restart needs at least one relay that is not removed, and it counts from the
    // last time the peer connected, so each reconnection starts the period again.
    if (relays_live && p.connected && t - p.connected_since >= relay_restart_after_) to_restart.push_back(id);
  }
  for (const auto& id : to_restart) restart_peer(id, false, t);

  if (auto probe_at = stun_probe_timeouts(t)) deadline = std::min(deadline, *probe_at);

  if (auto changes = relays_.timer_step(t); !changes.empty()) refresh_local_candidates(changes, true);
  if (auto relay_at = relays_.next_timeout()) deadline = std::min(deadline, *relay_at);

  // File data is written before the sessions' output is taken, so that what it makes goes out in
  // this turn rather than after the wait for the next input.
  for (auto& [id, p] : peers_) {
    // The sample gets the running totals of screen and window bytes. It must be updated before
    // pace_files, which takes the video rate from it to set the file rate.
    p.video_sample.update(p.screen_bytes + p.window_bytes, t);
    update_drop_hold(p.rates, t, p.rates.target);
    if (auto wake = pace_files(p, t)) deadline = std::min(deadline, *wake);
  }

  for (auto at : handle_peer_events()) deadline = std::min(deadline, at);
  // Of the peers whose rates make the target: one that lost its path holds the picture for nobody.
  std::size_t waiting = 0;
  // The largest queue counts, not the sum: peers with 10,000 and 40,000 bytes waiting give 40,000.
  // With no connected peer the stored value returns to 0.
  for (const auto& [id, p] : peers_)
    if (p.connected && !p.screen_mid.empty()) waiting = std::max(waiting, p.session->waiting_bytes(p.screen_mid));
  stats_->screen_waiting_bytes.store(waiting, std::memory_order_relaxed);
  // While the socket holds a backlog the loop comes back soon to hand it over: it never waits
  // in the socket itself.
  if (socket_ && !socket_->flush()) deadline = std::min(deadline, now() + kBacklogRetry);
  return deadline;
}

// Returns false only for Shutdown, which tells run to drop the peers and stop.
bool Driver::handle_input(DriverInput input) {
  if (auto* cmd = std::get_if<TransportCommand>(&input)) {
    if (std::holds_alternative<command::Shutdown>(*cmd)) return false;
    handle_command(std::move(*cmd));
  } else if (auto* d = std::get_if<driver_input::Datagram>(&input)) {
    route_datagram(std::move(*d));
  } else if (auto* s = std::get_if<driver_input::StunServers>(&input)) {
    // This runs while stun_servers_ still holds the previous list; the new one is stored only
    // afterwards, so keep the two lines in this order.
    update_stun_servers(s->servers, now());
    stun_servers_ = s->servers;
  } else if (auto* r = std::get_if<driver_input::Relays>(&input)) {
    if (auto changes = relays_.update(r->relays, now()); !changes.empty()) refresh_local_candidates(changes, true);
  } else if (auto* data = std::get_if<driver_input::StreamData>(&input)) {
    const Instant t = now();
    deliver_relayed(relays_.stream_data(data->relay_id, data->generation, data->bytes, t), t);
  } else if (auto* closed = std::get_if<driver_input::StreamClosed>(&input)) {
    auto changes = relays_.stream_closed(closed->relay_id, closed->generation, now());
    refresh_local_candidates(changes, true);
  }
  return true;
}

// Dead sessions are noted first and closed after the walk, because close_peer erases from the map
// being walked.
void Driver::advance_sessions() {
  Instant t = now();
  std::vector<std::string> dead;
  for (auto& [id, p] : peers_) {
    p.session->handle_timeout(t);
    if (!p.session->alive()) dead.push_back(id);
  }
  for (const auto& id : dead) close_peer(id, "closed");
}

// Emits no PeerClosed and tells no inbox, unlike close_peer and remove_peer.
void Driver::drop_all_peers() { peers_.clear(); }

void Driver::route_datagram(driver_input::Datagram d) {
  // Answers to the driver's own STUN probes are taken out first. They are STUN messages too, and
  // would otherwise be offered to the peer sessions below.
  if (stun_handle_response(d.bytes, d.source)) return;
  if (relays_.takes_datagram_from(d.source)) {
    deliver_relayed(relays_.udp_datagram(d.source, d.bytes, d.received), d.received);
    return;
  }
  SocketAddr destination;
  const rtc::Candidate* chosen = nullptr;
  for (const auto& c : host_candidates_)
    if (is_loopback(c.address) == is_loopback(d.source)) {
      chosen = &c;
      break;
    }
  if (!chosen && !host_candidates_.empty()) chosen = &host_candidates_.front();
  if (chosen) destination = chosen->address;
  else destination = *SocketAddr::parse_ip("127.0.0.1", local_port_);
  deliver_to_sessions(rtc::Datagram{d.source, destination, std::move(d.bytes)}, d.received);
}

void Driver::deliver_relayed(std::optional<RelayedDatagram> datagram, Instant received) {
  // Nothing to deliver means the relay's message carried no peer datagram, for example a reply to
  // one of the TURN client's own requests.
  if (!datagram) return;
  // The relayed address stands as the destination, so the session sees the datagram arrive at its
  // relayed candidate and not at the socket's address.
  deliver_to_sessions(rtc::Datagram{datagram->peer, datagram->relayed, std::move(datagram->bytes)}, received);
}

void Driver::deliver_to_sessions(rtc::Datagram dg, Instant received) {
  // Only STUN, DTLS, RTP and RTCP are offered to the sessions (RFC 7983 first byte ranges).
  std::uint8_t first = dg.bytes.empty() ? 0xFF : dg.bytes[0];
  // A first byte of 0 or 1 passes only with the 20 bytes of a STUN header; 22 passes as DTLS and
  // 128 as RTP. An empty datagram was given 0xFF, which lies outside all three ranges, so it is
  // counted as unmatched.
  bool classified = (first <= 3 && dg.bytes.size() >= 20) || (first >= 20 && first <= 63) || (first >= 128 && first <= 191);
  if (classified) {
    for (auto& [id, p] : peers_) {
      if (!p.session->accepts(dg)) continue;
      // Both values are read before the datagram is moved into the session, since its bytes are
      // gone afterwards.
      const bool stun = is_stun(dg.bytes);
      const SocketAddr source = dg.source;
      p.session->handle_receive(received, std::move(dg));
      // Only traffic other than STUN, coming from the address media was last sent to, counts as
      // hearing the peer. Connectivity checks alone therefore do not hold off the restart in
      // timed_work.
      if (!stun && p.media_path && p.media_path->second == source) p.last_heard = received;
      stats_->datagrams_delivered.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  stats_->datagrams_unmatched.fetch_add(1, std::memory_order_relaxed);
}

// ---- commands ---------------------------------------------------------------------------------

void Driver::handle_command(TransportCommand command) {
  // The command is moved into the visitor, so a branch may take its parts. Apart from AddPeer, a
  // command that names an unknown peer has no effect.
  std::visit(
      [&](auto&& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, command::AddPeer>) {
          add_peer(c.peer, c.commitment);
        } else if constexpr (std::is_same_v<C, command::ApplyAnswer>) {
          apply_answer(c.peer, c.sdp);
        } else if constexpr (std::is_same_v<C, command::AddRemoteCandidate>) {
          auto* p = find_peer(c.peer);
          if (!p) return;
          if (auto cand = parse_candidate_json(c.candidate)) p->session->add_remote_candidate(*cand);
        } else if constexpr (std::is_same_v<C, command::RemovePeer>) {
          remove_peer(c.peer);
        } else if constexpr (std::is_same_v<C, command::SendScreenFrame>) {
          std::vector<std::pair<std::string, std::optional<std::uint64_t>>> t;
          for (auto& id : c.peers) t.emplace_back(id, std::nullopt);
          // send_frame tells the kinds apart by its last two arguments: the audio flag means
          // sound, a window id means a window, and neither means the screen.
          send_frame(t, c.frame, false, std::nullopt);
        } else if constexpr (std::is_same_v<C, command::SendWindowFrame>) {
          std::vector<std::pair<std::string, std::optional<std::uint64_t>>> t;
          for (auto& [id, slot] : c.targets) t.emplace_back(id, slot);
          send_frame(t, c.frame, false, c.window_id);
        } else if constexpr (std::is_same_v<C, command::SetWindowCount>) {
          // The count is a wish: open_window_channels adds windows until it is met, up to two.
          // Lowering it closes no window already in use.
          if (auto* p = find_peer(c.peer)) p->window_count = c.count;
          open_window_channels(c.peer);
        } else if constexpr (std::is_same_v<C, command::SetWindowSlot>) {
          if (auto* p = find_peer(c.peer); p && c.slot < 2) p->windows[c.slot].assigned = c.window_id;
        } else if constexpr (std::is_same_v<C, command::SendAudio>) {
          std::vector<std::pair<std::string, std::optional<std::uint64_t>>> t;
          for (auto& id : c.peers) t.emplace_back(id, std::nullopt);
          send_frame(t, c.frame, true, std::nullopt);
        } else if constexpr (std::is_same_v<C, command::SetIceServers>) {
          // Resolving is handed off together with a sender to the driver's own queue, so results
          // can come back as ordinary StunServers and Relays input.
          if (resolve_ice_servers_) resolve_ice_servers_(std::move(c.servers), spare_);
        } else if constexpr (std::is_same_v<C, command::SetLocalAddresses>) {
          set_local_addresses(ipv4_only(c.addresses));
        } else if constexpr (std::is_same_v<C, command::RestartPeers>) {
          restart_peers();
        } else if constexpr (std::is_same_v<C, command::SendPreview>) {
          send_preview(c.peers, c.bytes);
        } else if constexpr (std::is_same_v<C, command::BroadcastCursor>) {
          broadcast(ChannelKind::Cursor, c.bytes);
          // The last cursor message is kept so that on_event can send it to a cursor channel that
          // opens later.
          last_cursor_ = std::move(c.bytes);
        } else if constexpr (std::is_same_v<C, command::BroadcastPointer>) {
          broadcast(ChannelKind::Pointer, c.bytes);
        } else if constexpr (std::is_same_v<C, command::BroadcastControl>) {
          broadcast(ChannelKind::Control, c.bytes);
        } else if constexpr (std::is_same_v<C, command::SendControl>) {
          send_on(c.peer, ChannelKind::Control, c.bytes);
        } else if constexpr (std::is_same_v<C, command::SendClipboard>) {
          send_on(c.peer, ChannelKind::Clipboard, c.bytes);
        } else if constexpr (std::is_same_v<C, command::SendFileMessage>) {
          send_on(c.peer, ChannelKind::Files, c.bytes);
        } else if constexpr (std::is_same_v<C, command::QueueFileData>) {
          auto* p = find_peer(c.peer);
          // Without a files channel the data is dropped, so nothing piles up for a channel that
          // does not exist.
          if (!p || !p->channel_of(ChannelKind::Files)) return;
          p->files.push(std::move(c.bytes), c.counted);
        } else if constexpr (std::is_same_v<C, command::ClearFileQueue>) {
          if (auto* p = find_peer(c.peer)) p->files.clear();
        }
      },
      std::move(command));
}

std::vector<rtc::Candidate> Driver::gather_local_candidates() const {
  std::vector<rtc::Candidate> out;
  // In relay-only mode the host and server-reflexive candidates are left out, and sessions get
  // relayed ones alone from here.
  if (!relay_only_) {
    out.insert(out.end(), host_candidates_.begin(), host_candidates_.end());
    out.insert(out.end(), srflx_candidates_.begin(), srflx_candidates_.end());
  }
  out.insert(out.end(), relayed_candidates_.begin(), relayed_candidates_.end());
  return out;
}

void Driver::add_peer(const std::string& id, std::optional<Commitment> commitment) {
  // Adding an id that is already present changes nothing, and the existing session and its offer
  // stay.
  if (peers_.count(id)) return;
  Instant t = now();
  rtc::SessionConfig config;
  config.initial_bitrate = initial_bitrate_;
  config.stats_interval = 500ms;
#if VQ_TRANSPORT_DEVELOPMENT
  // The shaped-link bench compares the pacer with and without its catch-up in the same build.
  if (const char* v = std::getenv("VQ_PACER_CATCH_UP"); v && std::string_view(v) == "0") config.pacer_catch_up = false;
#endif
  auto created = rtc::Session::create(config, t);
  if (!created.ok()) {
    emit(event::PeerClosed{id, "no offer"});
    return;
  }
  PeerSession p;
  p.session = std::move(created).value();
  // Candidates, media and channels are added before create_offer so that the first offer can
  // describe them all. If no offer results, the peer is reported closed without ever having
  // entered peers_.
  for (const auto& c : gather_local_candidates()) (void)p.session->add_local_candidate(c);
  p.screen_mid = p.session->add_media(rtc::MediaKind::Video, "screen", "screen");
  p.sound_mid = p.session->add_media(rtc::MediaKind::Audio, "sound", "sound");
  for (const auto& cfg : channel_configs()) (void)p.session->add_channel(cfg);
  auto offer = p.session->create_offer();
  if (!offer) {
    emit(event::PeerClosed{id, "no offer"});
    return;
  }
  // The text is copied out before the offer moves into pending_offer, because apply_answer needs
  // the whole offer later and the host needs the text now.
  std::string sdp = offer->sdp;
  p.pending_offer = std::move(offer);
  p.commitment = commitment;
  p.last_heard = p.connected_since = t;
  peers_.emplace(id, std::move(p));
  emit(event::LocalOffer{id, std::move(sdp)});
}

void Driver::close_peer(const std::string& id, const std::string& reason) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  // The peer is erased first so that apply_loss_cap at the end works out the overall rate from the
  // remaining peers. Since id is used after this line, it must not refer to the map's own key; the
  // callers pass copies.
  peers_.erase(it);
  to_file_inbox(file_inbox::PeerGone{id});
  emit(event::PeerClosed{id, reason});
  apply_loss_cap();
}

// Adds at most one window per call, because only one offer can be outstanding. apply_answer calls
// it again after each accepted answer, so a count of 2 takes two rounds: first "window-0", then
// "window-1".
void Driver::open_window_channels(const std::string& id) {
  auto* p = find_peer(id);
  if (!p || !p->connected || p->pending_offer) return;
  std::uint64_t in_use = (p->windows[0].in_use ? 1 : 0) + (p->windows[1].in_use ? 1 : 0);
  if (in_use >= p->window_count || in_use >= 2) return;
  std::size_t n = p->windows[0].in_use ? 1 : 0;
  std::string name = "window-" + std::to_string(n);
  std::string mid = p->session->add_media(rtc::MediaKind::Video, name, name);
  auto offer = p->session->create_offer();
  if (!offer) return;
  auto& slot = p->windows[n];
  slot.in_use = true;
  slot.mid = mid;
  slot.negotiated = false;
  slot.key_frame_sent_for.reset();
  std::string sdp = offer->sdp;
  p->pending_offer = std::move(offer);
  emit(event::LocalOffer{id, std::move(sdp)});
}

void Driver::apply_answer(const std::string& id, const std::string& sdp) {
  auto gathered = gather_local_candidates();
  auto* p = find_peer(id);
  if (!p) return;
  std::optional<rtc::Offer> offer;
  if (!p->restart_pending) {
    if (!p->pending_offer) return;
    // Taking the offer makes an answer single-use: a second answer finds no pending offer and is
    // ignored.
    offer = std::move(p->pending_offer);
    p->pending_offer.reset();
    // The commitment is tested before the answer reaches the session, so a fingerprint that does
    // not match is never accepted there. on_connected tests again with the fingerprint the session
    // then reports.
    if (!p->connected_once && p->commitment) {
      auto fp = sdp_sha256_fingerprint(sdp);
      if (!fp || check_commitment(*fp) != *p->commitment) {
        close_peer(id, "check commitment mismatch");
        return;
      }
    }
  } else {
    auto ufrag = answer_ice_ufrag(sdp);
    // An ICE restart brings new credentials, so an answer repeating the last accepted ufrag
    // belongs to an earlier offer. It is ignored and the pending offer stays for the right answer.
    if (ufrag && p->remote_ufrag && *ufrag == *p->remote_ufrag) return;
    if (!p->pending_offer) return;
    offer = std::move(p->pending_offer);
    p->pending_offer.reset();
  }

  std::optional<std::string> failure;
  auto parsed = rtc::parse_sdp(sdp);
  if (!parsed.ok()) {
    failure = "bad answer: " + parsed.error().text;
  } else if (auto accepted = p->session->accept_answer(*offer, parsed.value()); !accepted.ok()) {
    failure = "answer refused: " + accepted.error().text;
  }
  if (failure) {
    bool unnegotiated = std::any_of(p->windows.begin(), p->windows.end(),
                                    [](const WindowSlot& w) { return w.in_use && !w.negotiated; });
    // A failed answer to a restart leaves the peer in place, and timed_work makes a new offer once
    // 4 s have passed since the restart. The peer is closed when no restart was pending or when a
    // window still waits for its first answer.
    if (!p->restart_pending || unnegotiated) close_peer(id, *failure);
    return;
  }
  p->remote_ufrag = answer_ice_ufrag(sdp);
  if (p->restart_pending) {
    bool reannounce = p->reannounce;
    p->reannounce = false;
    // After a restart that discarded candidates, the current ones are added again and announced
    // one by one. A candidate for which the session returns nothing is not announced.
    if (reannounce) {
      for (const auto& c : gathered)
        if (auto added = p->session->add_local_candidate(c))
          emit(event::LocalCandidate{id, candidate_json(*added, p->screen_mid)});
    }
  }
  p->offer_discards_candidates = false;
  std::vector<std::pair<std::uint64_t, std::string>> mids;
  // An accepted answer settles all windows in use, so WindowMids lists each of them and not only
  // the newest.
  for (std::uint64_t i = 0; i < 2; ++i)
    if (p->windows[i].in_use) {
      p->windows[i].negotiated = true;
      mids.emplace_back(i, p->windows[i].mid);
    }
  if (!mids.empty()) emit(event::WindowMids{id, std::move(mids)});
  open_window_channels(id);
}

void Driver::remove_peer(const std::string& id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  // The session leaves the map but lives on in this local, so the datagrams that disconnect
  // produces can still be sent before it is destroyed.
  PeerSession p = std::move(it->second);
  peers_.erase(it);
  p.session->disconnect();
  while (true) {
    auto out = p.session->poll_output();
    auto* d = std::get_if<rtc::Datagram>(&out);
    // The first output that is not a datagram ends the goodbye, and events still inside the
    // session are dropped with it.
    if (!d) break;
    transmit_datagram(*d);
  }
  to_file_inbox(file_inbox::PeerGone{id});
  emit(event::PeerClosed{id, "removed"});
  apply_loss_cap();
}

void Driver::restart_peers() {
  Instant t = now();
  for (const auto& id : peer_ids()) {
    auto* p = find_peer(id);
    if (!p) continue;
    if (p->connected_once) {
      // A peer heard from within the last 500 ms is left alone unless a restart is already
      // pending, in which case a new offer replaces the old one.
      if (p->restart_pending || t - p->last_heard >= 500ms) restart_peer(id, false, t);
      continue;
    }
    // A peer that never connected is built anew. Its new session has a new certificate, and the
    // technician answers a new certificate's offer from a fresh connection whose certificate the
    // old commitment does not cover: the commitment goes with the old certificate.
    auto commitment = p->commitment;
    auto old_fingerprint = p->session->local_fingerprint();
    // The commitment and the old fingerprint were copied above because this destroys the session.
    // It also has to come before add_peer, which ignores an id that is already present.
    peers_.erase(id);
    add_peer(id, commitment);
    if (auto* rebuilt = find_peer(id); rebuilt && rebuilt->session->local_fingerprint() != old_fingerprint)
      rebuilt->commitment.reset();
  }
}

void Driver::restart_peer(const std::string& id, bool discard_candidates, Instant t) {
  auto* p = find_peer(id);
  if (!p) return;
  // A discard requested by a restart whose offer is still unanswered carries over. If that restart
  // had discard_candidates true and the 4 s timer repeats it with false, the new offer still
  // discards.
  bool discards = discard_candidates || (p->pending_offer && p->offer_discards_candidates);
  p->pending_offer.reset();
  p->session->restart_ice(discards);
  auto offer = p->session->create_offer();
  if (!offer) return;
  std::string sdp = offer->sdp;
  p->pending_offer = std::move(offer);
  p->offer_discards_candidates = discards;
  p->reannounce = discards;
  p->restart_pending = t;
  bool was_connected = p->connected;
  p->connected = false;
  // Screen frames other than key frames are held back again until a key frame has been written to
  // this peer.
  p->key_frame_sent = false;
  stats_->restarts.fetch_add(1, std::memory_order_relaxed);
  // The disconnect is reported only on the change from connected, so repeated restarts of the same
  // peer do not report it again.
  if (was_connected) {
    emit(event::PeerDisconnected{id});
    apply_loss_cap();
  }
  emit(event::LocalOffer{id, std::move(sdp)});
}

bool Driver::screen_uses_av1(const PeerSession& p) const {
  const auto* media = p.session->negotiated_media(p.screen_mid);
  if (!media) return false;
  return std::any_of(media->codecs.begin(), media->codecs.end(), [](const auto& c) { return c.is("AV1"); });
}

// ---- peer events ------------------------------------------------------------------------------

std::vector<Instant> Driver::handle_peer_events() {
  // Each session is polled until it returns a Timeout, which means it has nothing more to do
  // before then, or until it fails. The peer is looked up anew on each round because on_event can
  // close it.
  std::vector<Instant> timeouts;
  std::vector<std::pair<std::string, std::string>> to_close;
  for (const auto& id : peer_ids()) {
    while (true) {
      auto* p = find_peer(id);
      if (!p) break;
      if (!p->session->alive()) {
        to_close.emplace_back(id, "closed");
        break;
      }
      auto out = p->session->poll_output();
      if (auto* e = std::get_if<rtc::Error>(&out)) {
        to_close.emplace_back(id, e->text);
        break;
      }
      if (auto* d = std::get_if<rtc::Datagram>(&out)) {
        // Remembers the path of the latest datagram other than STUN; deliver_to_sessions compares
        // its destination with the source of incoming traffic.
        if (!is_stun(d->bytes)) p->media_path = std::pair{d->source, d->destination};
        transmit_datagram(*d);
        continue;
      }
      if (auto* t = std::get_if<rtc::Timeout>(&out)) {
        // The estimate is read at the end of each drain, so a change takes effect even when no
        // BandwidthEstimate event came. It waits until a first target exists.
        if (p->rates.target && p->session->has_bandwidth_estimation()) {
          auto target = target_from_estimate(static_cast<double>(p->session->bandwidth_estimate()));
          if (target != *p->rates.target) {
            set_target(p->rates, target, now());
            apply_loss_cap();
          }
        }
        timeouts.push_back(t->at);
        break;
      }
      on_event(id, std::move(std::get<rtc::Event>(out)));
    }
  }
  for (const auto& [id, reason] : to_close) close_peer(id, reason);
  return timeouts;
}

void Driver::on_event(const std::string& id, rtc::Event event) {
  auto* p = find_peer(id);
  if (!p) return;
  Instant t = now();
  if (std::holds_alternative<rtc::Connected>(event)) {
    on_connected(id);
  } else if (auto* s = std::get_if<rtc::IceStateChanged>(&event)) {
    if (s->state == rtc::IceConnectionState::Connected) {
      // The first connection is handled through rtc::Connected, so this applies only to a peer
      // that was connected before. While an offer is unanswered, the state change is ignored.
      if (!p->connected && !p->pending_offer && p->connected_once) on_reconnected(id);
    } else if (s->state == rtc::IceConnectionState::Disconnected) {
      // If restart_peer has already cleared connected, the loss was reported there and is not
      // reported again.
      if (p->connected) {
        p->connected = false;
        emit(event::PeerDisconnected{id});
        apply_loss_cap();
      }
    }
  } else if (auto* o = std::get_if<rtc::ChannelOpened>(&event)) {
    auto kind = channel_kind(o->config.label);
    // A channel with an unknown label is not entered in channels, so its messages are ignored
    // later.
    if (!kind) return;
    p->channels[o->id] = *kind;
    if (*kind == ChannelKind::Control) {
      if (input_inbox_) input_inbox_->send(input_inbox::ControlChannelUp{id});
    } else if (*kind == ChannelKind::Files) {
      // Once the file backlog has overflowed, a files channel that opens afterwards is closed at
      // once and the file thread is not told of it.
      if (p->files_closed) {
        p->channels.erase(o->id);
        p->session->close_channel(o->id);
      } else {
        p->session->set_channel_buffered_amount_low_threshold(o->id, 8192);
        to_file_inbox(file_inbox::FilesChannelUp{id});
      }
    } else if (*kind == ChannelKind::Cursor && last_cursor_) {
      (void)p->session->channel_send(o->id, true, *last_cursor_);
    }
  } else if (auto* m = std::get_if<rtc::ChannelMessage>(&event)) {
    on_channel_message(id, *p, std::move(*m));
  } else if (auto* c = std::get_if<rtc::ChannelClosed>(&event)) {
    auto it = p->channels.find(c->id);
    // A channel this side has already removed, such as after a file overflow, is not found here,
    // so the file inbox gets no second PeerGone.
    if (it == p->channels.end()) return;
    auto kind = it->second;
    p->channels.erase(it);
    if (kind == ChannelKind::Pointer || kind == ChannelKind::Input) {
      // Losing either the pointer or the input channel reports the peer as gone to the input
      // thread, although the peer itself stays in peers_.
      if (input_inbox_) input_inbox_->send(input_inbox::PeerGone{id});
    } else if (kind == ChannelKind::Files) {
      p->files.clear();
      to_file_inbox(file_inbox::PeerGone{id});
    }
  } else if (auto* k = std::get_if<rtc::KeyFrameRequested>(&event)) {
    if (k->mid == p->screen_mid) {
      // send_preview holds previews back for a second after this time, and pace_files passes it to
      // the file rate.
      p->last_key_frame_request = t;
      emit(event::KeyFrameRequest{});
      return;
    }
    for (std::uint64_t i = 0; i < 2; ++i)
      if (p->windows[i].in_use && p->windows[i].mid == k->mid) emit(event::WindowKeyFrameRequest{id, i});
  } else if (auto* st = std::get_if<rtc::MediaEgressStats>(&event)) {
    if (st->mid != p->screen_mid) return;
    EgressReport report{st->bytes_sent, st->bytes_resent, st->loss_fraction, st->at, st->loss_sent_from,
                        p->session->pacer_state(t).bytes};
    bool key = update_from_egress(p->rates, report, t);
    apply_loss_cap();
    if (key) emit(event::KeyFrameRequest{});
  } else if (auto* b = std::get_if<rtc::BandwidthEstimate>(&event)) {
    // The session's own estimate is preferred; the bitrate in the event counts only when the
    // session has no bandwidth estimation.
    double e = p->session->has_bandwidth_estimation() ? static_cast<double>(p->session->bandwidth_estimate())
                                                       : static_cast<double>(b->bitrate);
    update_peer_target(*p, e, *b);
  }
}

void Driver::update_peer_target(PeerSession& p, double estimate, const rtc::BandwidthEstimate& detail) {
  set_target(p.rates, target_from_estimate(estimate), now());
  // NaN, infinity, zero and negative estimates are stored as 0 and larger ones are cut at 4e9, so
  // the conversion to an integer is well defined.
  p.rates.estimate = std::isfinite(estimate) && estimate > 0 ? static_cast<std::uint64_t>(std::min(estimate, 4e9)) : 0;
  apply_loss_cap();
  trace_rates(p, estimate, detail);
}

// Development builds: VQ_RATE_TRACE names a file that gets one JSON line per estimate (the rate
// benches read it beside the frame trace).
void Driver::trace_rates(const PeerSession& p, double estimate, const rtc::BandwidthEstimate& detail) {
#if VQ_TRANSPORT_DEVELOPMENT
  // The file is opened once, at the first estimate, and its old content is lost. With the variable
  // unset or the file not openable, tracing stays off for the whole process.
  static std::FILE* out = [] {
    const char* path = std::getenv("VQ_RATE_TRACE");
    return path ? std::fopen(path, "w") : nullptr;
  }();
  if (!out) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // What waits in the pacer now, and how late the loop woke from its timed waits since the last line.
  const auto pacer = p.session->pacer_state(now());
  const auto in_ms = [](Duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const double late_mean = wake_late_.count ? in_ms(wake_late_.sum) / wake_late_.count : 0.0;
  // The screen's last receiver report (its fraction lost) and the pacer's drops after a fall;
  // what the overall target leaves out for headers and repairs, and for sound.
  const auto screen = p.session->media_stats(p.screen_mid);
  std::fprintf(out,
               "{\"at\":%lld,\"estimate\":%.0f,\"target\":%u,\"cap\":%u,\"loss_limit\":%u,\"overall\":%llu,"
               "\"acked\":%llu,\"queue_ms\":%.1f,\"usage\":%d,\"loss\":%.3f,\"delay_based\":%llu,\"loss_based\":%llu,"
               "\"pacer_bytes\":%zu,\"pacer_ms\":%.1f,\"wake_late_ms\":%.1f,\"wake_late_most_ms\":%.1f,\"wakes\":%u,"
               "\"report_loss\":%.3f,\"sheds\":%llu,\"overhead_share\":%u,\"audio\":%llu,\"severe\":%d}\n",
               static_cast<long long>(ms), estimate, p.rates.target.value_or(0), peer_cap(p.rates), p.rates.loss_limit.value_or(0),
               static_cast<unsigned long long>(stats_->target_bitrate.load(std::memory_order_relaxed)),
               static_cast<unsigned long long>(detail.acked), detail.queue_ms, detail.usage, detail.loss,
               static_cast<unsigned long long>(detail.delay_based), static_cast<unsigned long long>(detail.loss_based),
               pacer.bytes, in_ms(pacer.oldest), late_mean, in_ms(wake_late_.most), wake_late_.count,
               screen && screen->loss_fraction ? *screen->loss_fraction : -1.0,
               static_cast<unsigned long long>(screen ? screen->sheds : 0), p.rates.overhead_share,
               static_cast<unsigned long long>(p.rates.audio_rate), p.rates.severe ? 1 : 0);
  // Lateness is counted per trace line, so the sums start again from zero.
  wake_late_ = {};
  std::fflush(out);
#else
  (void)p;
  (void)estimate;
  (void)detail;
#endif
}

void Driver::on_connected(const std::string& id) {
  auto* p = find_peer(id);
  if (!p) return;
  // The two levels mean different things. An empty outer value is a later connection, which emits
  // no CheckCode; an empty inner one is a first connection without a code, for example because the
  // peer has no commitment.
  std::optional<std::optional<std::string>> check;
  if (!p->connected_once) {
    auto remote = p->session->remote_fingerprint();
    if (p->commitment) {
      if (!remote || remote->algorithm != "sha-256" || check_commitment(remote->bytes) != *p->commitment) {
        close_peer(id, "check commitment mismatch");
        return;
      }
    }
    std::optional<std::string> code;
    auto local = p->session->local_fingerprint();
    // The local fingerprint goes first as the computer's and the remote one second as the
    // technician's. The order is part of the hash, so swapping them would give another code.
    if (p->commitment && remote && local.algorithm == "sha-256" && remote->algorithm == "sha-256")
      code = check_code(local.bytes, remote->bytes);
    check = code;
  }
  Instant t = now();
  p->connected = p->connected_once = true;
  p->restart_pending.reset();
  p->last_heard = p->connected_since = t;
  // Connecting counts as a key frame request, which holds previews back for the first second.
  p->last_key_frame_request = t;
  p->key_frame_sent = false;
  if (p->session->has_bandwidth_estimation()) p->session->set_send_bitrate(peer_cap(p->rates));
  bool av1 = screen_uses_av1(*p);
  // The check code is emitted before PeerConnected, so the host has it by the time it learns of
  // the connection.
  if (check) emit(event::CheckCode{id, *check});
  emit(event::PeerConnected{id, av1});
  emit(event::KeyFrameRequest{});
  open_window_channels(id);
}

// Called from on_event once the peer is found, so the lookup is not checked again. No certificate
// check and no CheckCode follow, since those belong to the first connection.
void Driver::on_reconnected(const std::string& id) {
  auto* p = find_peer(id);
  Instant t = now();
  p->connected = true;
  p->restart_pending.reset();
  p->last_heard = p->connected_since = t;
  p->key_frame_sent = false;
  // Forgetting the key frames makes send_frame hold each window's other frames until a new key
  // frame is written; the requests below ask for one.
  for (auto& w : p->windows)
    if (w.in_use) w.key_frame_sent_for.reset();
  emit(event::PeerConnected{id, screen_uses_av1(*p)});
  emit(event::KeyFrameRequest{});
  for (std::uint64_t i = 0; i < 2; ++i)
    if (p->windows[i].in_use && p->windows[i].negotiated) emit(event::WindowKeyFrameRequest{id, i});
  open_window_channels(id);
}

void Driver::on_channel_message(const std::string& id, PeerSession& p, rtc::ChannelMessage m) {
  auto it = p.channels.find(m.id);
  // Text messages and messages on channels not in the map are ignored.
  if (it == p.channels.end() || !m.binary) return;
  switch (it->second) {
    case ChannelKind::Pointer:
    case ChannelKind::Input:
      if (m.bytes.size() <= kInputLimit && input_inbox_) input_inbox_->send(input_inbox::Data{id, std::move(m.bytes)});
      return;
    case ChannelKind::Clipboard:
      if (m.bytes.size() <= kClipboardLimit && clipboard_inbox_)
        clipboard_inbox_->send(ClipboardInbox{id, std::move(m.bytes)});
      return;
    case ChannelKind::Files: {
      if (m.bytes.size() > kFilesLimit || p.files_closed) return;
      std::uint64_t len = m.bytes.size();
      auto& backlog = *p.files_backlog;
      std::uint64_t current = backlog.load();
      bool fits = false;
      while (true) {
        // The room left is computed by subtraction, with len cut to the limit, so the test cannot
        // wrap. A message of 32,832 bytes fits while at most 8,355,776 bytes are waiting.
        if (current > kFilesBacklogLimit - std::min(len, kFilesBacklogLimit) || current + len > kFilesBacklogLimit) break;
        // The file thread lowers this count at the same time, so it is raised by compare-exchange.
        // A failed exchange loads the current value and the limit is tested again.
        if (backlog.compare_exchange_weak(current, current + len)) {
          fits = true;
          break;
        }
      }
      if (!fits) {
        // Besides ending the channel, this drops the file data still queued for sending. The map
        // entry goes before the channel is closed, so the later ChannelClosed finds nothing to
        // report.
        p.files_closed = true;
        p.channels.erase(it);
        p.files.clear();
        p.session->close_channel(m.id);
        to_file_inbox(file_inbox::PeerGone{id});
        return;
      }
      to_file_inbox(file_inbox::Data{id, std::move(m.bytes), p.files_backlog, len});
      return;
    }
    // Messages a peer sends on the control, preview or cursor channel are ignored.
    default:
      return;
  }
}

// ---- loss cap ---------------------------------------------------------------------------------

void Driver::apply_loss_cap() {
  // Each session gets its own cap, while the overall target is the lowest value among the peers
  // that have one, as an encoded frame is shared by all its receivers. Values of 3,000,000 and
  // 1,200,000 give 1,200,000.
  if (peers_.empty()) return;
  for (auto& [id, p] : peers_)
    if (p.session->has_bandwidth_estimation()) p.session->set_send_bitrate(peer_cap(p.rates));
  std::optional<std::uint32_t> overall;
  for (auto& [id, p] : peers_)
    if (auto v = peer_value(p.rates, p.connected)) overall = overall ? std::min(*overall, *v) : *v;
  // When no peer supplies a value, the last target stays in force and nothing is emitted.
  if (!overall) return;
  stats_->target_bitrate.store(*overall, std::memory_order_relaxed);
  if (auto report = report_overall(previous_target_, *overall)) emit(event::TargetBitrate{*report});
}

// ---- sends ------------------------------------------------------------------------------------

void Driver::send_frame(const std::vector<std::pair<std::string, std::optional<std::uint64_t>>>& targets,
                        const SharedFrame& frame, bool audio, std::optional<std::uint32_t> window_id) {
  if (!frame) return;
  Instant t = now();
  std::uint64_t us = micros_since(media_clock_base_, frame->captured);
  // Microseconds become ticks of 48 kHz for audio and 90 kHz for video: one second gives 1,000,000
  // * 48 / 1000 = 48,000 or 1,000,000 * 9 / 100 = 90,000. Multiplying before dividing keeps the
  // fraction as long as possible.
  std::uint64_t rtp = audio ? sat_mul(us, 48) / 1000 : sat_mul(us, 9) / 100;
  if (audio) rtp = rtp > std::numeric_limits<std::uint64_t>::max() - frame->sample_offset
                       ? std::numeric_limits<std::uint64_t>::max()
                       : rtp + frame->sample_offset;
  Instant wallclock = frame->captured;
  // Audio shares one capture time across packets, so the sample offset moves the wall clock
  // forward: 960 samples give 960 * 1000 / 48 = 20,000 microseconds.
  if (audio) wallclock += std::chrono::microseconds(frame->sample_offset * 1000 / 48);
  for (const auto& [id, slot_index] : targets) {
    auto* p = find_peer(id);
    if (!p || !p->connected || !p->session->alive()) continue;
    std::string mid;
    WindowSlot* slot = nullptr;
    if (audio) {
      mid = p->sound_mid;
    } else if (window_id) {
      if (!slot_index || *slot_index >= 2) continue;
      slot = &p->windows[*slot_index];
      // A slot may have been assigned to another window since the frame was queued; such a frame
      // is dropped for this peer.
      if (slot->assigned != window_id || !slot->in_use) continue;
      // The slot remembers which window its last key frame belonged to. After a reassignment,
      // frames of the new window wait for that window's own key frame.
      if (!frame->key_frame && slot->key_frame_sent_for != window_id) continue;
      mid = slot->mid;
    } else {
      if (!frame->key_frame && !p->key_frame_sent) continue;
      mid = p->screen_mid;
    }
    auto pt = payload_type_for(p->session->negotiated_media(mid), audio, !audio && frame->av1);
    // Without a negotiated payload type for this codec the peer is skipped and the other targets
    // still get the frame.
    if (!pt) continue;
    // The session's clock moves to now first: its pacer stamps the send times the estimate
    // compares with arrivals, and an instant from before this turn's wait would skew them.
    p->session->handle_timeout(t);
    auto written = p->session->write_media(mid, *pt, wallclock, rtp, audio ? 48'000 : 90'000, frame->data);
    // Counters and key frame marks change only after a successful write, so a key frame that
    // failed does not let the frames depending on it through.
    if (!written.ok()) continue;
    p->last_media_write = t;
    if (audio) {
      p->rates.audio_bytes += frame->data.size();
      sample_audio(p->rates, t);
    } else if (slot) {
      p->window_bytes += frame->data.size();
      if (frame->key_frame) slot->key_frame_sent_for = window_id;
    } else {
      p->screen_bytes += frame->data.size();
      p->rates.screen_payload += frame->data.size();
      if (frame->key_frame) p->key_frame_sent = true;
    }
  }
}

void Driver::send_on(const std::string& id, ChannelKind kind, const Bytes& bytes) {
  auto* p = find_peer(id);
  // A message for a peer that is not connected, or whose channel is not open, is dropped and not
  // kept for later.
  if (!p || !p->connected) return;
  auto ch = p->channel_of(kind);
  if (ch && p->session->channel_is_open(*ch)) (void)p->session->channel_send(*ch, true, bytes);
}

void Driver::broadcast(ChannelKind kind, const Bytes& bytes) {
  for (auto& [id, p] : peers_) {
    if (!p.connected) continue;
    auto ch = p.channel_of(kind);
    if (ch && p.session->channel_is_open(*ch)) (void)p.session->channel_send(*ch, true, bytes);
  }
}

void Driver::send_preview(const std::vector<std::string>& peers, const Bytes& bytes) {
  Instant t = now();
  for (const auto& id : peers) {
    auto* p = find_peer(id);
    // Previews give way to other traffic: they are skipped while file data is queued or buffered,
    // during a drop hold, before the first screen key frame, and while the previous preview still
    // waits in its channel.
    if (!p || !p->connected || !p->files.items.empty()) continue;
    // A request stamped later than t counts as recent too, instead of yielding a negative age.
    bool recovering = p->last_key_frame_request && (*p->last_key_frame_request > t || t - *p->last_key_frame_request < 1s);
    if (!p->key_frame_sent || update_drop_hold(p->rates, t, p->rates.target) || recovering) continue;
    if (auto files = p->channel_of(ChannelKind::Files);
        files && p->session->channel_is_open(*files) && p->session->channel_buffered_amount(*files) > 0)
      continue;
    auto ch = p->channel_of(ChannelKind::Previews);
    if (!ch || !p->session->channel_is_open(*ch) || p->session->channel_buffered_amount(*ch) != 0) continue;
    (void)p->session->channel_send(*ch, true, bytes);
  }
}

std::optional<Instant> Driver::pace_files(PeerSession& p, Instant t) {
  // Nothing is written while the peer is disconnected, and its queue stays for when the path
  // returns.
  if (!p.connected || p.files.items.empty() || !p.session->alive()) return std::nullopt;
  auto ch = p.channel_of(ChannelKind::Files);
  if (!ch || !p.session->channel_is_open(*ch)) return std::nullopt;
  bool hold = update_drop_hold(p.rates, t, std::nullopt);
  std::uint64_t rate = file_rate(hold, p.last_key_frame_request, t, p.rates.target, p.video_sample.rate,
                                    file_rate_rule_);
  // The qualified name reaches the free function that picks the chunks to write, because the
  // member of the same name hides it. Its wake-up time goes back to timed_work and can shorten the
  // wait.
  auto result = vq::transport::pace_files(p.files, rate, p.session->channel_buffered_amount(*ch), t);
  for (const auto& bytes : result.to_write) (void)p.session->channel_send(*ch, true, bytes);
  return result.wake_up;
}

}  // namespace vq::transport
