#include "vq-engine/input_thread.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "input_fakes.hpp"
#include "vq-transport/channel.hpp"

namespace vq::engine {
namespace {

using namespace std::chrono_literals;
using testing::at;
using testing::button_event;
using testing::InputHost;
using testing::key_event;
using testing::move_event;
using testing::RecordingInjector;
using testing::run_input_body;
using testing::SharedLogInjector;
using testing::text_event;
using testing::wheel_event;
using V = std::vector<std::string>;
namespace in = velmarquin::input::v1;

// The input thread over fakes, passed by the test on a virtual clock (milliseconds).
struct InputRig {
  InputHost host;
  RecordingInjector injector;
  EngineShared shared;
  transport::Sender<transport::DriverInput> commands;
  transport::Receiver<transport::DriverInput> sent;
  transport::Sender<transport::MediaRequest> media;
  transport::Receiver<transport::MediaRequest> media_rx;
  std::unique_ptr<InputThread> thread;
  std::uint64_t now = 0;

  InputRig() {
    auto [ctx, crx] = transport::unbounded_channel<transport::DriverInput>();
    commands = ctx;
    sent = std::move(crx);
    auto [mtx, mrx] = transport::unbounded_channel<transport::MediaRequest>();
    media = mtx;
    media_rx = std::move(mrx);
    thread = std::make_unique<InputThread>(InputThread::Deps{host, injector, commands, media, shared});
  }

  void message(const transport::InputInbox& m) { thread->pass(&m, now); }
  void bytes(const ParticipantId& p, transport::Bytes b) { message(transport::input_inbox::Data{p, std::move(b)}); }
  void send(const ParticipantId& p, const in::InputEvent& e) { bytes(p, proto::encode_message(e)); }
  // A pass without a message, `ms` later.
  void idle(std::uint64_t ms = 20) {
    now += ms;
    thread->pass(nullptr, now);
  }
  std::uint64_t applied() const { return shared.input.applied.load(); }
  std::uint64_t refused() const { return shared.input.refused.load(); }

