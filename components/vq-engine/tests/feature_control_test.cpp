/*
 * Drives requests for recording and sound through a GrantedSession and checks both the state left
 * behind and the events sent. A FeatureSite ties the session, its lock, the transport slot, a
 * clock and a publish callback together for request_feature, announce_features and
 * send_feature_state. A request may add a participant as asking, move the open question along or
 * turn a feature off; afterwards the connected participants are told the state as each of them
 * sees it. The tests set the clock by hand and read the events back with drain().
 */
#include <gtest/gtest.h>

#include "vq-engine/feature_control.hpp"
#include "vq-proto/data_channel.hpp"

namespace vq::engine {
namespace {

namespace in = velmarquin::input::v1;
using transport::DriverInput;

constexpr std::uint8_t kAll = kGrantTransferFiles | kGrantHideScreen | kGrantRecord | kGrantHear | kGrantSeeWindows;

// A session with technicians "a" and "b", both consented and granted everything until 100 s,
// and a transport slot whose commands the test reads.
class FeatureControlTest : public ::testing::Test {
 protected:
  // Participant "b" is listed before "a" so that snapshot order can be told apart from order by
  // id. The grants run out at 100'000 on the same millisecond clock as now, which starts at 1000.
  FeatureControlTest() {
    state.active = true;
    state.participants = {{"b", true}, {"a", true}};
    state.grants.emplace();
    for (const char* id : {"a", "b"}) {
      EXPECT_TRUE(record_consent(*state.grants, id, true).ok());
      state.grants->grants[id] = GrantRecord{100'000, kAll, true, true};
    }
    auto [tx, rx] = transport::unbounded_channel<DriverInput>();
    slot.fill(tx);
    commands = std::move(rx);
  }

  // The callbacks capture this, so a site made once follows later changes to now and to the
  // grants. It refers to the fixture's members and must not outlive it.
  FeatureSite site() {
    return FeatureSite{lock, state, slot, [this] { return now; }, [this] { ++published; },
                       [this] { return list_connected_participants(state, now); }};
  }

  struct Sent {
    std::string to;
    in::ControlEvent event;
  };
  // Takes everything waiting, in sending order, so a second call sees only newer events. Anything
  // but a SendControl command makes std::get throw.
  std::vector<Sent> drain() {
    std::vector<Sent> out;
    while (auto item = commands.try_recv()) {
      auto& control = std::get<transport::command::SendControl>(std::get<transport::TransportCommand>(*item));
      auto decoded = proto::decode_message<in::ControlEvent>(control.bytes);
      EXPECT_TRUE(decoded.ok());
      out.push_back({control.peer, decoded.value()});
    }
    return out;
  }
  // Throws when the event is of another kind, so it also checks the kind.
  static in::Recording recording_of(const Sent& s) { return std::get<in::Recording>(s.event.event); }

  std::mutex lock;
  GrantedSession state;
  TransportSlot slot;
  transport::Receiver<DriverInput> commands;
  std::uint64_t now = 1000;
  int published = 0;
};

TEST_F(FeatureControlTest, GrantAllowsFeatureOnlyForPresentGrantedParticipantsOfAnActiveSession) {
  struct Case {
    const char* name;
    std::function<void(GrantedSession&)> change;
    std::uint64_t at;
    bool expected;
  };
  // Each case breaks one condition and leaves the others intact. participants[1] is "a", the one
  // asked about. The last case shows that the expiry is exclusive: at 100'000 the grant has
  // already ended.
  const Case cases[] = {
      {"everything in place", [](GrantedSession&) {}, 1000, true},
      {"ended mark", [](GrantedSession& s) { s.ended = true; }, 1000, false},
      {"phase not active", [](GrantedSession& s) { s.active = false; }, 1000, false},
      {"offline in snapshot", [](GrantedSession& s) { s.participants[1].online = false; }, 1000, false},
      {"no grant table", [](GrantedSession& s) { s.grants.reset(); }, 1000, false},
      {"no consent", [](GrantedSession& s) { s.grants->consents.erase("a"); }, 1000, false},
      {"grant without the flag", [](GrantedSession& s) { s.grants->grants["a"].flags = kAll & ~kGrantRecord; }, 1000, false},
      {"grant expiring now", [](GrantedSession&) {}, 100'000, false},
  };
  for (const auto& c : cases) {
    // Every case changes its own copy, so one broken condition does not leak into the next.
    GrantedSession copy = state;
    c.change(copy);
    EXPECT_EQ(grant_allows_feature(copy, FeatureKind::recording, "a", c.at), c.expected) << c.name;
  }
  // The sound flag is its own bit.
  state.grants->grants["a"].flags = kGrantRecord;
  EXPECT_TRUE(grant_allows_feature(state, FeatureKind::recording, "a", now));
  EXPECT_FALSE(grant_allows_feature(state, FeatureKind::sound, "a", now));
}

TEST_F(FeatureControlTest, ConnectedParticipantsFollowSnapshotOrderAndViewRights) {
  // The order is that of the snapshot, not by id. Losing can_view removes one participant, while
  // an ended session or a missing grant table empties the list.
  EXPECT_EQ(list_connected_participants(state, now), (std::vector<ParticipantId>{"b", "a"}));
  state.grants->grants["b"].can_view = false;
  EXPECT_EQ(list_connected_participants(state, now), (std::vector<ParticipantId>{"a"}));
  state.ended = true;
  EXPECT_TRUE(list_connected_participants(state, now).empty());
  state.ended = false;
  state.grants.reset();
  EXPECT_TRUE(list_connected_participants(state, now).empty());
}

TEST_F(FeatureControlTest, RequestOpensQuestionAndEveryRecipientHearsOfIt) {
  auto s = site();
  request_feature(s, FeatureKind::recording, "a", true);
  // A turn-on request does not switch the feature on; it only queues the participant and opens the
  // question. Nothing is added to feature_changes until a feature really changes.
  EXPECT_EQ(state.recording.participants.at("a"), FeatureEntry::asking);
  EXPECT_EQ(state.recording.pending, (std::vector<ParticipantId>{"a"}));
  EXPECT_EQ(state.recording.question.participant, "a");
  EXPECT_EQ(state.recording.question.since, 1000u);
  EXPECT_TRUE(state.feature_changes.empty());
  EXPECT_EQ(published, 1);

  auto sent = drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].to, "b");
  EXPECT_EQ(sent[1].to, "a");
  // The fields are: allowed by the grant, on, asking, ids with the feature on, not shown. Only the
  // asking technician gets asking set; "b" gets the same event without it.
  EXPECT_EQ(recording_of(sent[1]), (in::Recording{true, false, true, {}, false}));
  EXPECT_EQ(recording_of(sent[0]), (in::Recording{true, false, false, {}, false}));

