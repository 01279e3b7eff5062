/*
 * Finds a working address pair between two peers by exchanging STUN checks, then keeps testing
 * that the chosen pair still answers. Candidates from both sides are combined into pairs_;
 * handle_timeout turns waiting pairs into transactions, and handle_stun feeds back requests and
 * responses that move pairs on until one is selected. Nothing is sent directly: datagrams and
 * state changes queue up for poll_transmit and poll_state_change, and next_timeout says when
 * handle_timeout is due again. Pairs refer to candidates, and transactions and triggered_ refer to
 * pairs, by index, so these lists may be appended to, but clearing one means clearing whatever
 * points into it.
 */
#include "ice_agent.hpp"

#include <openssl/rand.h>

#include <algorithm>

namespace vq::rtc {
namespace {

using namespace std::chrono_literals;

constexpr Duration kPacing = 50ms;          // Ta: one new check per interval
constexpr Duration kInitialRto = 200ms;     // first retransmission of a check
constexpr Duration kMaxRto = 1600ms;
// With the doubling in send_transaction, an unanswered check goes out at 0, 200, 600, 1400, 3000,
// 4600 and 6200 ms and is given up at 7800 ms.
constexpr int kMaxSends = 7;                // Rc
constexpr Duration kConsentInterval = 5s;   // RFC 7675, randomised by +-20 %
constexpr Duration kConsentLostAfter = 10s;  // no answer for this long: disconnected
constexpr Duration kConsentExpiry = 30s;     // RFC 7675: consent expires, the agent fails

// The alphabet has 64 characters and 256 is a multiple of 64, so the modulo favours no character
// and each one carries 6 random bits.
std::string random_text(std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> r(n);
  RAND_bytes(r.data(), static_cast<int>(n));
  std::string s;
  for (auto b : r) s.push_back(kAlphabet[b % 64]);
  return s;
}

stun::TransactionId random_transaction() {
  stun::TransactionId t{};
  RAND_bytes(t.data(), static_cast<int>(t.size()));
  return t;
}

// For a base of 5 s, r = 0 gives 4 s and r = 255 gives 4 s + 2 s = 6 s.
Duration jittered(Duration base) {
  std::uint8_t r = 0;
  RAND_bytes(&r, 1);
  // 80 % .. 120 % of base
  return base * 8 / 10 + base * 4 / 10 * r / 255;
}

}  // namespace

// At 6 bits a character this gives 48 bits of user fragment and 144 bits of password, above the 24
// and 128 bits that ICE requires.
IceCredentials IceCredentials::random() { return {random_text(8), random_text(24)}; }

IceAgent::IceAgent(IceCredentials local, bool controlling, std::uint64_t tie_breaker)
    : local_(std::move(local)), controlling_(controlling), tie_breaker_(tie_breaker) {}

// Setting the current state again queues nothing, so callers can set a state without checking
// first and the poller sees real transitions, in order.
void IceAgent::set_state(IceState s) {
  if (s == state_) return;
  state_ = s;
  state_changes_.push_back(s);
}

void IceAgent::set_remote_credentials(const IceCredentials& remote, Instant now) {
  // The first answer after a restart offer completes the restart (the peer must have changed its
  // credentials too, but ours changed whatever it did).
  if (pending_local_) {
    // From here on requests that still name the old user fragment are no longer accepted.
    local_ = *pending_local_;
    pending_local_.reset();
    // Outstanding requests were encoded with the old credentials and hold pair indices that may be
    // about to vanish, so they must go before the pairs change.
    transactions_.clear();
    triggered_.clear();
    if (discard_on_restart_) {
      // Pairs index into locals_, so both are cleared together. remotes_ stays, and local
      // candidates added later are paired with it again.
      locals_.clear();
      pairs_.clear();
    } else {
      for (auto& p : pairs_) {
        p.state = PairState::Waiting;
        p.nominate = p.nominated = false;
      }
    }
    discard_on_restart_ = false;
    // The index and the consent timer are dropped, but selected_ is left alone: it holds plain
    // addresses, which is what lets data flow on the old path during the new checks.
    selected_pair_.reset();
    consent_next_.reset();
    nominating_ = false;
    remote_ = remote;
    checking_since_ = now;
    set_state(IceState::Checking);
    return;
  }
  remote_ = remote;
  // Past New, and without a pending restart, a further call just swaps the credentials; pairs and
  // running checks are left as they are.
  if (state_ == IceState::New) {
    checking_since_ = now;
    set_state(IceState::Checking);
  }
}

void IceAgent::restart(IceCredentials fresh, bool discard_local_candidates) {
  // local_ stays in force until the answer arrives, and requests naming either user fragment are
  // accepted meanwhile.
  pending_local_ = std::move(fresh);
  // The flag accumulates, so a second restart before the answer cannot cancel a discard asked for
  // by the first.
  discard_on_restart_ = discard_on_restart_ || discard_local_candidates;
}

std::optional<Candidate> IceAgent::add_local_candidate(const Candidate& candidate) {
  if (candidate.component != 1) return std::nullopt;
  // The same address under another kind is not a duplicate here; add_pair sorts out whether it
  // leads to a new pair.
  for (const auto& c : locals_)
    if (c.address == candidate.address && c.kind == candidate.kind) return std::nullopt;
  locals_.push_back(candidate);
  rebuild_pairs_for_local(locals_.size() - 1);
  return candidate;
}

void IceAgent::add_remote_candidate(const Candidate& candidate, Instant) {
  if (candidate.component != 1) return;
  if (auto i = find_remote(candidate.address)) {
    // A signalled candidate replaces what a check taught us about the same address.
    if (remotes_[*i].kind == CandidateKind::PeerReflexive) {
      // The address keeps its index, so existing pairs stay valid and need just their priorities
      // worked out again.
      remotes_[*i].kind = candidate.kind;
      remotes_[*i].priority = candidate.priority;
      remotes_[*i].foundation = candidate.foundation;
      recompute_priorities();
    }
    return;
  }
  if (remotes_.size() >= 64) return;  // a bound on what a peer can make us check
  remotes_.push_back(candidate);
  rebuild_pairs_for_remote(remotes_.size() - 1);
}

void IceAgent::rebuild_pairs_for_remote(std::size_t r) {
  for (std::size_t l = 0; l < locals_.size(); ++l) add_pair(l, r);
}

void IceAgent::rebuild_pairs_for_local(std::size_t l) {
  for (std::size_t r = 0; r < remotes_.size(); ++r) add_pair(l, r);
}

void IceAgent::add_pair(std::size_t l, std::size_t r) {
  // A server-reflexive candidate is checked through its base; when a host candidate with that
  // address exists the pair would be redundant.
  if (locals_[l].kind == CandidateKind::ServerReflexive) {
    for (std::size_t i = 0; i < locals_.size(); ++i)
      if (i != l && locals_[i].send_address() == locals_[l].send_address()) return;
  }
  // Compared by send address, not by index: a host candidate added after the server-reflexive one
  // that shares its base would send the same packets, so it gets no second pair for this remote.
  for (const auto& p : pairs_)
    if (locals_[p.local].send_address() == locals_[l].send_address() && p.remote == r) return;
  Pair p;
  p.local = l;
  p.remote = r;
  p.priority = pair_priority(p);
  pairs_.push_back(p);
}

// Both peers must reach the same number, so the inputs are ordered by role, not by local and
// remote. The lower priority dominates and the last bit breaks ties: controlling 3 and controlled
// 2 give (2 << 32) + 7, the reverse gives (2 << 32) + 6.
std::uint64_t IceAgent::pair_priority(const Pair& p) const {
  const std::uint64_t lp = locals_[p.local].priority;
  const std::uint64_t rp = remotes_[p.remote].priority;
  const std::uint64_t g = controlling_ ? lp : rp;
  const std::uint64_t d = controlling_ ? rp : lp;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

// Needed after a role switch as well as a priority change, since g and d trade places in
// pair_priority.
void IceAgent::recompute_priorities() {
  for (auto& p : pairs_) p.priority = pair_priority(p);
}

std::optional<std::size_t> IceAgent::find_local_by_send_address(const SocketAddr& a) const {
  for (std::size_t i = 0; i < locals_.size(); ++i)
    if (locals_[i].send_address() == a) return i;
  return std::nullopt;
}

std::optional<std::size_t> IceAgent::find_remote(const SocketAddr& a) const {
  for (std::size_t i = 0; i < remotes_.size(); ++i)
    if (remotes_[i].address == a) return i;
  return std::nullopt;
}

std::optional<std::size_t> IceAgent::find_pair(std::size_t l, std::size_t r) const {
  // The pair may be stored under another local candidate with the same send address, so matching
  // on the index l alone would miss it.
  const auto addr = locals_[l].send_address();
  for (std::size_t i = 0; i < pairs_.size(); ++i)
    if (pairs_[i].remote == r && locals_[pairs_[i].local].send_address() == addr) return i;
  return std::nullopt;
}

bool IceAgent::knows_path(const SocketAddr& local, const SocketAddr& remote) const {
  // Checked first because after a restart the selected path can outlive its entry in pairs_.
  if (selected_ && selected_->local == local && selected_->remote == remote) return true;
  for (const auto& p : pairs_)
    if (p.state != PairState::Failed && locals_[p.local].send_address() == local &&
        remotes_[p.remote].address == remote)
      return true;
  return false;
}

bool IceAgent::accepts(const stun::Message& msg) const {
  if (state_ == IceState::Closed) return false;
  if (msg.type == stun::kBindingRequest) {
    const auto user = msg.username();
    if (!user) return false;
    // The user name reads "ours:theirs". Requiring the colon right after our fragment keeps "abcd"
    // from matching "abcdef:wxyz", and the size test keeps the index in range. This merely routes
    // the message; on_request verifies its integrity.
    auto matches = [&](const IceCredentials& c) {
      return user->size() > c.ufrag.size() && user->compare(0, c.ufrag.size(), c.ufrag) == 0 &&
             (*user)[c.ufrag.size()] == ':';
    };
    return matches(local_) || (pending_local_ && matches(*pending_local_));
  }
  if (msg.type == stun::kBindingSuccess || msg.type == stun::kBindingError) {
    for (const auto& t : transactions_)
      if (t.id == msg.transaction) return true;
  }
  return false;
}

void IceAgent::handle_stun(Instant now, const Datagram& d, const stun::Message& msg) {
  if (state_ == IceState::Closed) return;
  if (msg.type == stun::kBindingRequest) on_request(now, d, msg);
  else if (msg.type == stun::kBindingSuccess || msg.type == stun::kBindingError) on_response(now, d, msg);
}

void IceAgent::respond(const Datagram& d, const stun::Message& req, std::optional<int> error_code) {
  const auto user = req.username().value_or("");
  // The answer is signed with the password belonging to the fragment the request named, since the
  // peer verifies it with that one. During a restart this can be the pending set.
  const IceCredentials& creds =
      (pending_local_ && user.compare(0, pending_local_->ufrag.size() + 1, pending_local_->ufrag + ":") == 0)
          ? *pending_local_
          : local_;
  stun::Message res;
  res.transaction = req.transaction;
  if (error_code) {
    res.type = stun::kBindingError;
    res.add_error_code(*error_code, *error_code == 487 ? "Role Conflict" : "Bad Request");
  } else {
    res.type = stun::kBindingSuccess;
    res.add_xor_address(stun::kXorMappedAddress, d.source);
  }
  // Addresses are swapped so that the answer leaves from the address the request reached; the
  // peer's on_response would fail the pair otherwise.
  out_.push_back({d.destination, d.source, stun::encode(res, creds.pwd, true)});
}

void IceAgent::on_request(Instant now, const Datagram& d, const stun::Message& msg) {
  const auto user = msg.username();
  if (!user || !msg.has_fingerprint) return;
  const IceCredentials* creds = nullptr;
  if (user->compare(0, local_.ufrag.size() + 1, local_.ufrag + ":") == 0) creds = &local_;
  else if (pending_local_ && user->compare(0, pending_local_->ufrag.size() + 1, pending_local_->ufrag + ":") == 0)
    creds = &*pending_local_;
  if (!creds || !stun::check_integrity(msg, d.bytes, creds->pwd)) return;  // unauthenticated: dropped

  const auto peer_priority = msg.u32(stun::kPriority);
  // The priority is mandatory because it becomes the priority of a peer-reflexive candidate
  // further down.
  if (!peer_priority) {
    respond(d, msg, 400);
    return;
  }

  // Role conflicts (RFC 8445 section 7.3.1.1).
  if (auto theirs = msg.u64(stun::kIceControlling); theirs && controlling_) {
    // Both sides claim to control. The larger tie-breaker keeps the role and answers 487 so that
    // the peer switches; the smaller one yields and goes on to answer the request normally. With
    // ours 9 and theirs 5 we send 487.
    if (tie_breaker_ >= *theirs) {
      respond(d, msg, 487);
      return;
    }
    controlling_ = false;
    recompute_priorities();
  } else if (auto their_tb = msg.u64(stun::kIceControlled); their_tb && !controlling_) {
    // The mirror case, both controlled: the larger tie-breaker takes control and answers normally,
    // the smaller sends 487 and stays controlled.
    if (tie_breaker_ >= *their_tb) {
      controlling_ = true;
      recompute_priorities();
    } else {
      respond(d, msg, 487);
      return;
    }
  }

  // Answered before any pair lookup, so a peer whose checks arrive ahead of its credentials still
  // gets its responses.
  respond(d, msg, std::nullopt);

  // A request over a pair we cannot send on (unknown local address) is answered, nothing more.
  const auto l = find_local_by_send_address(d.destination);
  if (!l) return;
  auto r = find_remote(d.source);
  if (!r) {
    if (remotes_.size() >= 64) return;
    Candidate prflx;
    prflx.kind = CandidateKind::PeerReflexive;
    prflx.address = d.source;
    prflx.priority = *peer_priority;
    prflx.foundation = "prflx" + std::to_string(remotes_.size());
    remotes_.push_back(prflx);
    rebuild_pairs_for_remote(remotes_.size() - 1);
    r = remotes_.size() - 1;
  }
  auto pi = find_pair(*l, *r);
  if (!pi) return;
  // Taken after rebuild_pairs_for_remote, which may reallocate pairs_ and leave an earlier
  // reference dangling.
  Pair& pair = pairs_[*pi];
  const bool use_candidate = msg.find(stun::kUseCandidate) != nullptr;
  if (use_candidate && !controlling_) {
    // If our own check of this pair has not succeeded yet, the flag is kept and on_pair_succeeded
    // selects the pair later.
    pair.nominated = true;
    if (pair.state == PairState::Succeeded) {
      select(*pi, now);
      return;
    }
  }
  // A failed pair gets another chance, since the peer's request shows the path may work now. It
  // has to be Waiting, or handle_timeout would skip its queue entry. A check already in progress
  // is left to finish.
  if (pair.state == PairState::Waiting || pair.state == PairState::Failed) {
    pair.state = PairState::Waiting;
    if (std::find(triggered_.begin(), triggered_.end(), *pi) == triggered_.end()) triggered_.push_back(*pi);
  }
  if (state_ == IceState::New && remote_) set_state(IceState::Checking);
}

void IceAgent::on_response(Instant now, const Datagram& d, const stun::Message& msg) {
  auto it = std::find_if(transactions_.begin(), transactions_.end(),
                         [&](const Transaction& t) { return t.id == msg.transaction; });
  if (it == transactions_.end() || !remote_) return;
  // A response that fails this test leaves the transaction in place, so the genuine one can still
  // complete it.
  if (!stun::check_integrity(msg, d.bytes, remote_->pwd)) return;
  // Copied because the erase below invalidates the iterator while the fields are still needed.
  const Transaction t = *it;
  transactions_.erase(it);
  if (t.pair >= pairs_.size()) return;
  Pair& pair = pairs_[t.pair];
  // The answer must travel the exact reverse of the request's path, otherwise it says nothing
  // about this pair.
  const bool symmetric =
      d.source == remotes_[pair.remote].address && d.destination == locals_[pair.local].send_address();
  if (msg.type == stun::kBindingError) {
    if (msg.error_code() == 487 && !t.consent) {
      // The peer kept its role, so ours flips and the pair is queued for a new check. The old
      // request cannot be resent, as the role is encoded in it.
      controlling_ = !controlling_;
      recompute_priorities();
      pair.state = PairState::Waiting;
      triggered_.push_back(t.pair);
    } else if (!t.consent) {
      pair.state = PairState::Failed;
    }
    return;
  }
  if (!symmetric) {
    if (!t.consent) pair.state = PairState::Failed;
    return;
  }
  if (t.consent) {
    // Stamped by authenticated answers to consent checks; handle_timeout measures silence from
    // here.
    consent_last_ = now;
    if (state_ == IceState::Disconnected) set_state(IceState::Connected);
    return;
  }
  on_pair_succeeded(t.pair, t.use_candidate, now);
}

void IceAgent::on_pair_succeeded(std::size_t pi, bool use_candidate, Instant now) {
  Pair& pair = pairs_[pi];
  pair.state = PairState::Succeeded;
  if (controlling_) {
    if (use_candidate) {
      select(pi, now);
      return;
    }
    if (!nominating_ && !selected_pair_) {
      // Regular nomination of the best valid pair.
      std::size_t best = pi;
      // Compares the pairs that have succeeded so far; higher-priority pairs still being checked
      // are not waited for.
      for (std::size_t i = 0; i < pairs_.size(); ++i)
        if (pairs_[i].state == PairState::Succeeded && pairs_[i].priority > pairs_[best].priority) best = i;
      // Set before the second check goes out, so that other pairs succeeding in the meantime do
      // not start a nomination of their own. The pair is selected when this check is answered.
      nominating_ = true;
      start_check(best, now, true, false);
    }
  } else if (pair.nominated) {
    select(pi, now);
  }
}

void IceAgent::select(std::size_t pi, Instant now) {
  selected_pair_ = pi;
  // Addresses are copied so that the path does not depend on indices that a restart may clear.
  selected_ = Path{locals_[pairs_[pi].local].send_address(), remotes_[pairs_[pi].remote].address};
  nominating_ = false;
  // Selection counts as the first sign of consent; without it the silence test would run from an
  // older time.
  consent_last_ = now;
  consent_next_ = now + jittered(kConsentInterval);
  set_state(IceState::Connected);
}

void IceAgent::start_check(std::size_t pi, Instant now, bool use_candidate, bool consent) {
  if (!remote_) return;
  Pair& pair = pairs_[pi];
  Transaction t;
  t.id = random_transaction();
  t.pair = pi;
  t.use_candidate = use_candidate;
  t.consent = consent;
  t.rto = kInitialRto;
  stun::Message req;
  req.type = stun::kBindingRequest;
  req.transaction = t.id;
  // The receiver's fragment comes first, which is the part its accepts() compares.
  req.add_text(stun::kUsername, remote_->ufrag + ":" + local_.ufrag);
  // This is the priority the peer should give our address if it first learns of it from this
  // check.
  req.add_u32(stun::kPriority, candidate_priority(CandidateKind::PeerReflexive));
  req.add_u64(controlling_ ? stun::kIceControlling : stun::kIceControlled, tie_breaker_);
  if (use_candidate) req.add(stun::kUseCandidate, {});
  // The encoded bytes are kept, so retransmissions repeat the same transaction id and any of their
  // answers matches.
  t.request = stun::encode(req, remote_->pwd, true);
  // A consent check leaves the pair Succeeded; marking it InProgress would make a working pair
  // look unproven.
  if (!consent) pair.state = PairState::InProgress;
  transactions_.push_back(std::move(t));
  // The stored element is passed, not the moved-from local, because the send count and timer are
  // updated in place.
  send_transaction(transactions_.back(), now);
}

void IceAgent::send_transaction(Transaction& t, Instant now) {
  const Pair& pair = pairs_[t.pair];
  out_.push_back({locals_[pair.local].send_address(), remotes_[pair.remote].address, t.request});
  ++t.sends;
  // The current timeout is used before it is doubled, so the first wait is 200 ms, not 400 ms.
  t.next_send = now + t.rto;
  t.rto = std::min(t.rto * 2, kMaxRto);
}

void IceAgent::handle_timeout(Instant now) {
  if (state_ == IceState::Closed || state_ == IceState::Failed) return;
  // Retransmissions and given-up transactions.
  for (std::size_t i = 0; i < transactions_.size();) {
    auto& t = transactions_[i];
    if (t.next_send > now) {
      ++i;
      continue;
    }
    // Tested when the wait after the last send has run out. A consent check ends after 4 sends, 3
    // s after the first, which is before the next one is due at 4 s or later.
    if (t.sends >= (t.consent ? 4 : kMaxSends)) {
      // A lost consent check does not fail the pair; the silence limits below decide that.
      if (!t.consent && t.pair < pairs_.size()) {
        pairs_[t.pair].state = PairState::Failed;
        if (t.use_candidate) nominating_ = false;
      }
      // The next transaction slides into slot i, so i is not advanced.
      transactions_.erase(transactions_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    send_transaction(t, now);
    ++i;
  }
  // One new check per pacing interval: triggered checks first, then the best waiting pair.
  if (remote_ && (!next_pace_ || *next_pace_ <= now)) {
    std::optional<std::size_t> next;
    while (!triggered_.empty() && !next) {
      const auto pi = triggered_.front();
      triggered_.pop_front();
      // Entries may be stale by now, for instance when the pair has already been checked as the
      // best waiting one; they are dropped.
      if (pi < pairs_.size() && pairs_[pi].state == PairState::Waiting) next = pi;
    }
    if (!next) {
      for (std::size_t i = 0; i < pairs_.size(); ++i)
        if (pairs_[i].state == PairState::Waiting && (!next || pairs_[i].priority > pairs_[*next].priority)) next = i;
    }
    if (next) {
      start_check(*next, now, false, false);
      next_pace_ = now + kPacing;
    } else {
      // With nothing waiting the pacing is lifted, so a pair added later is checked without delay.
      next_pace_.reset();
    }
  }
  // Consent freshness on the selected pair.
  if (selected_pair_ && consent_next_ && *consent_next_ <= now) {
    start_check(*selected_pair_, now, false, true);
    consent_next_ = now + jittered(kConsentInterval);
  }
  if (selected_pair_) {
    const auto silent = now - consent_last_;
    // The longer limit is tested first, as both hold at 30 s. With the last answer at 0 s, the
    // agent is Disconnected at 10 s and Failed at 30 s; an answer at 12 s brings it back to
    // Connected.
    if (silent >= kConsentExpiry) {
      set_state(IceState::Failed);
      selected_.reset();
      selected_pair_.reset();
    } else if (silent >= kConsentLostAfter && state_ == IceState::Connected) {
      set_state(IceState::Disconnected);
    }
  }
}

// Mirrors the conditions in handle_timeout and must change along with them: a missing deadline
// delays work, and one that handle_timeout does not clear wakes the caller over and over.
std::optional<Instant> IceAgent::next_timeout() const {
  if (state_ == IceState::Closed || state_ == IceState::Failed) return std::nullopt;
  std::optional<Instant> at;
  auto take = [&](Instant t) {
    if (!at || t < *at) at = t;
  };
  for (const auto& t : transactions_) take(t.next_send);
  if (remote_) {
    bool work = !triggered_.empty();
    for (const auto& p : pairs_) work = work || p.state == PairState::Waiting;
    // No pacing time means a check may go out at once, expressed as the clock's epoch, which lies
    // in the past.
    if (work) take(next_pace_.value_or(Instant{}));
  }
  if (selected_pair_ && consent_next_) {
    take(*consent_next_);
    // Once Disconnected, the 10 s mark is past and would fire constantly, so the 30 s mark is
    // reported instead.
    take(consent_last_ + (state_ == IceState::Connected ? kConsentLostAfter : kConsentExpiry));
  }
  return at;
}

std::optional<Datagram> IceAgent::poll_transmit() {
  if (out_.empty()) return std::nullopt;
  auto d = std::move(out_.front());
  out_.pop_front();
  return d;
}

std::optional<IceState> IceAgent::poll_state_change() {
  if (state_changes_.empty()) return std::nullopt;
  auto s = state_changes_.front();
  state_changes_.pop_front();
  return s;
}

void IceAgent::close() {
  transactions_.clear();
  triggered_.clear();
  // Datagrams not yet polled are discarded, while state_changes_ is kept so that Closed can still
  // be polled.
  out_.clear();
  set_state(IceState::Closed);
}

}  // namespace vq::rtc