  // The control events sent since the last call, written out.
  V control() {
    V out;
    while (auto d = sent.try_recv()) {
      const auto& c = std::get<transport::TransportCommand>(*d);
      const auto* b = std::get_if<transport::command::BroadcastControl>(&c);
      if (!b) {
        out.push_back("other command");
        continue;
      }
      auto e = proto::decode_message<in::ControlEvent>(b->bytes);
      if (!e.ok()) {
        out.push_back("undecodable");
      } else if (const auto* l = std::get_if<in::Lease>(&e->event)) {
        out.push_back("Lease " + l->holder_participant_id);
      } else if (const auto* p = std::get_if<in::Policy>(&e->event)) {
        out.push_back("Policy " + std::to_string(p->policy.value) + " " + p->restricted_to_participant_id +
                      (p->clipboard_shared ? " clipboard" : ""));
      } else if (std::get_if<in::Displays>(&e->event)) {
        out.push_back("Displays");
      } else if (const auto* z = std::get_if<in::Paused>(&e->event)) {
        out.push_back("Paused " + std::to_string(z->reason.value));
      } else {
        out.push_back("another event");
      }
    }
    return out;
  }
  // The media commands sent since the last call, written out.
  V commands_to_media() {
    V out;
    while (auto r = media_rx.try_recv()) {
      const auto c = to_media_command(std::move(*r));
      if (const auto* s = std::get_if<media_command::SelectDisplay>(&c))
        out.push_back("SelectDisplay " + s->participant + " " + std::to_string(s->display));
      else if (const auto* u = std::get_if<media_command::ControlChannelUp>(&c))
        out.push_back("ControlChannelUp " + u->participant);
      else if (const auto* o = std::get_if<media_command::OpenWindow>(&c))
        out.push_back("OpenWindow " + o->participant + " " + std::to_string(o->display) + (o->may_take ? " may take" : ""));
      else if (const auto* w = std::get_if<media_command::CloseWindow>(&c))
        out.push_back("CloseWindow " + w->participant + " " + std::to_string(w->display));
      else
        out.push_back("other");
    }
    return out;
  }
  V host_calls(HostOperation op) {
    V out;
    for (const auto& c : host.calls_of(op)) out.push_back(c.detail);
    return out;
  }
};

// Soft lock: the first technician to act holds the lease; the other is ignored until the
// holder has been quiet for 750 ms with nothing held; one Lease event per move of the lease.
TEST(InputThread, TheLeaseMovesAfterTheQuietTime) {
  InputRig r;
  r.host.controllers = {"A", "B"};
  r.send("A", move_event(1, at(100, 100)));
  EXPECT_EQ(r.injector.take(), V({"move 100 100"}));
  EXPECT_EQ(r.control(), V({"Lease A"}));
  EXPECT_EQ(r.host_calls(HostOperation::set_lease_holder), V({"A"}));
  EXPECT_EQ(r.shared.lease_holder(), "A");

  r.now = 749;
  r.send("B", move_event(1, at(5, 5)));
  r.send("B", key_event(2, 4, true));
  EXPECT_TRUE(r.injector.take().empty());
  EXPECT_EQ(r.refused(), 2u);
  EXPECT_TRUE(r.control().empty());

  r.now = 760;
  r.send("B", move_event(3, at(5, 5)));
  EXPECT_EQ(r.injector.take(), V({"move 5 5"}));
  EXPECT_EQ(r.control(), V({"Lease B"}));
  EXPECT_EQ(r.host_calls(HostOperation::set_lease_holder), V({"A", "B"}));
  EXPECT_EQ(r.shared.lease_holder(), "B");
  EXPECT_EQ(r.shared.last_lease_holder(), "B");

  // Quiet long enough without anyone else: released, and said so.
  r.idle(750);
  EXPECT_EQ(r.control(), V({"Lease "}));
  EXPECT_EQ(r.shared.lease_holder(), std::nullopt);
  EXPECT_EQ(r.shared.last_lease_holder(), "B");
  EXPECT_EQ(r.host_calls(HostOperation::set_lease_holder), V({"A", "B", "(none)"}));
}

// The thread may wait longer between passes only while no upkeep can fall due: nobody holds the
// lease and no key or button is down. Under free for all a held button alone keeps it busy.
TEST(InputThread, QuietOnlyWithoutLeaseOrHeldInput) {
  InputRig r;
  r.host.controllers = {"A"};
  EXPECT_TRUE(r.thread->quiet());
  r.send("A", key_event(1, 4, true));
  EXPECT_FALSE(r.thread->quiet());
  r.now = 100;
  r.send("A", key_event(2, 4, false));
  EXPECT_FALSE(r.thread->quiet());  // the lease is still held
  r.idle(750);
  EXPECT_EQ(r.shared.lease_holder(), std::nullopt);
  EXPECT_TRUE(r.thread->quiet());

  r.host.policy.free_for_all = true;
  r.idle();
  r.send("A", button_event(3, 1, true));
  EXPECT_EQ(r.shared.lease_holder(), std::nullopt);
  EXPECT_FALSE(r.thread->quiet());
  r.send("A", button_event(4, 1, false));
  EXPECT_TRUE(r.thread->quiet());
}

// A held key keeps the lease; after 10 s of silence the key and the lease go in one pass.
TEST(InputThread, AHeldKeyIsReleasedAfterTenSecondsOfSilence) {
  InputRig r;
  r.host.controllers = {"A", "B"};
  r.send("A", key_event(1, 4, true));
  r.injector.take();
  r.control();
  r.now = 5000;
  r.send("B", key_event(1, 5, true));
  EXPECT_TRUE(r.injector.take().empty());
  r.now = 9999;
  r.idle(0);
  EXPECT_TRUE(r.injector.take().empty());
  r.idle(1);
  EXPECT_EQ(r.injector.take(), V({"key 4 up"}));
  EXPECT_EQ(r.control(), V({"Lease "}));
}

// One press for the first participant, one release for the last; everything a participant
// holds goes when it loses control, leaves, or the session ends.
TEST(InputThread, HeldInputAcrossParticipantsIsReleasedWhenTheyGo) {
  InputRig r;
  r.host.controllers = {"A", "B", "C"};
  r.host.policy.free_for_all = true;
  r.idle();
  EXPECT_EQ(r.control(), V({"Policy 2 "}));
  r.send("A", key_event(1, 225, true));
  r.send("B", key_event(1, 225, true));
  r.send("B", button_event(2, 1, true, at(1, 1)));
  r.send("C", key_event(1, 6, true));
  // C's key is not combined with the Shift the others hold.
  EXPECT_EQ(r.injector.take(),
            V({"key 225 down", "move 1 1", "button 1 down", "key 225 up", "key 6 down", "key 225 down"}));
  EXPECT_TRUE(r.control().empty());  // no lease under free for all

  // A leaves: B still holds Shift.
  r.message(transport::input_inbox::PeerGone{"A"});
  EXPECT_TRUE(r.injector.take().empty());
  // B loses control: noticed by the next pass's sweep.
  r.host.controllers.erase("B");
  r.idle();
  EXPECT_EQ(r.injector.take(), V({"key 225 up", "button 1 up"}));
  EXPECT_FALSE(r.thread->state().participants.count("B"));
  // An event of a participant without control is refused and forgets it.
  r.host.controllers.erase("C");
  r.send("C", key_event(2, 7, true));
  EXPECT_EQ(r.injector.take(), V({"key 6 up"}));
  // The session ends: everybody released, every further input refused, requests still go.
  r.host.controllers = {"D"};
  r.send("D", key_event(1, 8, true));
  r.injector.take();
  r.host.ended = true;
  r.idle();
  EXPECT_EQ(r.injector.take(), V({"key 8 up"}));
  const auto before = r.refused();
  r.send("D", key_event(2, 9, true));
  EXPECT_TRUE(r.injector.take().empty());
  EXPECT_EQ(r.refused(), before + 1);
  in::InputEvent sound;
  sound.set_set_sound().on = true;
  r.send("D", sound);
  EXPECT_EQ(r.host_calls(HostOperation::request_feature), V({"1 D on"}));
}

// Who may act, under each policy.
TEST(InputThread, PermissionsUnderEachPolicy) {
  const struct {
    const char* name;
    bool free_for_all;
    std::optional<ParticipantId> restricted_to;
    std::set<ParticipantId> controllers;
    V acting;    // in this order, each a key press
    V injected;
  } rows[] = {
      {"soft lock: the first one only", false, std::nullopt, {"A", "B"}, {"A", "B", "A"}, {"key 4 down", "key 6 down"}},
      {"free for all: everyone", true, std::nullopt, {"A", "B"}, {"A", "B"}, {"key 4 down", "key 5 down"}},
      {"restricted to B", true, ParticipantId("B"), {"A", "B"}, {"A", "B"}, {"key 5 down"}},
      {"restricted under soft lock", false, ParticipantId("B"), {"A", "B"}, {"A", "B"}, {"key 5 down"}},
      {"no control, no input", true, std::nullopt, {"B"}, {"A", "B"}, {"key 5 down"}},
  };
  for (const auto& row : rows) {
    InputRig r;
    r.host.controllers = row.controllers;
    r.host.policy = InputPolicy{row.free_for_all, row.restricted_to};
    r.idle();
    std::uint32_t usage = 4;
    std::map<ParticipantId, std::uint64_t> seq;
    for (const auto& p : row.acting) r.send(p, key_event(++seq[p], usage++, true));
    EXPECT_EQ(r.injector.take(), row.injected) << row.name;
    EXPECT_EQ(r.applied() + r.refused(), row.acting.size()) << row.name;
  }
}

// Switching to free for all drops the lease and releases what everyone holds; restricting to
// one participant forgets everybody else's input at once.
TEST(InputThread, PolicyChanges) {
  InputRig r;
  r.host.controllers = {"A", "B", "C"};
  r.send("A", key_event(1, 4, true));
  r.send("A", button_event(2, 2, true));
  r.injector.take();
  EXPECT_EQ(r.control(), V({"Lease A"}));

  r.host.policy.free_for_all = true;
  r.idle();
  EXPECT_EQ(r.injector.take(), V({"key 4 up", "button 2 up"}));
  EXPECT_EQ(r.control(), V({"Policy 2 ", "Lease "}));
  EXPECT_TRUE(r.thread->state().participants.count("A"));  // the entry stays

  r.send("A", key_event(3, 5, true));
  r.send("B", key_event(1, 6, true));
  r.send("C", key_event(1, 7, true));
  r.injector.take();
  r.host.policy.restricted_to = "C";
  r.idle();
  EXPECT_EQ(r.injector.take(), V({"key 5 up", "key 6 up"}));
  EXPECT_EQ(r.control(), V({"Policy 2 C"}));
  // The clipboard choice alone: one Policy event.
  r.host.clipboard_shared = true;
  r.idle();
  r.idle();
  EXPECT_EQ(r.control(), V({"Policy 2 C clipboard"}));
  EXPECT_TRUE(r.injector.take().empty());
}

TEST(InputThread, SequenceRateAndSizeChecks) {
  InputRig r;
  r.host.controllers = {"A"};
  // A move older than a later key is stale; a key only has to be newer than the last key.
  r.send("A", key_event(9, 4, true));
  r.send("A", move_event(7, at(1, 1)));
  r.send("A", move_event(10, at(2, 2)));
  r.send("A", key_event(8, 4, false));  // no longer than the 9 of the press: refused
  r.send("A", key_event(10, 4, false));
  r.send("A", move_event(10, at(3, 3)));  // not newer than 10
  EXPECT_EQ(r.injector.take(), V({"key 4 down", "move 2 2", "key 4 up"}));
  EXPECT_EQ(r.refused(), 3u);

  // 500 events in one second pass; the 501st does not; the next window counts afresh.
  InputRig q;
  q.host.controllers = {"A"};
  for (std::uint64_t i = 1; i <= 501; ++i) {
    q.now = i;  // all within the first second
    q.send("A", move_event(i, at(std::uint32_t(i), 0)));
  }
  EXPECT_EQ(q.applied(), 500u);
  EXPECT_EQ(q.refused(), 1u);
  q.now = 1001;
  q.send("A", move_event(600, at(0, 0)));
  EXPECT_EQ(q.applied(), 501u);

  // Sizes: 256 bytes are read, 257 are not; text up to 64 characters.
  InputRig s;
  s.host.controllers = {"A"};
  s.send("A", text_event(1, std::string(64, 'x')));
  s.send("A", text_event(2, std::string(65, 'x')));
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "\xd0\xb6";  // 64 characters in 128 bytes
  s.send("A", text_event(3, wide));
  EXPECT_EQ(s.applied(), 2u);
  EXPECT_EQ(s.refused(), 1u);
  auto padded = text_event(4, "");
  padded.text()->text = std::string(256 - 8, 'y');  // seq and the headers take 8 bytes
  auto bytes = proto::encode_message(padded);
  ASSERT_EQ(bytes.size(), 256u);
  s.bytes("A", bytes);
  EXPECT_EQ(s.refused(), 2u);  // 248 characters: read, and refused for its length
  bytes.push_back(0);
  s.bytes("A", bytes);
  s.bytes("A", {0xff, 0xff, 0xff});
  EXPECT_EQ(s.refused(), 4u);
  EXPECT_EQ(s.injector.take().size(), 2u);
}

// An event without any kind passes the checks (and takes the lease) but injects nothing.
TEST(InputThread, AnEmptyEventTakesTheLeaseAndIsRefused) {
  InputRig r;
  r.host.controllers = {"A"};
  in::InputEvent empty;
  empty.seq = 1;
  r.send("A", empty);
  EXPECT_EQ(r.refused(), 1u);
  EXPECT_EQ(r.control(), V({"Lease A"}));
  EXPECT_TRUE(r.injector.take().empty());
}

// A click on a display the technician does not see injects nothing, but a button pressed
// before is still let go there.
TEST(InputThread, ClicksOnAnotherDisplay) {
  InputRig r;
  r.host.controllers = {"A"};
  {
    std::lock_guard lock(r.shared.displays.mutex);
    r.shared.displays.table = {{1, 0, 0, 800, 600, true}, {2, 800, 0, 800, 600, false}};
    r.shared.displays.current = 1;
    r.shared.displays.version = 1;
  }
  r.send("A", button_event(1, 1, true, at(10, 10, 1)));
  EXPECT_EQ(r.injector.take(), V({"target none", "move 10 10", "button 1 down"}));
  r.send("A", button_event(2, 3, true, at(10, 10, 2)));
  r.send("A", button_event(3, 1, false, at(10, 10, 2)));
  EXPECT_EQ(r.injector.take(), V({"button 1 up"}));
  EXPECT_EQ(r.refused(), 2u);
}

TEST(InputThread, RequestsAndWhoMayMakeThem) {
  InputRig r;
  r.host.controllers = {"A", "B"};
  r.host.recipients = {"A", "B", "V"};
  r.host.hiders = {"A"};
  auto req = [](auto set) {
    in::InputEvent e;
    set(e);
    return e;
  };
  const auto select = [&](DisplayId d) { return req([d](in::InputEvent& e) { e.set_select_display().id = d; }); };
  const auto privacy = [&](bool on) { return req([on](in::InputEvent& e) { e.set_set_privacy().on = on; }); };
  const auto open = [&](DisplayId d) { return req([d](in::InputEvent& e) { e.set_open_window().display = d; }); };

  // Nobody holds the lease: a viewer may switch displays and open windows.
  r.send("V", select(2));
  r.send("W", select(3));  // not a recipient
  r.send("V", open(2));
  EXPECT_EQ(r.commands_to_media(), V({"SelectDisplay V 2", "OpenWindow V 2 may take"}));
  // A takes the lease; B may no longer switch, nor take a window over, nor hide the screen.
  r.send("A", move_event(1, at(1, 1)));
  r.send("B", select(2));
  r.send("B", open(3));
  r.send("A", select(3));
  EXPECT_EQ(r.commands_to_media(), V({"OpenWindow B 3", "SelectDisplay A 3"}));
  EXPECT_EQ(r.thread->state().lease_holder, "A");  // requests never take the lease

  r.send("B", privacy(true));
  r.send("V", privacy(true));
  r.send("A", privacy(true));
  r.send("A", privacy(false));
  EXPECT_EQ(r.host_calls(HostOperation::set_privacy_screen), V({"A on", "A off"}));
  r.host.hiders.clear();
  r.send("A", privacy(true));  // control alone does not let it hide the screen
  r.send("A", privacy(false));
  EXPECT_EQ(r.host_calls(HostOperation::set_privacy_screen), V({"A on", "A off", "A off"}));

  // Requests that need nothing.
  r.send("V", req([](in::InputEvent& e) { e.set_set_recording().on = true; }));
  r.send("V", req([](in::InputEvent& e) { e.set_set_sound().on = false; }));
  EXPECT_EQ(r.host_calls(HostOperation::request_feature), V({"0 V on", "1 V off"}));
  r.send("V", req([](in::InputEvent& e) { e.set_close_window().display = 2; }));
  EXPECT_EQ(r.commands_to_media(), V({"CloseWindow V 2"}));
  r.send("V", req([](in::InputEvent& e) { e.set_set_previews().on = true; }));
  r.send("W", req([](in::InputEvent& e) { e.set_set_previews().on = true; }));
  r.send("W", req([](in::InputEvent& e) { e.set_set_previews().on = false; }));
  EXPECT_EQ(r.shared.previews_wanted(), std::set<ParticipantId>({"V"}));
  r.send("V", req([](in::InputEvent& e) { e.set_set_cursor().local = true; }));
  r.send("A", req([](in::InputEvent& e) { e.set_set_cursor().local = true; }));
  r.send("V", req([](in::InputEvent& e) { e.set_set_cursor().local = false; }));
  EXPECT_EQ(r.shared.local_cursor(), std::set<ParticipantId>({"A"}));
  EXPECT_TRUE(r.injector.take() == V({"move 1 1"}));

  // The media loop gone: a switch is refused.
  r.media_rx = {};
  const auto refused = r.refused();
  r.send("A", select(1));
  EXPECT_EQ(r.refused(), refused + 1);
}

// A technician whose control channel opens: everyone hears the lease, the policy, the displays
// and, while the screen is locked, the pause; then the media loop and the host learn of it.
TEST(InputThread, ANewcomerLearnsWhereThingsStand) {
  InputRig r;
  r.host.controllers = {"A"};
  r.send("A", move_event(1, at(1, 1)));
  r.control();
  {
    std::lock_guard lock(r.shared.displays.mutex);
    r.shared.displays.table = {{1, 0, 0, 800, 600, true}};
    r.shared.displays.current = 1;
  }
  r.message(transport::input_inbox::ControlChannelUp{"N"});
  EXPECT_EQ(r.control(), V({"Lease A", "Policy 1 ", "Displays"}));
  EXPECT_EQ(r.commands_to_media(), V({"ControlChannelUp N"}));
  EXPECT_EQ(r.host_calls(HostOperation::announce_features), V({"N"}));

  {
    std::lock_guard lock(r.shared.pause.mutex);
    r.shared.pause.reason = kPauseLocked;
  }
  r.message(transport::input_inbox::ControlChannelUp{"M"});
  EXPECT_EQ(r.control(), V({"Lease A", "Policy 1 ", "Displays", "Paused 1"}));
  EXPECT_EQ(r.commands_to_media(), V({"ControlChannelUp M"}));
  EXPECT_EQ(r.host_calls(HostOperation::announce_features), V({"N", "M"}));
}

// When the lease holder leaves, the same pass releases the lease.
TEST(InputThread, TheHolderLeaving) {
  InputRig r;
  r.host.controllers = {"A"};
  r.send("A", button_event(1, 1, true, at(1, 1)));
  r.injector.take();
  r.control();
  r.message(transport::input_inbox::PeerGone{"A"});
  EXPECT_EQ(r.injector.take(), V({"button 1 up"}));
  EXPECT_EQ(r.control(), V({"Lease "}));
}

// The thread as the transport runs it: the inbox closing releases whatever is still held, and
// the lease and the viewers' cursor mode reach the shared record.
TEST(InputThread, RunsUntilTheInboxCloses) {
  InputHost host;
  host.controllers = {"A"};
  auto shared = std::make_shared<EngineShared>();
  auto [commands, sent] = transport::unbounded_channel<transport::DriverInput>();
  auto [media, media_rx] = transport::unbounded_channel<transport::MediaRequest>();
  auto [inbox, inbox_rx] = transport::unbounded_channel<transport::InputInbox>();
  auto log = std::make_shared<V>();
  auto host_ptr = std::shared_ptr<SessionHost>(&host, [](SessionHost*) {});
  transport::InputThreadArgs args{commands, media, std::move(inbox_rx), host_ptr, nullptr};
  std::thread t([&, args = std::move(args)]() mutable {
    run_input_thread_main(std::move(args), shared, [log] { return std::make_unique<SharedLogInjector>(log); });
  });
  in::InputEvent cursor;
  cursor.set_set_cursor().local = true;
  inbox.send(transport::input_inbox::Data{"A", proto::encode_message(cursor)});
  inbox.send(transport::input_inbox::Data{"A", proto::encode_message(key_event(1, 4, true))});
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (shared->lease_holder() != "A" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(shared->lease_holder(), "A");
  EXPECT_EQ(shared->local_cursor(), std::set<ParticipantId>({"A"}));
  inbox.reset();
  t.join();
  EXPECT_EQ(*log, V({"key 4 down", "key 4 up"}));
}

// The input body as the engine makes it from its devices: with a stamp, the time of each injected
// step is noted there (a failed step too: text can fail after part of it was typed) and input
// that is not injected notes nothing; without one, the same steps are injected and nothing else
// changes.
TEST(InputThread, TheEngineNotesWhenItInjectsWhereTheHostAsks) {
  struct Case {
    const char* name;
    bool stamped;
    bool failing;
    ParticipantId sender;  // "A" may control, "B" may not
    V injected;
    bool noted;
  } cases[] = {
      {"off", false, false, "A", {"key 4 down", "key 4 up"}, false},
      {"on", true, false, "A", {"key 4 down", "key 4 up"}, true},
      {"on, failing", true, true, "A", {"key 4 down", "key 4 up"}, true},
      {"on, not injected", true, false, "B", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputHost host;
    host.controllers = {"A"};
    auto log = std::make_shared<V>();
    MediaDevices devices;
    devices.inputs = [log, failing = c.failing] { return std::make_unique<SharedLogInjector>(log, failing); };
    auto stamp = c.stamped ? std::make_shared<InjectionStamp>() : nullptr;
    devices.injections = stamp;
    auto engine = make_session_engine(std::move(devices));
    const std::uint64_t before = InjectionStamp::now_ms();
    run_input_body(engine.bodies, std::shared_ptr<SessionHost>(&host, [](SessionHost*) {}),
                   {{c.sender, key_event(1, 4, true)}});
    const std::uint64_t after = InjectionStamp::now_ms();
    EXPECT_EQ(*log, c.injected);
    if (!stamp) continue;
    const auto noted = stamp->last();
    EXPECT_EQ(noted.has_value(), c.noted);
    if (noted) {
      EXPECT_GE(*noted, before);
      EXPECT_LE(*noted, after);
    }
  }
}

TEST(InjectionStamp, NoneUntilRecordedThenTheLastTime) {
  InjectionStamp stamp;
  EXPECT_EQ(stamp.last(), std::nullopt);
  stamp.record(0);
  EXPECT_EQ(stamp.last(), 0u);
  stamp.record(1'000);
  stamp.record(900);
  EXPECT_EQ(stamp.last(), 900u);
}

// Pointer motion is a step (an idle counter takes it for input) but presses nothing: the person's
// answers do not wait for it.
TEST(InjectionStamp, MotionIsAStepThatPressesNothing) {
  InjectionStamp stamp;
  stamp.record_motion(5'000);
  EXPECT_EQ(stamp.last(), 5'000u);
  EXPECT_EQ(stamp.last_press(), std::nullopt);
  EXPECT_FALSE(stamp.in_play(5'000, 1'000));
  stamp.record(6'000);
  stamp.record_motion(9'000);
  EXPECT_EQ(stamp.last(), 9'000u);
  EXPECT_EQ(stamp.last_press(), 6'000u);
  EXPECT_TRUE(stamp.in_play(6'999, 1'000));
  EXPECT_FALSE(stamp.in_play(7'000, 1'000));
}

}  // namespace
}  // namespace vq::engine
