/*
 * Checks how WindowTracks answers requests to watch extra displays, driving it on the test's
 * thread with a manual clock and a stream starter that launches no threads. A test builds a Rig,
 * usually brings it to a usable state with ready(), calls the tracks, and moves time with pass(),
 * which also runs the refresh. What the tracks send is read back through drain() and events(),
 * while host calls, bitrates and stream controls are read straight from the Rig's fields. Streams
 * end when a test says so through the starter, so a stopped stream stays alive until then.
 * Draining before the step under test matters, because the assertions count every command since
 * the last drain.
 */
#include "vq-engine/window_tracks.hpp"

#include <gtest/gtest.h>

#include "fake_capture.hpp"
#include "recording_host.hpp"
#include "vq-proto/data_channel.hpp"

namespace vq::engine {
namespace {

namespace in = velmarquin::input::v1;
namespace cmd = transport::command;
using namespace std::chrono_literals;
using testing::HostCall;
using testing::RecordingHost;
using R = in::WindowRefusalReason;

// Stands in for the stream threads: it keeps the arguments of each started stream, and with them
// the objects a real thread would hold, until end() lets them go.
class FakeStarter final : public WindowStreamStarter {
 public:
  // Makes the next starts fail. The arguments are taken by value, so a refused start also destroys
  // everything they hold.
  bool fail = false;
  // Holds the streams in start order and keeps ended ones as emptied entries, so indexes and the
  // size count starts, not live streams.
  std::vector<WindowStreamArgs> started;
  bool start_stream(WindowStreamArgs args) override {
    if (fail) return false;
    started.push_back(std::move(args));
    return true;
  }
  // The stream thread of display d (the newest one) ends with a status.
  void end(DisplayId d, std::uint8_t status) {
    // Goes from the newest entry back and skips those whose control is gone, so with two streams
    // of one display the first call ends the later one and a second call the earlier one.
    for (auto it = started.rbegin(); it != started.rend(); ++it)
      if (it->display == d && it->control) {
        // The status and the live count are settled before the done sender is dropped, so that
        // whoever waits for the end finds both up to date.
        it->control->set_status(status);
        it->live_streams->fetch_sub(1);
        it->live_streams.reset();
        // Takes the arguments out of the list, so that their remaining contents are destroyed when
        // this function returns and not when the whole starter is.
        WindowStreamArgs gone = std::move(*it);
        it->control.reset();
        return;  // `gone` drops the done sender
      }
  }
};

class Provider final : public WindowCaptureProvider {
 public:
  std::shared_ptr<media::CaptureFactory> capture_factory() override {
    return std::make_shared<testing::FakeCaptureFactory>();
  }
};

// Lays the displays side by side, each 1024 wide: display 3 starts at x = 2 * 1024 = 2048. The
// last field is true for display 1 alone.
media::DisplayInfo display(std::uint32_t id) {
  return media::DisplayInfo{id, std::int32_t(id - 1) * 1024, 0, 1024, 768, id == 1};
}

// The window tracks of a session showing display 1 as its main picture, with displays 2, 3 and 4
// besides it, and technicians a, b and c, all allowed to see windows.
struct Rig {
  // The tracks get references and pointers to these members, so `tracks` is declared last and is
  // therefore destroyed first.
  RecordingHost host;
  transport::Sender<transport::DriverInput> out;
  transport::Receiver<transport::DriverInput> sent;
  FakeStarter starter;
  // The tracks ask for this list, the holder, the display table and the hardware state through
  // callbacks, so a test changes the answer by assigning the field.
  std::vector<ParticipantId> recipients{"a", "b", "c"};
  // Empty while nobody holds the lease.
  std::optional<ParticipantId> holder;
  std::vector<media::DisplayInfo> table{display(1), display(2), display(3), display(4)};
  // Three states: true or false once the main encoder's tier is known, empty while it is not.
  std::optional<bool> hardware = true;
  // Every bitrate handed to the main picture, oldest first; tests look at the last one.
  std::vector<std::uint32_t> main_given;
  BitrateShares bitrates;
  SharedWindowTracks shared_windows;
  SharedDisplays shared_displays;
  std::shared_ptr<media::ManualClock> clock = std::make_shared<media::ManualClock>();
  std::unique_ptr<WindowTracks> tracks;

