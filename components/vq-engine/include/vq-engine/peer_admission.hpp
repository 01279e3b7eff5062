// Admitting technicians as peers. Before the offer, each viewer is asked (through the signalling
// server) to commit to the certificate fingerprint it will use; the peer is added with that
// commitment, so that the transport refuses any other certificate. A viewer that does not answer
// within 5 s is added without one, and its check code is reported as unchecked.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vq-capture/clock.hpp"
#include "vq-engine/session_host.hpp"
#include "vq-engine/signals.hpp"
#include "vq-transport/types.hpp"

namespace vq::engine {

// 16 random bytes, or none when no random source answers (the request then waits a round).
using RandomSource = std::function<std::optional<std::array<std::uint8_t, 16>>()>;
// 16 bytes from the system's random source.
std::optional<std::array<std::uint8_t, 16>> system_random16();

// The request text: 32 lower-case hexadecimal digits.
std::string format_check_request(const std::array<std::uint8_t, 16>& bytes);
struct CheckCommitment {
  std::string request;
  transport::Commitment commitment;
};
// The viewer's answer "<request>:<64 hex digits>", exactly 97 characters of lower-case hex.
std::optional<CheckCommitment> parse_check_commitment(std::string_view text);

class PeerAdmission {
 public:
  PeerAdmission(SessionHost& host, transport::Sender<transport::DriverInput> commands,
                transport::Sender<OutgoingSignal> signals, RandomSource random = system_random16);

  // Departures: known peers that are no longer recipients are removed; pending checks of
  // non-recipients are forgotten.
  void remove_departed(const std::vector<ParticipantId>& recipients);
  // Admission of every recipient not yet known, in ascending order of id.
  void admit(const std::vector<ParticipantId>& recipients, media::Instant now);
  // A viewer's answer to its check request.
  void check_commitment(const ParticipantId& participant, std::string_view payload,
                        const std::vector<ParticipantId>& recipients);
  void peer_closed(const ParticipantId& participant, media::Instant now);
  void check_code(const ParticipantId& participant, const std::optional<std::string>& code);
  // Forgets every pending check, then asks the transport to renegotiate its peers.
  void restart_peers();

  const std::set<ParticipantId>& known_peers() const { return known_peers_; }
  bool pending(const ParticipantId& participant) const { return pending_checks_.count(participant) != 0; }

 private:
  struct PendingCheck {
    std::string request;
    media::Instant sent_at;
  };
  void admit_one(const ParticipantId& participant, media::Instant now);
  void add_transport_peer(const ParticipantId& participant, std::optional<transport::Commitment> commitment);

  SessionHost& host_;
  transport::Sender<transport::DriverInput> commands_;
  transport::Sender<OutgoingSignal> signals_;
  RandomSource random_;
  std::set<ParticipantId> known_peers_;
  std::set<ParticipantId> committed_;  // known peers added with a commitment
  std::map<ParticipantId, media::Instant> not_before_;
  std::map<ParticipantId, media::Instant> last_check_request_;
  std::map<ParticipantId, PendingCheck> pending_checks_;
};

}  // namespace vq::engine
