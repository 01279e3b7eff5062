// The ICE agent against a scripted peer that answers and sends checks as a browser does.
#include <gtest/gtest.h>

#include "ice_agent.hpp"

using namespace vq::rtc;
using namespace std::chrono_literals;

namespace {

// Fixed addresses are enough, since no socket is opened: datagrams pass between agent and test as
// plain values.
const SocketAddr kLocal = *SocketAddr::parse_ip("10.77.0.1", 40000);
const SocketAddr kRemote = *SocketAddr::parse_ip("10.77.0.2", 50000);

// Holds one agent in the controlling role with tie-breaker 1000, and plays the peer by hand. Time
// is the variable now, which moves only when a test moves it, so timeouts of many seconds run
// instantly and repeatably.
struct IceFixture : ::testing::Test {
  IceCredentials ours{"ourf", "our-password-0123456789"};
  IceCredentials theirs{"thrf", "their-password-012345678"};
  IceAgent agent{ours, true, 1000};
  Instant now{};

  void SetUp() override { ASSERT_TRUE(agent.add_local_candidate(*Candidate::host(kLocal))); }

  void add_remote() {
    Candidate c = *Candidate::host(kRemote);
    agent.add_remote_candidate(c, now);
  }
  // Takes everything queued, so a following call sees only what was sent since.
  std::vector<Datagram> drain() {
    std::vector<Datagram> out;
    while (auto d = agent.poll_transmit()) out.push_back(std::move(*d));
    return out;
  }
  // Reading the changes consumes them. Tests also call this for that effect alone, to discard the
  // transitions of the setup.
  std::vector<IceState> states() {
    std::vector<IceState> out;
    while (auto s = agent.poll_state_change()) out.push_back(*s);
    return out;
  }
  // Calls the agent once, at the end of the step. A step of 0 ms runs whatever is due at the
  // current time.
  void advance(Duration d) {
    now += d;
    agent.handle_timeout(now);
  }
  // The peer's success response to one of our checks.
  Datagram answer(const Datagram& check, const std::string& pwd) {
    // The response repeats the request's transaction ID, swaps the two addresses and reports the
    // check's source as the mapped address. Its integrity is keyed with the password passed in, so
    // a test can forge one with a wrong password.
    auto req = stun::parse(check.bytes);
    stun::Message res;
    res.type = stun::kBindingSuccess;
    res.transaction = req->transaction;
    res.add_xor_address(stun::kXorMappedAddress, check.source);
    return {check.destination, check.source, stun::encode(res, pwd, true)};
  }
  // For datagrams the agent must recognise as its own. A failed ASSERT ends only this helper and
  // not the calling test.
  void feed(const Datagram& d) {
    auto msg = stun::parse(d.bytes);
    ASSERT_TRUE(msg.ok());
    ASSERT_TRUE(agent.accepts(*msg));
    agent.handle_stun(now, d, *msg);
  }
  // A check from the peer as its agent would send it.
  Datagram peer_check(SocketAddr from, const IceCredentials& to, bool controlling, std::uint64_t tb,
                      bool use_candidate = false, std::string_view key = {}) {
    stun::Message m;
    m.type = stun::kBindingRequest;
    // The last byte comes from the tie-breaker's low byte, for example 136 for 5000.
    m.transaction = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, static_cast<std::uint8_t>(tb)};
    // A check names its receiver first and is signed with the receiver's password, so here it
    // reads "ourf:thrf" and uses our own. A non-empty key replaces that password for the failure
    // tests.
    m.add_text(stun::kUsername, to.ufrag + ":" + theirs.ufrag);
    m.add_u32(stun::kPriority, 1845501695);
    m.add_u64(controlling ? stun::kIceControlling : stun::kIceControlled, tb);
    if (use_candidate) m.add(stun::kUseCandidate, {});
    return {from, kLocal, stun::encode(m, key.empty() ? std::string_view(to.pwd) : key, true)};
  }
  // Runs a full connect: check, answer, nomination, answer.
  void connect() {
    // The path becomes usable in two rounds: the first answer proves the pair works, then a second
    // check carrying USE-CANDIDATE nominates it. Its state changes stay queued, so callers clear
    // them with states().
    add_remote();
    agent.set_remote_credentials(theirs, now);
    advance(0ms);
    auto checks = drain();
    ASSERT_EQ(checks.size(), 1u);
    feed(answer(checks[0], theirs.pwd));
    auto nomination = drain();
    ASSERT_EQ(nomination.size(), 1u);
    EXPECT_NE(stun::parse(nomination[0].bytes)->find(stun::kUseCandidate), nullptr);
    feed(answer(nomination[0], theirs.pwd));
  }
};

}  // namespace