  Rig() {
    auto [tx, rx] = transport::unbounded_channel<transport::DriverInput>();
    out = tx;
    sent = std::move(rx);
    // The callbacks below capture `this`, so a Rig has to stay where it was built.
    WindowTracks::Deps d{host, out, starter};
    d.recipients = [this] { return recipients; };
    d.lease_holder = [this] { return holder; };
    d.main_display = [] { return std::optional<DisplayId>(1); };
    d.display_table = [this] { return table; };
    d.main_hardware = [this] { return hardware; };
    d.set_main_bitrate = [this](std::uint32_t main, media::Instant) { main_given.push_back(main); };
    d.bitrates = &bitrates;
    d.shared_windows = &shared_windows;
    d.shared_displays = &shared_displays;
    d.clock = clock;
    tracks = std::make_unique<WindowTracks>(std::move(d));
    host.window_viewers = {"a", "b", "c"};
  }
  media::Instant now() { return clock->now(); }
  // Advances the clock before the refresh, so the refresh already sees the new time; pass(0s) is a
  // refresh with no time gone by.
  void pass(media::Duration d) {
    clock->advance(d);
    tracks->refresh(now());
  }
  // Windows available, the link fast, every technician registered; nothing left to read.
  void ready(std::uint32_t target = 3'000'000) {
    tracks->window_source(std::make_shared<Provider>());
    for (auto p : {"a", "b", "c"}) tracks->control_channel_up(p);
    // The link counts as slow at first, and a good target has to last 2 s before that changes;
    // hence the pass of 2 s below.
    tracks->target_bitrate(target, now());
    pass(0s);
    pass(2s);
    // A failed ASSERT returns from this helper alone, which is why it has to return void.
    ASSERT_TRUE(tracks->available());
    ASSERT_FALSE(tracks->slow_link());
    drain();
    host.clear();
  }
  // Takes what is queued without waiting and leaves out driver input that is not a transport
  // command. The queue is empty afterwards, so the next call returns newer commands only.
  std::vector<transport::TransportCommand> drain() {
    std::vector<transport::TransportCommand> all;
    while (auto item = sent.try_recv())
      if (auto* c = std::get_if<transport::TransportCommand>(&*item)) all.push_back(std::move(*c));
    return all;
  }
  // The Windows events each participant got, in order.
  static std::vector<std::pair<ParticipantId, in::Windows>> events(const std::vector<transport::TransportCommand>& all) {
    std::vector<std::pair<ParticipantId, in::Windows>> out;
    for (const auto& c : all)
      if (auto* s = std::get_if<cmd::SendControl>(&c)) {
        // Control messages of other kinds are decoded too, but they carry no Windows event and are
        // passed over.
        auto e = proto::decode_message<in::ControlEvent>(s->bytes).value();
        if (auto* w = e.windows()) out.emplace_back(s->peer, *w);
      }
    return out;
  }
  // `lease_ok` is what the input thread saw of the lease when the request came in; the tracks also
  // ask for the current holder themselves.
  void open(const ParticipantId& p, DisplayId d, bool lease_ok = true) { tracks->open_window(p, d, lease_ok); }
};

// Builds an expected event: windows(true, {}, {}, false) means available, no track listed, nothing
// refused and a link that is not slow.
in::Windows windows(bool available, std::vector<in::WindowTrack> tracks, std::optional<in::WindowRefusal> refused,
                    bool slow) {
  return in::Windows{available, std::move(tracks), std::move(refused), slow};
}

TEST(WindowTracks, AnOpenStartsAStreamGivesASlotAndListsTheTrackOnceItsMidIsKnown) {
  Rig rig;
  rig.ready();
  rig.open("a", 2);
  auto all = rig.drain();
  ASSERT_EQ(rig.starter.started.size(), 1u);
  EXPECT_EQ(rig.starter.started[0].display, 2u);
  EXPECT_TRUE(rig.starter.started[0].captures);
  ASSERT_EQ(all.size(), 3u);
  // The order is checked as well: first the slot is given to the display, then the number of
  // windows is raised, then the participant is told.
  EXPECT_EQ(std::get<cmd::SetWindowSlot>(all[0]).window_id, std::optional<std::uint32_t>(2));
  EXPECT_EQ(std::get<cmd::SetWindowSlot>(all[0]).slot, 0u);
  EXPECT_EQ(std::get<cmd::SetWindowCount>(all[1]).count, 1u);
  // The list of tracks is still empty, because the slot has no mid yet and the participant could
  // not match a track to the display.
  EXPECT_EQ(Rig::events(all), (std::vector<std::pair<ParticipantId, in::Windows>>{{"a", windows(true, {}, {}, false)}}));
  EXPECT_EQ(rig.host.calls_of(HostOperation::report_window_opened), (std::vector<HostCall>{{HostOperation::report_window_opened, "a 2"}}));
  EXPECT_EQ(rig.host.calls_of(HostOperation::set_shared_windows), (std::vector<HostCall>{{HostOperation::set_shared_windows, "2"}}));
  {
    // The lock covers just this read and is released at the end of the block, before the tracks
    // are called again.
    std::lock_guard lock(rig.shared_windows.mutex);
    EXPECT_EQ(rig.shared_windows.displays, std::vector<DisplayId>{2});
  }
  // The split: 3 Mbit/s with one window is 2 + 1.
  auto control = rig.tracks->control_of(2);
  // The main picture weighs two and each window one: 3,000,000 / 3 gives the window 1,000,000 and
  // the main picture 2,000,000.
  ASSERT_TRUE(control);
  EXPECT_FALSE(control->hold.load());
  EXPECT_EQ(control->bitrate.load(), 1'000'000u);
  EXPECT_EQ(rig.main_given.back(), 2'000'000u);
  EXPECT_EQ(rig.bitrates.main.load(), 2'000'000u);
  EXPECT_TRUE(control->viewers().empty());

  // Slot 2 does not exist; slot 0's mid makes the track known.
  control->key_frame_request.store(false);
  // The request flag was cleared just before, so finding it set below shows that the arrival of a
  // viewer asks for a key frame, without which that viewer could not start decoding.
  rig.tracks->window_mids("a", {{0, "3"}, {2, "9"}});
  all = rig.drain();
  EXPECT_EQ(Rig::events(all), (std::vector<std::pair<ParticipantId, in::Windows>>{
                                  {"a", windows(true, {in::WindowTrack{2, "3"}}, {}, false)}}));
  EXPECT_EQ(control->viewers(), (std::vector<WindowViewer>{{"a", 0}}));
  EXPECT_TRUE(control->key_frame_request.load());
  EXPECT_FALSE(rig.tracks->slots().at("a")[1].mid);

  // A key-frame request for the slot reaches the stream.
  control->key_frame_request.store(false);
  // Slot 1 shows no window, so the request has no stream to go to and the flag stays down.
  rig.tracks->window_key_frame_request("a", 1);
  EXPECT_FALSE(control->key_frame_request.load());
  rig.tracks->window_key_frame_request("a", 0);
  EXPECT_TRUE(control->key_frame_request.load());
}

// Each case gets a Rig of its own in which a already watches display 2; `arrange` then creates the
// one condition that must refuse the request.
TEST(WindowTracks, RefusalsAnswerOnlyTheAskerAndChangeNothing) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> arrange;
    ParticipantId who;
    DisplayId display;
    bool lease_ok;
    R reason;
  };
  const std::vector<Case> cases = {
      {"not a window viewer", [](Rig& r) { r.host.window_viewers = {"a", "b"}; r.pass(100ms); }, "c", 3, true,
       R::WINDOW_REFUSAL_REASON_NOT_ALLOWED},
      {"the lease is another's", [](Rig& r) { r.holder = "b"; }, "c", 3, true, R::WINDOW_REFUSAL_REASON_NOT_ALLOWED},
      {"the input thread saw another holder", [](Rig&) {}, "c", 3, false, R::WINDOW_REFUSAL_REASON_NOT_ALLOWED},
      {"not a recipient now", [](Rig& r) { r.recipients = {"a", "b"}; }, "c", 3, true,
       R::WINDOW_REFUSAL_REASON_NOT_ALLOWED},
      {"the main encoder is not on the rate-controlled tier", [](Rig& r) { r.hardware = false; r.pass(100ms); }, "c", 3,
       true, R::WINDOW_REFUSAL_REASON_NO_HARDWARE},
      {"two displays open", [](Rig& r) { r.open("b", 4); }, "c", 3, true, R::WINDOW_REFUSAL_REASON_LIMIT},
      {"four threads alive (three winding down)",
       [](Rig& r) {
         // The fake streams do not end by themselves, so b's three opens and a's first one leave
         // four alive. Only display 4 is still open at the end, so the refusal comes from the
         // threads and not from the limit of two displays.
         r.open("b", 4);
         r.tracks->close_window("b", 4);
         r.open("b", 4);
         r.tracks->close_window("b", 4);
         r.open("b", 4);
         r.tracks->close_window("a", 2);
       },
       "c", 3, true, R::WINDOW_REFUSAL_REASON_LIMIT},
      {"the link is slow",
       [](Rig& r) {
         // A low target alone refuses nothing yet; the link becomes slow once the target has been
         // low for 2 s.
         r.tracks->target_bitrate(1'000'000, r.now());
         r.pass(2s);
       },
       "c", 3, true, R::WINDOW_REFUSAL_REASON_SLOW_LINK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.ready();
    rig.open("a", 2);
    rig.tracks->window_mids("a", {{0, "m0"}});
    c.arrange(rig);
    rig.drain();
    // Taken after `arrange`, so that any difference found later comes from the refused open
    // itself.
    const auto open_before = rig.tracks->viewers_by_display();
    const auto slots_before = rig.tracks->slots();
    const auto started_before = rig.starter.started.size();
    rig.open(c.who, c.display, c.lease_ok);
    const auto all = rig.drain();
    // A single command means that no slot was assigned and no window count changed on the way to
    // the refusal.
    ASSERT_EQ(all.size(), 1u);
    const auto ev = Rig::events(all);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].first, c.who);
    ASSERT_TRUE(ev[0].second.refused);
    EXPECT_EQ(ev[0].second.refused->display, c.display);
    EXPECT_TRUE(ev[0].second.refused->reason == c.reason);
    EXPECT_EQ(rig.tracks->viewers_by_display(), open_before);
    EXPECT_EQ(rig.tracks->slots(), slots_before);
    EXPECT_EQ(rig.starter.started.size(), started_before);
  }
  // The refusing event still lists the asker's own tracks.
  Rig rig;
  rig.ready();
  rig.open("a", 2);
  rig.tracks->window_mids("a", {{0, "m0"}});
  // Takes a's second slot but gets no mid, so display 3 is missing from the list expected below
  // although it is open.
  rig.open("a", 3);
  rig.drain();
  rig.open("a", 4);
  const auto ev = Rig::events(rig.drain());
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].second, windows(true, {in::WindowTrack{2, "m0"}}, in::WindowRefusal{4, R::WINDOW_REFUSAL_REASON_LIMIT}, false));
}

