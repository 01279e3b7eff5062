/*
 * Keeps one TURN client per configured relay and connects it to the UDP port or to a stream.
 * Incoming bytes, timers and stream ends go into the client, which only queues its messages; flush
 * then carries them out, so methods that may queue something end with it. Changes to the usable
 * relayed addresses are returned as CandidateChange lists. A relay taken off the list is first
 * marked removed and erased only in flush, after its last messages have been handed over.
 */
#include "vq-transport/relay/relay_list.hpp"

#include <algorithm>
#include <chrono>

namespace vq::transport {
namespace {

using namespace std::chrono_literals;

// The wait after a failure or a closed stream: a relay that fails at second 7 is started again at
// second 12.
constexpr auto kRestartDelay = 5s;

// Server address and transport identify a relay. A new host name or new credentials do not make it
// another one, so its allocation survives such a change.
bool matches(const RelayState& relay, const RelaySpec& spec) {
  return relay.server == spec.server && relay.transport == spec.transport;
}

// Reads the address from the client, so it must run before the client is reset or marked failed.
void withdraw_if_allocated(const RelayState& relay, std::vector<CandidateChange>& changes) {
  if (relay.client && relay.client->is_allocated() && relay.client->relayed) {
    changes.push_back({CandidateChange::Kind::Withdraw, *relay.client->relayed});
  }
}

}  // namespace

// The pointer holds only until relays_ changes, which flush can do.
RelayState* RelayList::find(std::uint64_t relay_id) {
  for (auto& relay : relays_) {
    if (relay.id == relay_id) return &relay;
  }
  return nullptr;
}

// Replaces whatever the relay was running. The new client has its Allocate request queued but not
// sent, so the caller has to flush.
void RelayList::start_relay(RelayState& relay, Instant now) {
  relay.restart_at.reset();
  relay.stream.reset();  // asks the old thread to stop
  relay.client.reset();
  if (relay.transport != RelayTransport::udp) {
    std::optional<TlsStreamSettings> tls;
    if (relay.transport == RelayTransport::tls) {
      auto name = tls_server_name(relay.host);
      if (!ports_.tls || !name) return;  // left idle until restarted or removed
      tls = TlsStreamSettings{ports_.tls, std::move(*name)};
    }
    // Raised before the stream starts, so that events of the old stream can be told apart: after a
    // restart from 3 to 4, a late close marked 3 is ignored.
    ++relay.generation;
    if (ports_.start_stream) relay.stream = ports_.start_stream(relay.server, std::move(tls), relay.id, relay.generation);
  }
  relay.client.emplace(create_turn_client(relay.username, relay.credential, relay.server, relay.transport,
                                          ports_.new_id_key(), now));
}

// The only place where client events are drained, so an allocation that succeeds in stream_data or
// udp_datagram is announced at the next timer step.
std::vector<CandidateChange> RelayList::timer_step(Instant now) {
  std::vector<CandidateChange> changes;
  for (auto& relay : relays_) {
    if (relay.removed) continue;
    if (relay.restart_at && *relay.restart_at <= now) start_relay(relay, now);
    if (!relay.client) continue;
    TurnClient& client = *relay.client;
    turn_handle_timeouts(client, now);
    while (!client.events.empty()) {
      RelayEvent event = std::move(client.events.front());
      client.events.pop_front();
      if (const auto* allocated = std::get_if<RelayAllocated>(&event)) {
        changes.push_back({CandidateChange::Kind::Add, allocated->relayed});
      } else {
        // withdraw_if_allocated would find nothing here, because the client is already marked
        // failed; turn_fail leaves relayed set, and this reads it.
        if (client.relayed) changes.push_back({CandidateChange::Kind::Withdraw, *client.relayed});
        relay.restart_at = now + kRestartDelay;
      }
    }
  }
  flush();
  return changes;
}

// Works in three passes: drops relays that are no longer listed, updates those that stay, then
// starts the new ones. Two equal entries in specs would both count as new; resolve_ice_servers has
// already merged such repeats.
std::vector<CandidateChange> RelayList::update(const std::vector<RelaySpec>& specs, Instant now) {
  std::vector<CandidateChange> changes;
  for (auto& relay : relays_) {
    if (relay.removed) continue;
    const bool listed = std::any_of(specs.begin(), specs.end(), [&](const RelaySpec& s) { return matches(relay, s); });
    if (listed) continue;
    if (relay.client) {
      if (relay.client->is_allocated()) {
        withdraw_if_allocated(relay, changes);
        // Queued before the client is marked failed; the message leaves in the flush at the end,
        // just before the relay is erased.
        turn_start_transaction(*relay.client, TurnRefresh{true}, now, 0);  // gives the allocation back
      }
      // From here on the client counts as unallocated, so the withdrawn address can no longer be
      // used for sending or receiving.
      relay.client->allocation = AllocationFailed{};
      relay.client->channels.clear();
      relay.client->channel_peers.clear();
    }
    relay.restart_at.reset();
    relay.removed = true;
  }
  std::vector<const RelaySpec*> fresh;
  for (const auto& spec : specs) {
    auto it = std::find_if(relays_.begin(), relays_.end(),
                           [&](const RelayState& r) { return !r.removed && matches(r, spec); });
    if (it == relays_.end()) {
      fresh.push_back(&spec);
      continue;
    }
    RelayState& relay = *it;
    if (relay.client && (relay.client->username != spec.username || relay.client->password != spec.credential)) {
      relay.client->username = spec.username;
      relay.client->password = spec.credential;
      if (relay.client->realm) {
        // The key is derived from all three values, so it has to follow the new credentials.
        // Without a realm there is no key yet; the server's 401 answer will lead to one.
        relay.client->key = long_term_key(spec.username, *relay.client->realm, spec.credential);
      }
    }
    relay.host = spec.host;
    relay.username = spec.username;
    relay.credential = spec.credential;
    relay.server = spec.server;
    relay.transport = spec.transport;
  }
  for (const RelaySpec* spec : fresh) {
    RelayState relay;
    relay.host = spec->host;
    relay.username = spec->username;
    relay.credential = spec->credential;
    relay.server = spec->server;
    relay.transport = spec->transport;
    // Ids are not reused, so a late event from a removed relay's stream finds no relay. The id
    // must be set before start_relay, which passes it to the stream.
    relay.id = next_id_++;
    relays_.push_back(std::move(relay));
    start_relay(relays_.back(), now);
  }
  flush();
  return changes;
}

std::optional<RelayedDatagram> RelayList::stream_data(std::uint64_t relay_id, std::uint64_t generation,
                                                      ByteView bytes, Instant now) {
  std::optional<RelayedDatagram> out;
  RelayState* relay = find(relay_id);
  if (relay != nullptr && relay->generation == generation && relay->client) {
    auto from_peer = turn_handle_message(*relay->client, bytes, now);
    // Checked after the message was handled, since that message may itself have changed the
    // allocation.
    if (from_peer && relay->client->is_allocated() && relay->client->relayed) {
      out = RelayedDatagram{from_peer->first, *relay->client->relayed, std::move(from_peer->second)};
    }
  }
  // Handling a message can queue an answer, such as the signed Allocate after a 401, even when no
  // peer data came out.
  flush();
  return out;
}

std::vector<CandidateChange> RelayList::stream_closed(std::uint64_t relay_id, std::uint64_t generation, Instant now) {
  std::vector<CandidateChange> changes;
  RelayState* relay = find(relay_id);
  // A stopped stream's end arrives after its successor started: it is not news.
  if (relay == nullptr || relay->removed || relay->generation != generation) return changes;
  withdraw_if_allocated(*relay, changes);
  relay->client.reset();
  relay->stream.reset();
  relay->restart_at = now + kRestartDelay;
  return changes;
}

// Uses the same test as udp_datagram, so the caller can tell relay traffic from direct traffic
// before passing it on.
bool RelayList::takes_datagram_from(const SocketAddr& source) const {
  return std::any_of(relays_.begin(), relays_.end(), [&](const RelayState& r) {
    return r.transport == RelayTransport::udp && !r.removed && r.server == source;
  });
}

std::optional<RelayedDatagram> RelayList::udp_datagram(const SocketAddr& source, ByteView bytes, Instant now) {
  std::optional<RelayedDatagram> out;
  auto it = std::find_if(relays_.begin(), relays_.end(), [&](const RelayState& r) {
    return r.transport == RelayTransport::udp && !r.removed && r.server == source;
  });
  if (it != relays_.end() && it->client) {
    auto from_peer = turn_handle_message(*it->client, bytes, now);
    if (from_peer && it->client->is_allocated() && it->client->relayed) {
      out = RelayedDatagram{from_peer->first, *it->client->relayed, std::move(from_peer->second)};
    }
  }
  flush();
  return out;
}

// Starts every relay again at once, without the restart delay. The old address is withdrawn first,
// while its client still exists.
std::vector<CandidateChange> RelayList::restart_all(Instant now) {
  std::vector<CandidateChange> changes;
  for (auto& relay : relays_) {
    if (relay.removed) continue;
    withdraw_if_allocated(relay, changes);
    start_relay(relay, now);  // the old allocation is abandoned without a release
  }
  flush();
  return changes;
}

void RelayList::flush() {
  // UDP messages are collected and sent only after relays_ has been walked and cleaned, so the
  // port is not called in the middle of the loop.
  std::vector<std::pair<Bytes, SocketAddr>> udp;
  for (auto& relay : relays_) {
    if (!relay.client) continue;
    auto& queue = relay.client->outgoing;
    while (!queue.empty()) {
      Bytes message = std::move(queue.front());
      queue.pop_front();
      if (relay.stream) {
        relay.stream->send(std::move(message));
      } else if (relay.transport == RelayTransport::udp) {
        udp.emplace_back(std::move(message), relay.client->server);
      }
      // A stream relay whose thread could not start discards its messages.
    }
  }
  // Removed relays go only now that their queues are empty. References into relays_ are invalid
  // after this.
  std::erase_if(relays_, [](const RelayState& r) { return r.removed; });
  if (!ports_.send_datagram) return;
  for (const auto& [message, server] : udp) ports_.send_datagram(message, server);
}

// The source address picks the path: a relayed address goes through its relay, a host address goes
// out directly unless relay_only is set, and anything else is dropped.
RelayList::Route RelayList::transmit(ByteView bytes, const SocketAddr& destination, const SocketAddr& source,
                                     Instant now, bool relay_only, const std::vector<SocketAddr>& host_addresses) {
  for (auto& relay : relays_) {
    if (relay.client && relay.client->is_allocated() && relay.client->relayed == source) {
      turn_send(*relay.client, destination, bytes, now);
      // flush may erase elements of relays_, so the loop must not continue after it. The result
      // names the path, not a delivery: turn_send can still discard the payload.
      flush();
      return Route::relayed;
    }
  }
  if (relay_only) return Route::dropped;
  if (std::find(host_addresses.begin(), host_addresses.end(), source) == host_addresses.end()) return Route::dropped;
  if (ports_.send_datagram) ports_.send_datagram(Bytes(bytes.begin(), bytes.end()), destination);
  return Route::direct;
}

// None when no relay waits for anything. An instant already past means that timer_step is due now.
std::optional<Instant> RelayList::next_timeout() const {
  std::optional<Instant> earliest;
  auto consider = [&](std::optional<Instant> at) {
    if (at && (!earliest || *at < *earliest)) earliest = at;
  };
  for (const auto& relay : relays_) {
    if (relay.removed) continue;
    consider(relay.restart_at);
    if (relay.client) consider(turn_next_timeout(*relay.client));
  }
  return earliest;
}

}  // namespace vq::transport
