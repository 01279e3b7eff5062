// ICE candidates (RFC 8445) and their SDP attribute text (RFC 8839). UDP over IPv4 only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vq-core/result.hpp"
#include "vq-rtc/types.hpp"

namespace vq::rtc {

enum class CandidateKind { Host, ServerReflexive, PeerReflexive, Relayed };

std::string_view candidate_kind_name(CandidateKind kind);  // "host", "srflx", "prflx", "relay"

struct Candidate {
  std::string foundation;
  std::uint32_t component = 1;
  std::uint32_t priority = 0;
  SocketAddr address;
  CandidateKind kind = CandidateKind::Host;
  // raddr/rport: the base of a server-reflexive candidate, the local interface of a relayed one.
  std::optional<SocketAddr> related;
  std::optional<std::string> ufrag;

  // The address our datagrams for this candidate leave from: the host address itself, the base of a
  // server-reflexive candidate, the relayed address of a relayed one (the owner routes it via TURN).
  SocketAddr send_address() const;

  // "candidate:<foundation> 1 udp <priority> <ip> <port> typ <kind> [raddr <ip> rport <port>]"
  std::string to_sdp() const;

  friend bool operator==(const Candidate&, const Candidate&) = default;

  // Constructors for local candidates: foundation and priority are computed here. They refuse
  // the unspecified, broadcast, multicast and link-local addresses.
  static std::optional<Candidate> host(const SocketAddr& address);
  static std::optional<Candidate> server_reflexive(const SocketAddr& mapped, const SocketAddr& base);
  static std::optional<Candidate> relayed(const SocketAddr& relayed, const SocketAddr& local_interface);
};

// Priority of RFC 8445 section 5.1.2 for component 1 with the highest local preference.
std::uint32_t candidate_priority(CandidateKind kind);

// Parses an RFC 8839 candidate attribute beginning "candidate:". Candidates over TCP or IPv6, and
// host names, are refused with an error (the stack does not use them).
Result<Candidate, Error> parse_candidate(std::string_view text);

}  // namespace vq::rtc