// Unlike a refusal, these requests are dropped without a word, even when the asker is registered.
TEST(WindowTracks, RequestsNobodyMayMakeGetNoAnswer) {
  Rig rig;
  rig.ready();
  rig.tracks->open_window("stranger", 2, true);  // never registered
  rig.open("a", 9);                              // not a display
  rig.open("a", 1);                              // the main picture
  rig.tracks->close_window("a", 3);              // not open
  EXPECT_TRUE(rig.drain().empty());
  EXPECT_TRUE(rig.starter.started.empty());
}

// The lease decides who may start a new display's stream; joining one that already runs costs no
// further stream and is allowed without it.
TEST(WindowTracks, ASecondViewerJoinsTheStreamEvenWhileAnotherHoldsTheLease) {
  Rig rig;
  rig.ready();
  rig.open("a", 2);
  rig.tracks->window_mids("a", {{0, "a0"}});
  rig.holder = "c";
  rig.drain();
  rig.open("b", 2, false);
  EXPECT_EQ(rig.starter.started.size(), 1u);
  auto all = rig.drain();
  EXPECT_EQ(Rig::events(all), (std::vector<std::pair<ParticipantId, in::Windows>>{{"b", windows(true, {}, {}, false)}}));
  auto control = rig.tracks->control_of(2);
  control->key_frame_request.store(false);
  rig.tracks->window_mids("b", {{0, "b0"}});
  // Slots are numbered per participant, so both viewers have slot 0 of their own.
  EXPECT_EQ(control->viewers(), (std::vector<WindowViewer>{{"a", 0}, {"b", 0}}));
  EXPECT_TRUE(control->key_frame_request.load());
  // Opening the same display again changes nothing.
  rig.drain();
  rig.open("b", 2);
  EXPECT_TRUE(rig.drain().empty());
  // A new display is refused while c holds the lease.
  rig.open("b", 3);
  auto ev = Rig::events(rig.drain());
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].second.refused->reason == R::WINDOW_REFUSAL_REASON_NOT_ALLOWED);
}