TEST_F(IceFixture, ChecksCarryShortTermCredentialsAndNominate) {
  add_remote();
  advance(0ms);
  EXPECT_TRUE(drain().empty()) << "no check before the answer's credentials";
  agent.set_remote_credentials(theirs, now);
  advance(0ms);
  auto checks = drain();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].source, kLocal);
  EXPECT_EQ(checks[0].destination, kRemote);
  auto req = stun::parse(checks[0].bytes);
  ASSERT_TRUE(req.ok());
  // Seen from our side the order is turned round, with the peer's fragment first.
  EXPECT_EQ(req->username(), "thrf:ourf");
  EXPECT_TRUE(req->has_fingerprint);
  EXPECT_TRUE(stun::check_integrity(*req, checks[0].bytes, theirs.pwd));
  EXPECT_EQ(req->u64(stun::kIceControlling), 1000u);
  // The first check must not nominate, because the pair has not been proven yet.
  EXPECT_EQ(req->find(stun::kUseCandidate), nullptr);

  feed(answer(checks[0], theirs.pwd));
  auto nomination = drain();
  ASSERT_EQ(nomination.size(), 1u);
  feed(answer(nomination[0], theirs.pwd));
  EXPECT_EQ(states(), (std::vector{IceState::Checking, IceState::Connected}));
  ASSERT_TRUE(agent.selected());
  EXPECT_EQ(agent.selected()->local, kLocal);
  EXPECT_EQ(agent.selected()->remote, kRemote);
}

TEST_F(IceFixture, ResponsesWithBadIntegrityOrFromElsewhereDoNotCount) {
  add_remote();
  agent.set_remote_credentials(theirs, now);
  advance(0ms);
  auto checks = drain();
  ASSERT_EQ(checks.size(), 1u);
  auto forged = answer(checks[0], "not-their-password");
  auto msg = stun::parse(forged.bytes);
  // Handed over directly, as feed() would first require the agent to accept the message. A
  // response signed with the wrong password must not lead to a nomination.
  agent.handle_stun(now, forged, *msg);
  EXPECT_TRUE(drain().empty());
  auto moved = answer(checks[0], theirs.pwd);
  moved.source.port = 1;  // not symmetric
  // The password is right this time. Only the source port differs from where the check was sent,
  // which alone must disqualify the response.
  msg = stun::parse(moved.bytes);
  agent.handle_stun(now, moved, *msg);
  EXPECT_TRUE(drain().empty());
  EXPECT_FALSE(agent.selected());
}

TEST_F(IceFixture, PeerCheckIsAnsweredAndTeachesAPeerReflexiveCandidate) {
  const SocketAddr unknown = *SocketAddr::parse_ip("10.77.0.2", 61000);
  // No remote candidate or credentials are known at this point. The agent can still answer,
  // because verifying the check takes only its own password.
  feed(peer_check(unknown, ours, false, 5));
  auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].source, kLocal);
  EXPECT_EQ(out[0].destination, unknown);
  auto res = stun::parse(out[0].bytes);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->type, stun::kBindingSuccess);
  EXPECT_TRUE(stun::check_integrity(*res, out[0].bytes, ours.pwd));
  // The response tells the peer the address its check came from.
  EXPECT_EQ(res->xor_mapped_address(), unknown);
  EXPECT_EQ(agent.remote_candidate_count(), 1u);
  // Once the answer arrives, the triggered check goes to the learned address.
  agent.set_remote_credentials(theirs, now);
  advance(0ms);
  out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].destination, unknown);
}

TEST_F(IceFixture, UnauthenticatedOrForeignChecksAreNotAnswered) {
  // The user name is correct, so accepts() lets it through and the silence that follows is due to
  // the integrity check. The second case has the right password but a foreign fragment, and
  // accepts() itself turns it away.
  auto bad = peer_check(kRemote, ours, false, 5, false, "wrong password");
  feed(bad);
  EXPECT_TRUE(drain().empty());
  auto foreign = peer_check(kRemote, IceCredentials{"zzzz", ours.pwd}, false, 5);
  EXPECT_FALSE(agent.accepts(*stun::parse(foreign.bytes)));
}

