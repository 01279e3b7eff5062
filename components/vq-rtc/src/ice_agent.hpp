// Full ICE agent (RFC 8445) for one data stream with one component (everything is bundled),
// controlling by default, with trickle, peer-reflexive discovery, triggered checks, regular
// nomination, role-conflict repair, consent freshness (RFC 7675) and restarts. It owns no socket
// and reads no clock.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "vq-rtc/candidate.hpp"
#include "vq-rtc/stun.hpp"
#include "vq-rtc/types.hpp"

namespace vq::rtc {

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
  static IceCredentials random();
};

enum class IceState { New, Checking, Connected, Disconnected, Failed, Closed };

class IceAgent {
 public:
  IceAgent(IceCredentials local, bool controlling, std::uint64_t tie_breaker);

  const IceCredentials& local_credentials() const { return local_; }
  // The credentials an offer carries: those of a pending restart, else the current ones.
  const IceCredentials& offered_credentials() const { return pending_local_ ? *pending_local_ : local_; }
  // A pending restart drops the local candidates (the next offer carries none).
  bool restart_discards_candidates() const { return pending_local_ && discard_on_restart_; }
  bool controlling() const { return controlling_; }
  IceState state() const { return state_; }

  // Sets the peer's credentials from an answer. When a restart is pending, it takes effect now: checks start over on fresh pairs while the
  // selected pair keeps carrying data until a new one is nominated.
  void set_remote_credentials(const IceCredentials& remote, Instant now);
  const std::optional<IceCredentials>& remote_credentials() const { return remote_; }

  // Starts an ICE restart: new local credentials for the next offer.
  void restart(IceCredentials fresh, bool discard_local_candidates);

  // Adds a local candidate; returns the candidate as added, or none for a duplicate.
  std::optional<Candidate> add_local_candidate(const Candidate& candidate);
  const std::vector<Candidate>& local_candidates() const { return locals_; }
  void add_remote_candidate(const Candidate& candidate, Instant now);
  std::size_t remote_candidate_count() const { return remotes_.size(); }

  // Whether a received STUN message is for this agent (a request naming our user fragment, or a
  // response to one of our transactions).
  bool accepts(const stun::Message& msg) const;
  void handle_stun(Instant now, const Datagram& d, const stun::Message& msg);
  void handle_timeout(Instant now);

  std::optional<Datagram> poll_transmit();
  // Each call yields the next state change.
  std::optional<IceState> poll_state_change();
  std::optional<Instant> next_timeout() const;

  // The pair that carries data: (our send address, the peer's address).
  struct Path {
    SocketAddr local;
    SocketAddr remote;
  };
  std::optional<Path> selected() const { return selected_; }
  // True when the datagram came over a pair that is valid or being checked.
  bool knows_path(const SocketAddr& local, const SocketAddr& remote) const;
  void close();

 private:
  enum class PairState { Waiting, InProgress, Succeeded, Failed };
  struct Pair {
    std::size_t local;   // index into locals_
    std::size_t remote;  // index into remotes_
    PairState state = PairState::Waiting;
    bool nominate = false;    // the next check of this pair carries USE-CANDIDATE
    bool nominated = false;   // controlled: the peer nominated it
    std::uint64_t priority = 0;
  };
  struct Transaction {
    stun::TransactionId id{};
    std::size_t pair = 0;
    bool use_candidate = false;
    bool consent = false;
    Bytes request;
    Instant next_send{};
    int sends = 0;
    Duration rto{};
  };

  void rebuild_pairs_for_remote(std::size_t remote_index);
  void rebuild_pairs_for_local(std::size_t local_index);
  void add_pair(std::size_t local, std::size_t remote);
  void recompute_priorities();
  std::uint64_t pair_priority(const Pair& p) const;
  void start_check(std::size_t pair, Instant now, bool use_candidate, bool consent);
  void send_transaction(Transaction& t, Instant now);
  void on_request(Instant now, const Datagram& d, const stun::Message& msg);
  void on_response(Instant now, const Datagram& d, const stun::Message& msg);
  void on_pair_succeeded(std::size_t pair, bool use_candidate, Instant now);
  void select(std::size_t pair, Instant now);
  void set_state(IceState s);
  std::optional<std::size_t> find_local_by_send_address(const SocketAddr& a) const;
  std::optional<std::size_t> find_remote(const SocketAddr& a) const;
  std::optional<std::size_t> find_pair(std::size_t local, std::size_t remote) const;
  void respond(const Datagram& d, const stun::Message& req, std::optional<int> error_code);

  IceCredentials local_;
  std::optional<IceCredentials> pending_local_;
  bool discard_on_restart_ = false;
  std::optional<IceCredentials> remote_;
  bool controlling_;
  std::uint64_t tie_breaker_;
  IceState state_ = IceState::New;
  std::vector<Candidate> locals_;
  std::vector<Candidate> remotes_;
  std::vector<Pair> pairs_;
  std::deque<std::size_t> triggered_;
  std::vector<Transaction> transactions_;
  std::optional<Instant> next_pace_;
  std::optional<Path> selected_;
  std::optional<std::size_t> selected_pair_;
  bool nominating_ = false;
  std::optional<Instant> consent_next_;
  Instant consent_last_{};
  std::optional<Instant> checking_since_;
  std::deque<Datagram> out_;
  std::deque<IceState> state_changes_;
};

}  // namespace vq::rtc