TEST(WindowTracks, TheLastCloseStopsTheStreamAndAReopenWaitsForTheOldThread) {
  Rig rig;
  rig.ready();
  rig.open("a", 2);
  rig.tracks->window_mids("a", {{0, "a0"}});
  rig.open("b", 2);
  rig.tracks->window_mids("b", {{0, "b0"}});
  auto control = rig.tracks->control_of(2);
  rig.drain();
  rig.host.clear();
  rig.tracks->close_window("a", 2);
  auto all = rig.drain();
  // An empty window id frees the slot, while the stream goes on for b.
  EXPECT_EQ(std::get<cmd::SetWindowSlot>(all[0]).window_id, std::nullopt);
  EXPECT_EQ(control->viewers(), (std::vector<WindowViewer>{{"b", 0}}));
  EXPECT_FALSE(control->stop.load());
  rig.tracks->close_window("b", 2);
  rig.drain();
  EXPECT_TRUE(control->stop.load());
  EXPECT_TRUE(rig.tracks->stream_displays().empty());
  // The stream has been told to stop but has not ended, so it is kept among the retiring ones.
  EXPECT_EQ(rig.tracks->retiring_count(), 1u);
  EXPECT_EQ(rig.main_given.back(), 3'000'000u);
  // One call for two closes: a's close left display 2 shared with b, so the list of shared windows
  // did not change until b left too.
  EXPECT_EQ(rig.host.calls_of(HostOperation::set_shared_windows), (std::vector<HostCall>{{HostOperation::set_shared_windows, ""}}));

  // Reopening keeps the slot's mid (no new track) and hands the old thread to the new one.
  rig.open("a", 2);
  all = rig.drain();
  for (const auto& c : all) EXPECT_FALSE(std::holds_alternative<cmd::SetWindowCount>(c));
  EXPECT_EQ(Rig::events(all).back().second.tracks, (std::vector<in::WindowTrack>{{2, "a0"}}));
  ASSERT_EQ(rig.starter.started.size(), 2u);
  // The old stream passes from the retiring list to the new one as its predecessor, so the
  // retiring count drops to 0 while both still count as live.
  ASSERT_EQ(rig.starter.started[1].predecessors.size(), 1u);
  EXPECT_FALSE(rig.starter.started[1].predecessors[0]->ended());
  EXPECT_EQ(rig.tracks->retiring_count(), 0u);
  EXPECT_EQ(rig.tracks->live_streams(), 2u);
  // Ends the newer of the two streams of display 2; the older one remains the one that is live.
  rig.starter.end(2, kStreamRunning);  // a thread ends
  EXPECT_EQ(rig.tracks->live_streams(), 1u);
}

