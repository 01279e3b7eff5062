/*
 * Decides when a recipient becomes a transport peer. A recipient is sent a random check request
 * and is added when a matching commitment comes back, or without one when the wait runs out. The
 * media loop calls remove_departed and then admit in each round, and feeds in commitments, check
 * codes and closures between them. The records per participant are kept without locks, so all
 * calls belong on one thread.
 */
#include "vq-engine/peer_admission.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace vq::engine {

using namespace std::chrono_literals;
namespace cmd = transport::command;

namespace {

// Least time between two check requests to the same participant. The stamp outlives a departure,
// so leaving and coming back at once does not bring a new request early.
constexpr std::chrono::seconds kRequestQuiet{3};
// Counted from the sending of the request: sent at 0 s, a recipient that stays silent is added
// without a commitment in the first round at or after 5 s.
constexpr std::chrono::seconds kAnswerWait{5};
constexpr std::chrono::seconds kAfterClose{3};

// Upper-case digits give -1 too, so a commitment written with them is rejected.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool fill_from_urandom(std::uint8_t* out, std::size_t n) {
  std::FILE* f = std::fopen("/dev/urandom", "rb");
  if (!f) return false;
  bool ok = std::fread(out, 1, n, f) == n;
  std::fclose(f);
  return ok;
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> system_random16() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from `got` and gives up only on another error.
  while (got < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  // The fallback refills all 16 bytes rather than the missing tail. If it fails as well, the
  // caller gets nothing instead of partly filled bytes.
  if (got < bytes.size() && !fill_from_urandom(bytes.data(), bytes.size())) return std::nullopt;
  return bytes;
}

std::string format_check_request(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (auto b : bytes) {
    // High half first and always two digits, so 0x0a becomes "0a" and 16 bytes give 32 characters,
    // the length parse_check_commitment expects.
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  return text;
}

std::optional<CheckCommitment> parse_check_commitment(std::string_view text) {
  auto colon = text.find(':');
  // The form is 32 digits, a colon and 64 digits: 32 + 1 + 64 = 97. A text without a colon fails
  // here too, since npos is not 32.
  if (colon != 32 || text.size() != 97) return std::nullopt;
  auto all_hex = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return hex_value(c) >= 0; });
  };
  std::string_view request = text.substr(0, 32), digits = text.substr(33);
  if (!all_hex(request) || !all_hex(digits)) return std::nullopt;
  CheckCommitment out;
  out.request = std::string(request);
  // Two digits make one byte: "a3" gives 10 << 4 | 3 = 163.
  for (std::size_t i = 0; i < out.commitment.size(); ++i)
    out.commitment[i] = static_cast<std::uint8_t>(hex_value(digits[2 * i]) << 4 | hex_value(digits[2 * i + 1]));
  return out;
}

PeerAdmission::PeerAdmission(SessionHost& host, transport::Sender<transport::DriverInput> commands,
                             transport::Sender<OutgoingSignal> signals, RandomSource random)
    : host_(host), commands_(std::move(commands)), signals_(std::move(signals)), random_(std::move(random)) {}

void PeerAdmission::remove_departed(const std::vector<ParticipantId>& recipients) {
  auto is_recipient = [&](const ParticipantId& p) {
    return std::find(recipients.begin(), recipients.end(), p) != recipients.end();
  };
  for (auto it = known_peers_.begin(); it != known_peers_.end();) {
    if (is_recipient(*it)) {
      ++it;
      continue;
    }
    commands_.send(transport::TransportCommand{cmd::RemovePeer{*it}});
    // Must come before the erase below, because `*it` refers to the element that the erase
    // destroys.
    committed_.erase(*it);
    it = known_peers_.erase(it);
  }
  // Forgetting the request means that a commitment arriving after the departure matches nothing.
  std::erase_if(pending_checks_, [&](const auto& entry) { return !is_recipient(entry.first); });
}

void PeerAdmission::admit(const std::vector<ParticipantId>& recipients, media::Instant now) {
  std::vector<ParticipantId> order(recipients);
  std::sort(order.begin(), order.end());
  order.erase(std::unique(order.begin(), order.end()), order.end());
  for (const auto& p : order)
    if (!known_peers_.count(p)) admit_one(p, now);
}

// Called every round for a recipient that is not yet a peer; moves it at most one step forward,
// from hold-off to request to peer.
void PeerAdmission::admit_one(const ParticipantId& p, media::Instant now) {
  if (auto nb = not_before_.find(p); nb != not_before_.end()) {
    if (now < nb->second) return;
    not_before_.erase(nb);
  }
  if (auto last = last_check_request_.find(p); last != last_check_request_.end()) {
    // A stamp later than `now` also counts as quiet. This test precedes the pending one, so an
    // unanswered request is not looked at in its first 3 s.
    if (last->second > now || now - last->second < kRequestQuiet) return;
  }
  if (auto pending = pending_checks_.find(p); pending != pending_checks_.end()) {
    if (media::elapsed(pending->second.sent_at, now) >= kAnswerWait) {
      pending_checks_.erase(pending);
      add_transport_peer(p, std::nullopt);
    }
    return;
  }
  auto random = random_();
  if (!random) return;  // never a predictable request; the next round tries again
  std::string request = format_check_request(*random);
  signals_.send(OutgoingSignal{p, SignalKind::check_request, request});
  pending_checks_[p] = PendingCheck{std::move(request), now};
  last_check_request_[p] = now;
}

void PeerAdmission::check_commitment(const ParticipantId& p, std::string_view payload,
                                     const std::vector<ParticipantId>& recipients) {
  auto parsed = parse_check_commitment(payload);
  if (!parsed) return;
  if (std::find(recipients.begin(), recipients.end(), p) == recipients.end()) return;
  auto pending = pending_checks_.find(p);
  // The answer must repeat the request still outstanding. Erasing it below makes it good for one
  // use, and a commitment that comes after the wait ran out is ignored.
  if (pending == pending_checks_.end() || pending->second.request != parsed->request) return;
  pending_checks_.erase(pending);
  add_transport_peer(p, parsed->commitment);
}

void PeerAdmission::add_transport_peer(const ParticipantId& p, std::optional<transport::Commitment> commitment) {
  // Read before the move below, after which `commitment` should not be relied on.
  bool with_commitment = commitment.has_value();
  commands_.send(transport::TransportCommand{cmd::AddPeer{p, std::move(commitment)}});
  known_peers_.insert(p);
  if (with_commitment) {
    committed_.insert(p);
  } else {
    committed_.erase(p);
  }
}

void PeerAdmission::peer_closed(const ParticipantId& p, media::Instant now) {
  host_.set_check_code(p, CheckCodeChange::removal());
  // The hold-off is set only for a peer that was known; closed at 10 s, it gets no new request
  // before 13 s.
  if (known_peers_.erase(p)) not_before_[p] = now + kAfterClose;
  committed_.erase(p);
}

void PeerAdmission::check_code(const ParticipantId& p, const std::optional<std::string>& code) {
  bool committed = committed_.count(p) != 0;
  host_.set_check_code(p, code ? CheckCodeChange::of(*code, committed) : CheckCodeChange::no_code(committed));
}

void PeerAdmission::restart_peers() {
  // Answers to the old requests no longer match. The quiet time still applies: a request sent at 0
  // s and cleared at 1 s is replaced at 3 s at the earliest.
  pending_checks_.clear();
  commands_.send(transport::TransportCommand{cmd::RestartPeers{}});
}

}  // namespace vq::engine