TEST_F(IceFixture, RoleConflicts) {
  struct Case {
    bool peer_controlling;
    std::uint64_t peer_tb;
    std::optional<int> error;  // expected answer: 487 or success
    bool we_control_after;
  };
  // Our tie-breaker is 1000.
  const Case cases[] = {
      {true, 10, 487, true},          // both controlling, ours larger: we keep the role, they switch
      {true, 5000, std::nullopt, false},  // both controlling, theirs larger: we give in
      {false, 5000, std::nullopt, true},  // no conflict
  };
  for (const auto& c : cases) {
    // Each case needs a fresh agent, since losing a conflict changes the role for good.
    IceAgent a{ours, true, 1000};
    a.add_local_candidate(*Candidate::host(kLocal));
    auto d = peer_check(kRemote, ours, c.peer_controlling, c.peer_tb);
    a.handle_stun(now, d, *stun::parse(d.bytes));
    auto res = a.poll_transmit();
    ASSERT_TRUE(res);
    auto msg = stun::parse(res->bytes);
    if (c.error) {
      EXPECT_EQ(msg->error_code(), *c.error);
    } else {
      EXPECT_EQ(msg->type, stun::kBindingSuccess);
    }
    EXPECT_EQ(a.controlling(), c.we_control_after) << c.peer_tb;
  }
}

TEST_F(IceFixture, UnansweredChecksAreRetransmittedThenGivenUp) {
  add_remote();
  agent.set_remote_credentials(theirs, now);
  advance(0ms);
  std::vector<Bytes> sent;
  for (auto& d : drain()) sent.push_back(d.bytes);
  // Jumps from deadline to deadline. The limit of 200 rounds ends the test even if the agent kept
  // rescheduling itself.
  for (int i = 0; i < 200 && agent.next_timeout(); ++i) {
    // A deadline may already lie in the past, and the clock must not run backwards.
    now = std::max(now, *agent.next_timeout());
    agent.handle_timeout(now);
    for (auto& d : drain()) sent.push_back(d.bytes);
  }
  // The first transmission and six repeats.
  ASSERT_EQ(sent.size(), 7u);
  for (const auto& b : sent) EXPECT_EQ(b, sent[0]) << "same transaction each time";
  EXPECT_FALSE(agent.next_timeout()) << "the failed pair leaves nothing to do";
}

TEST_F(IceFixture, ConsentFreshness) {
  connect();
  ASSERT_EQ(agent.state(), IceState::Connected);
  // Clears the Checking and Connected transitions of the setup, so the comparisons below see only
  // what consent causes.
  states();
  // No answers to consent checks: disconnected after 10 s, failed after 30 s.
  int consent_checks = 0;
  // The connection was made at time zero. Running past 11 s crosses the 10 s limit but stays well
  // below 30 s.
  while (now < Instant{} + 11s) {
    now = *agent.next_timeout();
    agent.handle_timeout(now);
    consent_checks += static_cast<int>(drain().size());
  }
  EXPECT_GE(consent_checks, 1);
  EXPECT_EQ(states(), std::vector{IceState::Disconnected});
  // An answer brings the connection back.
  advance(5s);
  auto out = drain();
  ASSERT_FALSE(out.empty());
  // Answering the latest check alone is enough to restore consent.
  feed(answer(out.back(), theirs.pwd));
  EXPECT_EQ(states(), std::vector{IceState::Connected});
  // Runs until no deadline is left, which a failed agent reaches by itself. Disconnected has to
  // come before Failed again, as the recovery restarted the count.
  while (agent.next_timeout()) {
    now = *agent.next_timeout();
    agent.handle_timeout(now);
    drain();
  }
  EXPECT_EQ(states(), (std::vector{IceState::Disconnected, IceState::Failed}));
  EXPECT_FALSE(agent.selected());
}

TEST_F(IceFixture, RestartKeepsThePathUntilTheNewCredentialsNominate) {
  connect();
  states();
  const IceCredentials fresh{"new1", "new-password-0123456789a"};
  agent.restart(fresh, false);
  // The new credentials are only offered for now. They become the local ones when the peer's new
  // credentials arrive, as checked further down.
  EXPECT_EQ(agent.offered_credentials().ufrag, "new1");
  // The peer checks with the new user fragment before its answer reaches us.
  feed(peer_check(kRemote, fresh, false, 5));
  auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  // The response must be signed with the new password, since that is what the peer used for its
  // check.
  EXPECT_TRUE(stun::check_integrity(*stun::parse(out[0].bytes), out[0].bytes, fresh.pwd));
  const IceCredentials their_fresh{"thr2", "their-new-password-01234"};
  theirs = their_fresh;
  agent.set_remote_credentials(their_fresh, now);
  EXPECT_EQ(agent.local_credentials().ufrag, "new1");
  ASSERT_TRUE(agent.selected()) << "media keeps its path during the restart";
  advance(50ms);
  out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(stun::parse(out[0].bytes)->username(), "thr2:new1");
  feed(answer(out[0], their_fresh.pwd));
  auto nomination = drain();
  ASSERT_EQ(nomination.size(), 1u);
  feed(answer(nomination[0], their_fresh.pwd));
  // No Disconnected appears between the two, so the restart did not interrupt the path.
  EXPECT_EQ(states(), (std::vector{IceState::Checking, IceState::Connected}));
}
