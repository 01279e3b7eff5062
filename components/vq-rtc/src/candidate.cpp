/*
 * Builds, prints and parses ICE candidates for IPv4 over UDP. The three factories refuse addresses
 * no peer could use, then fill in the priority and foundation, both of which follow from the kind.
 * to_sdp and parse_candidate are the two directions of one text format, so a change to the field
 * order in one must be made in the other. A parsed candidate keeps the priority and foundation the
 * peer sent; neither is computed again.
 */
#include "vq-rtc/candidate.hpp"

#include <vector>

#include "text_tokens.hpp"

namespace vq::rtc {
namespace {

// Tells whether an IPv4 address is worth offering. Private ranges and loopback pass; the port is
// left to the callers.
bool usable_address(const SocketAddr& a) {
  const auto& ip = a.ip;
  if (a.ip_u32() == 0) return false;                   // unspecified
  if (a.ip_u32() == 0xFFFFFFFFu) return false;         // broadcast
  if (ip[0] >= 224 && ip[0] <= 239) return false;      // multicast
  if (ip[0] == 169 && ip[1] == 254) return false;      // link-local
  return true;
}

// The port is not hashed, so two host candidates at the same IP address but with different ports
// share a foundation.
std::string foundation_for(CandidateKind kind, const SocketAddr& base) {
  // FNV-1a over the kind and the base address: equal for candidates of the same kind and base.
  std::uint32_t h = 2166136261u;
  auto mix = [&](std::uint8_t b) { h = (h ^ b) * 16777619u; };
  mix(static_cast<std::uint8_t>(kind));
  for (auto b : base.ip) mix(b);
  return std::to_string(h);
}

}  // namespace

std::string_view candidate_kind_name(CandidateKind kind) {
  switch (kind) {
    case CandidateKind::Host: return "host";
    case CandidateKind::ServerReflexive: return "srflx";
    case CandidateKind::PeerReflexive: return "prflx";
    case CandidateKind::Relayed: return "relay";
  }
  // Reached only with a value outside the enumeration, since the switch names each kind.
  return "host";
}

// The kind's preference fills the top byte, so it outweighs the rest: a direct path is tried
// before a reflexive one, and a relay comes last. The middle 16 bits are a fixed local preference
// and the low byte is 256 less component 1. A host candidate gets 126 * 2^24 + 65535 * 256 + 255 =
// 2130706431.
std::uint32_t candidate_priority(CandidateKind kind) {
  std::uint32_t type_pref = 0;
  switch (kind) {
    case CandidateKind::Host: type_pref = 126; break;
    case CandidateKind::PeerReflexive: type_pref = 110; break;
    case CandidateKind::ServerReflexive: type_pref = 100; break;
    case CandidateKind::Relayed: type_pref = 0; break;
  }
  return (type_pref << 24) | (65535u << 8) | (256u - 1u);
}

// A server-reflexive address exists only on the outside of the NAT and no local socket is bound to
// it, so its packets leave from the base kept in related. Without a base, and for the other kinds,
// it is the candidate's own address.
SocketAddr Candidate::send_address() const {
  if (kind == CandidateKind::ServerReflexive && related) return *related;
  return address;
}

std::string Candidate::to_sdp() const {
  std::string s = "candidate:" + foundation + " " + std::to_string(component) + " udp " + std::to_string(priority) +
                  " " + address.ip_text() + " " + std::to_string(address.port) + " typ " +
                  std::string(candidate_kind_name(kind));
  // raddr and rport are written together or not at all, since the parser ignores one without the
  // other.
  if (related) s += " raddr " + related->ip_text() + " rport " + std::to_string(related->port);
  return s;
}

std::optional<Candidate> Candidate::host(const SocketAddr& address) {
  if (!usable_address(address) || address.port == 0) return std::nullopt;
  Candidate c;
  c.kind = CandidateKind::Host;
  c.address = address;
  c.priority = candidate_priority(c.kind);
  c.foundation = foundation_for(c.kind, address);
  return c;
}

std::optional<Candidate> Candidate::server_reflexive(const SocketAddr& mapped, const SocketAddr& base) {
  // The base needs a usable IP address, but its port is not checked; the mapped address needs
  // both.
  if (!usable_address(mapped) || mapped.port == 0 || !usable_address(base)) return std::nullopt;
  Candidate c;
  c.kind = CandidateKind::ServerReflexive;
  c.address = mapped;
  c.related = base;
  c.priority = candidate_priority(c.kind);
  // Hashed over the base rather than the mapped address, so candidates gathered from one local
  // address share a foundation whatever mapping the NAT gave them.
  c.foundation = foundation_for(c.kind, base);
  return c;
}

// local_interface is not checked, as it only becomes the related address; the foundation comes
// from the relayed address, which serves as its own base.
std::optional<Candidate> Candidate::relayed(const SocketAddr& relayed_addr, const SocketAddr& local_interface) {
  if (!usable_address(relayed_addr) || relayed_addr.port == 0) return std::nullopt;
  Candidate c;
  c.kind = CandidateKind::Relayed;
  c.address = relayed_addr;
  c.related = local_interface;
  c.priority = candidate_priority(c.kind);
  c.foundation = foundation_for(c.kind, relayed_addr);
  return c;
}

Result<Candidate, Error> parse_candidate(std::string_view text) {
  constexpr std::string_view kPrefix = "candidate:";
  // The prefix must stand at the very start, so a whole SDP line beginning with "a=" is refused.
  if (text.substr(0, kPrefix.size()) != kPrefix) return err(Error{"missing candidate: prefix"});
  const auto f = split_ws(text.substr(kPrefix.size()));
  // The eight are foundation, component, transport, priority, address, port, "typ" and the kind;
  // extensions begin at index 8.
  if (f.size() < 8) return err(Error{"too few candidate fields"});
  Candidate c;
  c.foundation = std::string(f[0]);
  if (c.foundation.empty() || c.foundation.size() > 32) return err(Error{"bad foundation"});
  auto component = number<std::uint32_t>(f[1]);
  if (!component || *component < 1 || *component > 256) return err(Error{"bad component"});
  c.component = *component;
  if (!iequals(f[2], "udp")) return err(Error{"unsupported transport"});
  auto priority = number<std::uint32_t>(f[3]);
  if (!priority) return err(Error{"bad priority"});
  c.priority = *priority;
  // Read ahead of the address, because parse_ip takes the port along with the text.
  auto port = number<std::uint16_t>(f[5]);
  if (!port) return err(Error{"bad port"});
  auto addr = SocketAddr::parse_ip(f[4], *port);
  if (!addr) return err(Error{"unsupported address"});
  c.address = *addr;
  if (f[6] != "typ") return err(Error{"missing typ"});
  if (f[7] == "host") c.kind = CandidateKind::Host;
  else if (f[7] == "srflx") c.kind = CandidateKind::ServerReflexive;
  else if (f[7] == "prflx") c.kind = CandidateKind::PeerReflexive;
  else if (f[7] == "relay") c.kind = CandidateKind::Relayed;
  else return err(Error{"unknown candidate type"});
  std::optional<std::string_view> raddr;
  std::optional<std::uint16_t> rport;
  // Extensions come as name and value pairs. An unknown name is skipped with its value, a last
  // name without a value is ignored, and a repeated one overwrites the earlier.
  for (std::size_t i = 8; i + 1 < f.size(); i += 2) {
    if (f[i] == "raddr") raddr = f[i + 1];
    else if (f[i] == "rport") rport = number<std::uint16_t>(f[i + 1]);
    else if (f[i] == "ufrag") c.ufrag = std::string(f[i + 1]);
  }
  // Both halves are needed; a missing or unreadable one does not reject the candidate.
  if (raddr && rport) c.related = SocketAddr::parse_ip(*raddr, *rport);
  return c;
}

}  // namespace vq::rtc
