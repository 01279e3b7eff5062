// The driver's side of this computer's addresses: host candidates from the local addresses, their
// changes, and the STUN probes that find the server-reflexive ones.
#include <algorithm>

#include "driver.hpp"
#include "vq-rtc/stun.hpp"

namespace vq::transport {

using namespace std::chrono_literals;
namespace rtc = vq::rtc;

namespace {

rtc::SocketAddr to_socket(const IpAddress& ip, std::uint16_t port) {
  rtc::SocketAddr s;
  s.ip = ip.v4_bytes();
  s.port = port;
  return s;
}

}  // namespace

// ---- addresses and STUN -----------------------------------------------------------------------

std::vector<rtc::Candidate> Driver::make_host_candidates(const std::vector<IpAddress>& addresses) const {
  // IPv6 addresses and any the candidate type refuses are left out, so the result can be shorter
  // than the input, or empty.
  std::vector<rtc::Candidate> out;
  for (const auto& a : addresses) {
    if (a.v6) continue;
    if (auto c = rtc::Candidate::host(to_socket(a, local_port_))) out.push_back(*c);
  }
  return out;
}

// The comparison covers order too: the same addresses in another order count as a change and
// restart the peers that have connected before.
void Driver::set_local_addresses(const std::vector<IpAddress>& addresses) {
  if (addresses == local_addresses_) return;
  // Must be set before the relays restart, because refresh_local_candidates takes the first host
  // candidate as the local interface of a relayed one.
  host_candidates_ = make_host_candidates(addresses);
  local_addresses_ = addresses;
  srflx_candidates_.clear();
  // With the list empty, update_stun_servers starts each server afresh; a probe still listed would
  // count as known and keep its old transaction. Without addresses no probe is started.
  stun_probes_.clear();
  Instant t = now();
  // Every relay starts again from the new addresses; the old allocations are abandoned.
  refresh_local_candidates(relays_.restart_all(t), false);
  if (!addresses.empty()) update_stun_servers(stun_servers_, t);
  // This loop restarts the connected peers itself, which is why the refresh above is told not to.
  // A peer that has not connected yet keeps its session and is only given the new host candidates.
  for (const auto& id : peer_ids()) {
    auto* p = find_peer(id);
    if (!p) continue;
    if (p->connected_once) {
      restart_peer(id, true, t);
      continue;
    }
    if (relay_only_) continue;
    for (const auto& c : host_candidates_)
      if (auto added = p->session->add_local_candidate(c))
        emit(event::LocalCandidate{id, candidate_json(*added, p->screen_mid)});
  }
}

// A withdrawal only edits relayed_candidates_; the sessions learn of it through the restart at the
// end, which runs once however many candidates were withdrawn.
void Driver::refresh_local_candidates(const std::vector<CandidateChange>& changes, bool restart_established) {
  bool withdrew = false;
  for (const auto& change : changes) {
    if (change.kind == CandidateChange::Kind::Withdraw) {
      std::erase_if(relayed_candidates_, [&](const rtc::Candidate& c) { return c.address == change.relayed; });
      withdrew = true;
      continue;
    }
    // Without a host candidate the local interface falls back to the unspecified address with the
    // local port.
    SocketAddr local_interface = host_candidates_.empty() ? *SocketAddr::parse_ip("0.0.0.0", local_port_)
                                                          : host_candidates_.front().address;
    auto candidate = rtc::Candidate::relayed(change.relayed, local_interface);
    if (!candidate) continue;
    relayed_candidates_.push_back(*candidate);
    add_local_candidate(*candidate);
  }
  if (withdrew && restart_established) {
    Instant t = now();
    // The ids are collected first so that restart_peer does not run while peers_ is being walked.
    std::vector<std::string> ids;
    for (const auto& [id, p] : peers_)
      if (p.connected_once) ids.push_back(id);
    for (const auto& id : ids) restart_peer(id, true, t);
  }
}

void Driver::add_local_candidate(const rtc::Candidate& candidate) {
  // Events wait until the walk over peers_ is done; a candidate the session does not accept yields
  // none.
  std::vector<std::pair<std::string, std::string>> noted;
  for (auto& [id, p] : peers_) {
    if (p.pending_offer && p.offer_discards_candidates) continue;
    if (auto added = p.session->add_local_candidate(candidate)) noted.emplace_back(id, candidate_json(*added, p.screen_mid));
  }
  for (auto& [id, text] : noted) emit(event::LocalCandidate{id, std::move(text)});
}

// Only adds probes: a server already being probed keeps its schedule and transaction. A new probe
// is due at once, so the next stun_probe_timeouts sends it.
void Driver::update_stun_servers(const std::vector<SocketAddr>& servers, Instant t) {
  for (const auto& s : servers) {
    bool known = std::any_of(stun_probes_.begin(), stun_probes_.end(), [&](const StunProbe& p) { return p.server == s; });
    if (known) continue;
    StunProbe probe;
    probe.next_at = t;
    probe.server = s;
    probe.transaction = next_transaction_id(transaction_ids_);
    stun_probes_.push_back(probe);
  }
}

// Sends the due requests and returns when the next one is due, or nothing once no probe is left.
// An unanswered probe sends at 0, 500 and 2000 ms and is dropped at 4000 ms.
std::optional<Instant> Driver::stun_probe_timeouts(Instant t) {
  std::optional<Instant> earliest;
  for (auto it = stun_probes_.begin(); it != stun_probes_.end();) {
    if (it->next_at <= t) {
      if (it->attempts >= 3) {
        it = stun_probes_.erase(it);
        continue;
      }
      // A bare binding request: the zeroed length field says that no attributes follow the 20-byte
      // header. Retries reuse the transaction id, so a late answer to an earlier attempt still
      // matches.
      Bytes request(20, 0);
      request[0] = 0x00;
      request[1] = 0x01;
      request[4] = 0x21;
      request[5] = 0x12;
      request[6] = 0xA4;
      request[7] = 0x42;
      std::copy(it->transaction.begin(), it->transaction.end(), request.begin() + 8);
      if (socket_) (void)socket_->send_to(request, it->server);
      static constexpr Duration kNext[] = {500ms, 1500ms, 2s};
      // The check for three attempts above keeps this index within the table. A refused send
      // counts as an attempt too.
      it->next_at = t + kNext[it->attempts];
      ++it->attempts;
    }
    earliest = earliest ? std::min(*earliest, it->next_at) : it->next_at;
    ++it;
  }
  return earliest;
}

// Returns true only when the message answers one of our probes, even if no candidate comes of it.
// On false the probe stays and keeps retrying.
bool Driver::stun_handle_response(const Bytes& b, const SocketAddr& source) {
  if (b.size() < 20 || b[0] >= 4 || !is_stun(b)) return false;
  if (b[0] != 0x01 || b[1] != 0x01) return false;
  std::size_t len = (std::size_t{b[2]} << 8) | b[3];
  if (len < 4 || b.size() < 20 + len) return false;
  std::optional<SocketAddr> mapped;
  bool is_v6 = false;
  std::size_t pos = 20;
  while (pos + 4 <= 20 + len) {
    std::uint16_t type = static_cast<std::uint16_t>((b[pos] << 8) | b[pos + 1]);
    std::size_t alen = (std::size_t{b[pos + 2]} << 8) | b[pos + 3];
    if (pos + 4 + alen > 20 + len) return false;
    if (type == 0x0020) {
      const std::uint8_t* v = b.data() + pos + 4;
      if (alen >= 8 && v[1] == 0x01) {
        SocketAddr a;
        // The port is XORed with the upper half of the magic cookie: bytes E2 42 give 0xE242 ^
        // 0x2112 = 0xC350, port 50000.
        a.port = static_cast<std::uint16_t>(((v[2] << 8) | v[3]) ^ 0x2112);
        const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
        for (int i = 0; i < 4; ++i) a.ip[i] = v[4 + i] ^ cookie[i];
        mapped = a;
      } else if (alen >= 20 && v[1] == 0x02) {
        // An IPv6 mapping ends the probe but gives no candidate.
        is_v6 = true;
      } else {
        return false;
      }
      break;
    }
    // Attributes are padded to four bytes: one of length 5 advances by 4 + 8 = 12.
    pos += 4 + ((alen + 3) & ~std::size_t{3});
  }
  if (!mapped && !is_v6) return false;
  // Both the sender and the transaction id must match, so an answer to a probe from before an
  // address change finds nothing.
  auto probe = std::find_if(stun_probes_.begin(), stun_probes_.end(), [&](const StunProbe& p) {
    return p.server == source && std::equal(p.transaction.begin(), p.transaction.end(), b.begin() + 8);
  });
  if (probe == stun_probes_.end()) return false;
  stun_probes_.erase(probe);
  if (is_v6) return true;
  const rtc::Candidate* base = nullptr;
  for (const auto& c : host_candidates_)
    if (!is_loopback(c.address)) {
      base = &c;
      break;
    }
  // A mapped address equal to the base means no translation on the way, so the host candidate
  // already covers it.
  if (!base || base->address == *mapped) return true;
  if (std::any_of(srflx_candidates_.begin(), srflx_candidates_.end(), [&](const rtc::Candidate& c) { return c.address == *mapped; }))
    return true;
  auto srflx = rtc::Candidate::server_reflexive(*mapped, base->address);
  if (!srflx) return true;
  // Remembered even in relay-only mode, where it is just not handed to the sessions.
  srflx_candidates_.push_back(*srflx);
  if (!relay_only_) add_local_candidate(*srflx);
  return true;
}

}  // namespace vq::transport