// The split and the slow rule, moved both by TargetBitrate and by the refresh alone.
TEST(WindowTracks, TheSlowLinkHoldsStreamsAndGivesTheMainPictureEverything) {
  Rig rig;
  rig.ready();
  rig.open("a", 2);
  rig.open("b", 3);
  rig.drain();
  rig.host.clear();
  auto c2 = rig.tracks->control_of(2), c3 = rig.tracks->control_of(3);
  // With two windows the weights are 2 + 1 + 1, so of 3,000,000 each window gets 750,000 and the
  // main picture 1,500,000.
  EXPECT_EQ(c2->bitrate.load(), 750'000u);
  EXPECT_EQ(rig.main_given.back(), 1'500'000u);

  // A dip of 1.5 s changes nothing.
  rig.tracks->target_bitrate(1'900'000, rig.now());
  rig.pass(1500ms);
  // Ends the low spell after 1.5 s. The 2 s that follow belong to the better target, so the link
  // does not turn slow.
  rig.tracks->target_bitrate(2'500'000, rig.now());
  rig.pass(1s);
  rig.pass(1s);
  EXPECT_FALSE(rig.tracks->slow_link());

  // Low for 2 s: the refresh flips it without another target.
  rig.tracks->target_bitrate(1'900'000, rig.now());
  rig.drain();
  // One millisecond short of the limit; the next pass reaches exactly 2 s, which is enough.
  rig.pass(1999ms);
  EXPECT_FALSE(rig.tracks->slow_link());
  rig.pass(1ms);
  EXPECT_TRUE(rig.tracks->slow_link());
  auto ev = Rig::events(rig.drain());
  // All three registered participants are told, including c, who has no window open.
  ASSERT_EQ(ev.size(), 3u);
  for (const auto& [p, w] : ev) EXPECT_TRUE(w.slow) << p;
  EXPECT_TRUE(c2->hold.load());
  EXPECT_TRUE(c3->hold.load());
  EXPECT_EQ(rig.main_given.back(), 1'900'000u);
  EXPECT_EQ(rig.bitrates.target.load(), 1'900'000u);
  // Held streams show nothing to anyone, so the host sees an empty list although both windows stay
  // open.
  EXPECT_EQ(rig.host.calls_of(HostOperation::set_shared_windows), (std::vector<HostCall>{{HostOperation::set_shared_windows, ""}}));

  // Fast again: 2 s later, again through the refresh only.
  rig.host.clear();
  rig.tracks->target_bitrate(4'000'000, rig.now());
  rig.pass(2s);
  EXPECT_FALSE(rig.tracks->slow_link());
  EXPECT_FALSE(c2->hold.load());
  // The same controls go on after the hold: 4,000,000 split 2 + 1 + 1 gives 1,000,000 per window
  // and 2,000,000 for the main picture.
  EXPECT_EQ(c2->bitrate.load(), 1'000'000u);
  EXPECT_EQ(rig.main_given.back(), 2'000'000u);
  EXPECT_EQ(rig.host.calls_of(HostOperation::set_shared_windows), (std::vector<HostCall>{{HostOperation::set_shared_windows, "2 3"}}));
  for (const auto& [p, w] : Rig::events(rig.drain())) EXPECT_FALSE(w.slow) << p;
}

// A stream that ends by itself is noticed by the next refresh, which closes its display for every
// viewer and sends each of them one event. Just the missing encoder is passed on as a refusal; the
// other endings close the window without a reason.
TEST(WindowTracks, EndedStreamsClosedForEveryViewerWithTheReasonTheirStatusGives) {
  struct Case {
    std::uint8_t status;
    std::optional<R> reason;
  } cases[] = {{kStreamNoEncoder, R::WINDOW_REFUSAL_REASON_NO_HARDWARE},
               {kStreamFailedCapture, std::nullopt},
               {kStreamRunning, std::nullopt}};  // ended without being told to
  for (const auto& c : cases) {
    Rig rig;
    rig.ready();
    rig.open("a", 2);
    rig.open("b", 2);
    rig.drain();
    rig.starter.end(2, c.status);
    rig.pass(100ms);
    const auto all = rig.drain();
    EXPECT_TRUE(rig.tracks->viewers_by_display().empty());
    const auto ev = Rig::events(all);
    ASSERT_EQ(ev.size(), 2u);
    for (const auto& [p, w] : ev) {
      EXPECT_TRUE(w.tracks.empty());
      EXPECT_EQ(w.refused.has_value(), c.reason.has_value());
      if (c.reason) {
        EXPECT_TRUE(w.refused->reason == *c.reason);
      }
    }
  }
  // A thread that cannot be started ends at once with status 0.
  Rig rig;
  rig.ready();
  // The refused start leaves no live stream behind, and the refresh then closes the window as it
  // does for any ended stream.
  rig.starter.fail = true;
  rig.open("a", 2);
  EXPECT_EQ(rig.tracks->live_streams(), 0u);
  rig.pass(100ms);
  EXPECT_TRUE(rig.tracks->viewers_by_display().empty());
}

TEST(WindowTracks, LosingThePermissionOrThePeerOrTheDisplayToTheMainPictureClosesItsWindows) {
  Rig rig;
  rig.ready();
  rig.open("a", 2);
  rig.open("b", 2);
  rig.open("b", 3);
  rig.drain();
  // b may no longer see windows: 3 stops, 2 stays for a; b is told.
  rig.host.window_viewers = {"a", "c"};
  rig.pass(100ms);
  auto ev = Rig::events(rig.drain());
  // One event for b although b lost two windows, and none for a, whose window goes on.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "b");
  EXPECT_FALSE(ev[0].second.available);
  EXPECT_EQ(rig.tracks->stream_displays(), std::vector<DisplayId>{2});
  // a goes away: the display closes with it.
  rig.tracks->peer_closed("a");
  EXPECT_TRUE(rig.tracks->stream_displays().empty());
  EXPECT_FALSE(rig.tracks->registered().count("a"));
  EXPECT_FALSE(rig.tracks->slots().count("a"));
  // The main picture takes display 3 from c: c hears of it, and the switch waits for the thread.
  rig.open("c", 3);
  rig.drain();
  // Kept here because the tracks give up the stream later, while its stop flag is still to be
  // checked.
  auto control = rig.tracks->control_of(3);
  // A stream that does not end: the wait is bounded, the display is not released, and the
  // stream is still waited for later.
  const auto retiring = rig.tracks->retiring_count();  // b's stream of display 2 is still ending
  // The wait runs in real time, which the Rig's manual clock does not move, so it is measured with
  // the steady clock.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(rig.tracks->release_display_for_main(3));
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(waited, kReleaseDisplayWait);
  EXPECT_LT(waited, kReleaseDisplayWait + 5s);
  EXPECT_EQ(rig.tracks->retiring_count(), retiring + 1);
  // Ends the stream from a second thread because the release call blocks this one. It finds c's
  // stream, the newest of display 3, and not b's earlier one.
  std::thread ender([&] {
    std::this_thread::sleep_for(20ms);
    rig.starter.end(3, kStreamRunning);
  });
  EXPECT_TRUE(rig.tracks->release_display_for_main(3));
  ender.join();
  // Back to the earlier count: the stream left over from the first, timed-out call was waited for
  // and dropped, and that of display 2 is untouched.
  EXPECT_EQ(rig.tracks->retiring_count(), retiring);
  EXPECT_TRUE(control->stop.load());
  ev = Rig::events(rig.drain());
  // Both release calls together sent c a single event; the second had nothing left to close.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "c");
  EXPECT_TRUE(ev[0].second.tracks.empty());
  EXPECT_FALSE(ev[0].second.refused);
}

TEST(WindowTracks, WindowOpenedReachesTheHostAtMostOnceAMinute) {
  Rig rig;
  rig.ready();
  // Opens at 0, 20 and 40 s give one report; the open after the loop comes at exactly 60 s and is
  // reported again. None of these streams ends, so that open makes the fourth live one, the most
  // there can be.
  for (int i = 0; i < 3; ++i) {
    rig.open("a", 2);
    rig.tracks->close_window("a", 2);
    rig.clock->advance(20s);
  }
  EXPECT_EQ(rig.host.calls_of(HostOperation::report_window_opened).size(), 1u);
  rig.open("a", 2);
  EXPECT_EQ(rig.host.calls_of(HostOperation::report_window_opened).size(), 2u);
}

TEST(WindowTracks, WindowsBecomeAvailableOnlyWithACaptureProviderAndARateControlledMainEncoder) {
  Rig rig;
  rig.tracks->control_channel_up("a");
  auto ev = Rig::events(rig.drain());
  ASSERT_EQ(ev.size(), 1u);
  // A new control channel is told the state at once: nothing available, and a slow link because no
  // target has arrived yet.
  EXPECT_EQ(ev[0].second, windows(false, {}, {}, true));
  rig.pass(100ms);
  EXPECT_FALSE(rig.tracks->available());
  rig.drain();
  rig.tracks->window_source(std::make_shared<Provider>());
  // The capture provider alone is not enough: an unknown encoder tier keeps the last state, here
  // unavailable.
  rig.hardware.reset();  // not known yet: stays as it was
  rig.pass(100ms);
  EXPECT_FALSE(rig.tracks->available());
  rig.hardware = true;
  rig.pass(100ms);
  EXPECT_TRUE(rig.tracks->available());
  ev = Rig::events(rig.drain());
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].second.available);
  // Losing it closes every window.
  rig.tracks->target_bitrate(3'000'000, rig.now());
  rig.pass(2s);
  rig.open("a", 2);
  rig.drain();
  rig.hardware = false;
  rig.pass(100ms);
  EXPECT_TRUE(rig.tracks->viewers_by_display().empty());
  EXPECT_TRUE(rig.tracks->stream_displays().empty());
  // The slot stays in a's list, merely free, so a later window can take it again.
  EXPECT_FALSE(rig.tracks->slots().at("a")[0].in_use);
}

}  // namespace
}  // namespace vq::engine