  // A second technician queues behind the first question.
  now += 10;
  // The second request only joins the queue: the open question keeps its participant and its start
  // at 1000.
  request_feature(s, FeatureKind::recording, "b", true);
  EXPECT_EQ(state.recording.pending, (std::vector<ParticipantId>{"a", "b"}));
  EXPECT_EQ(state.recording.question.participant, "a");
  EXPECT_EQ(state.recording.question.since, 1000u);
  // The first withdraws: the question moves on to the second and its mark is cleared.
  state.recording.question.mark = true;
  now += 10;
  // The clock now stands at 1020, and since takes that value, so the second question gets its own
  // start instead of inheriting 1000.
  request_feature(s, FeatureKind::recording, "a", false);
  EXPECT_EQ(state.recording.question.participant, "b");
  EXPECT_EQ(state.recording.question.since, 1020u);
  EXPECT_FALSE(state.recording.question.mark);
  EXPECT_TRUE(state.feature_changes.empty());  // withdrawn while asking: nothing to report
}

TEST_F(FeatureControlTest, TurningOffAnAllowedFeatureReportsTechnicianChange) {
  auto s = site();
  state.sound.participants["a"] = FeatureEntry::on;
  state.sound.participants["b"] = FeatureEntry::on;
  // Users come out in id order here, unlike the connected participants, which follow the snapshot.
  EXPECT_EQ(list_feature_users(state, FeatureKind::sound, now), (std::vector<ParticipantId>{"a", "b"}));
  state.grants->grants["b"].flags = kGrantRecord;  // no longer hears: filtered, still listed as on
  EXPECT_EQ(list_feature_users(state, FeatureKind::sound, now), (std::vector<ParticipantId>{"a"}));

  request_feature(s, FeatureKind::sound, "a", false);
  // Turning off a feature that was on leaves a change behind with the technician as its reason,
  // and the entry is erased rather than marked off.
  EXPECT_EQ(state.feature_changes,
            (std::vector<FeatureChange>{{FeatureKind::sound, "a", false, kFeatureReasonTechnician}}));
  EXPECT_EQ(state.sound.participants.count("a"), 0u);
  auto sent = drain();
  ASSERT_EQ(sent.size(), 2u);
  // The id list is the same for everyone and not filtered by grants; b may no longer hear.
  auto to_b = std::get<in::Sound>(sent[0].event.event);
  // The first flag is false because "b" lost the sound grant, and the second follows from it,
  // though "b" is still in the id list.
  EXPECT_EQ(to_b, (in::Sound{false, false, false, {"b"}, false}));
}

TEST_F(FeatureControlTest, RepeatWithinOneSecondIsIgnoredButStillAnnounced) {
  auto s = site();
  // The entry is set directly, so the turn-off at 1000 is the first request to be accepted and
  // starts the one-second timer.
  state.recording.participants["a"] = FeatureEntry::on;
  request_feature(s, FeatureKind::recording, "a", false);  // at 1000
  drain();
  // 999 ms after the accepted request is still too early and 2000 is just enough. The ignored try
  // at 1999 must not restart the timer, or the one at 2000 would be refused too.
  now = 1999;
  request_feature(s, FeatureKind::recording, "a", true);
  EXPECT_EQ(state.recording.participants.count("a"), 0u);
  EXPECT_EQ(drain().size(), 2u);  // ignored, yet both technicians hear the state again
  EXPECT_EQ(state.recording.last_request.at("a"), 1000u);  // an ignored request keeps the timer
  now = 2000;
  request_feature(s, FeatureKind::recording, "a", true);
  EXPECT_EQ(state.recording.participants.at("a"), FeatureEntry::asking);
  EXPECT_EQ(state.recording.question.participant, "a");
}

TEST_F(FeatureControlTest, IgnoredRequestsChangeNothing) {
  auto s = site();
  state.recording.not_shown.insert("a");
  state.grants->grants["a"].flags = 0;
  request_feature(s, FeatureKind::recording, "a", true);  // no grant flag
  EXPECT_TRUE(state.recording.participants.empty());
  EXPECT_EQ(state.recording.not_shown.count("a"), 0u);  // a new request clears not_shown
  request_feature(s, FeatureKind::recording, "b", false);  // nothing to turn off
  state.recording.participants["b"] = FeatureEntry::on;
  request_feature(s, FeatureKind::recording, "b", true);  // already on
  EXPECT_EQ(state.recording.participants.at("b"), FeatureEntry::on);
  // Requests refused for lack of a grant or for changing nothing do not start the timer, so they
  // cannot hold up a proper request that follows.
  EXPECT_TRUE(state.recording.last_request.empty());
  EXPECT_TRUE(state.feature_changes.empty());
  // Three ignored requests, each announced to both technicians.
  EXPECT_EQ(drain().size(), 6u);
}

TEST_F(FeatureControlTest, NotShownAndAllowedAsTheTechnicianSeesThem) {
  auto s = site();
  state.recording.not_shown.insert("a");
  state.recording.participants["b"] = FeatureEntry::on;
  announce_features(s, "a");
  announce_features(s, "b");
  auto sent = drain();
  // Each announcement sends Recording and then Sound to the one participant, so entries 0 and 1
  // are for "a" and 2 and 3 for "b".
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(recording_of(sent[0]), (in::Recording{true, false, false, {"b"}, true}));
  EXPECT_EQ(std::get<in::Sound>(sent[1].event.event), (in::Sound{true, false, false, {}, false}));
  EXPECT_EQ(recording_of(sent[2]), (in::Recording{true, true, false, {"b"}, false}));
  // Allowed needs the grant now: without the flag the entry stays on but shows not allowed.
  state.grants->grants["b"].flags = 0;
  // Sends a single kind to a single participant, which is why one event is expected here instead
  // of a pair.
  send_feature_state(s, FeatureKind::recording, "b");
  EXPECT_EQ(recording_of(drain().at(0)), (in::Recording{false, false, false, {"b"}, false}));
}

TEST(FeatureControlNoTransport, EventsAreSkippedWithoutATransport) {
  std::mutex lock;
  GrantedSession state;
  state.active = true;
  TransportSlot slot;
  int published = 0;
  // The list callback does return a recipient, so it is the empty slot alone that keeps the events
  // from being sent.
  FeatureSite s{lock, state, slot, [] { return std::uint64_t{0}; }, [&] { ++published; },
                [] { return std::vector<ParticipantId>{"a"}; }};
  request_feature(s, FeatureKind::sound, "a", true);
  announce_features(s, "a");
  // The request has no grant table behind it and changes nothing, yet it publishes;
  // announce_features does not publish.
  EXPECT_EQ(published, 1);
  EXPECT_FALSE(slot.commands().has_value());
}

TEST(FeatureChanges, PlaceholdersAreReportedNotAppended) {
  GrantedSession state;
  // An empty entry stands for a change that could not be given; it makes the result true and adds
  // nothing to feature_changes. A list of real changes returns false.
  EXPECT_TRUE(record_feature_changes(state, FeatureKind::sound, {std::nullopt}));
  EXPECT_FALSE(record_feature_changes(
      state, FeatureKind::sound, {FeatureChange{FeatureKind::recording, "a", false, kFeatureReasonTechnician}}));
  // The kind of the call wins over the entry's.
  EXPECT_EQ(state.feature_changes,
            (std::vector<FeatureChange>{{FeatureKind::sound, "a", false, kFeatureReasonTechnician}}));
}

}  // namespace
}  // namespace vq::engine
