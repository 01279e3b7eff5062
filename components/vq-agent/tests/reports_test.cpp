// Device reports and the online run's handling of each device event.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "test_keys.hpp"
#include "vq-agent/online_loop.hpp"
#include "vq-agent/reports.hpp"

namespace vq::agent {
namespace {

using namespace testing;
using signal::Payload;

// A network without sockets: it hands out the list the test filled in and counts the magic
// packets. Returning no error text counts as a send that worked, which is why the wake further
// down is answered as sent.
class Adapters final : public WakeNetwork {
 public:
  std::vector<AdapterAddress> list;
  int sends = 0;
  std::vector<AdapterAddress> list_adapters() override { return list; }
  std::optional<std::string> send_magic_packet(const WakeTarget&) override {
    ++sends;
    return std::nullopt;
  }
};

// Tests change the public field between two reports to imitate a changed system or another person
// at the console.
class Info final : public DeviceInfoSource {
 public:
  DeviceInformation info{"Debian GNU/Linux 12 (bookworm) (kernel 6.1.0)", "ann"};
  DeviceInformation read_device_info() override { return info; }
};

// Collects what would go to the server, in sending order, so tests can look at the last payload or
// count one kind. The sink keeps a pointer to this object, so the object must outlive the sink and
// stay where it is.
struct Sent {
  std::vector<Payload> payloads;
  ReportSink sink(std::uint32_t minor) {
    return {minor, [this](Payload p) { payloads.push_back(std::move(p)); }};
  }
  template <class T>
  int count() const {
    // holds_alternative gives a bool, which adds 0 or 1 for each payload.
    int n = 0;
    for (const auto& p : payloads) n += std::holds_alternative<T>(p);
    return n;
  }
};

AdapterAddress adapter(std::uint8_t last) { return {{192, 168, 1, last}, {2, 0, 0, 0, 0, last}, 24, "eth0"}; }

TEST(Reports, GatedByMinorAndSentOnChange) {
  // The two reports have separate thresholds: minor 34 gets both, 33 gets the network report but
  // no information, and 17 gets neither.
  const struct {
    std::uint32_t minor;
    int info, network;
  } cases[] = {{34, 1, 1}, {33, 0, 1}, {17, 0, 0}};
  for (const auto& c : cases) {
    Adapters net;
    net.list = {adapter(2)};
    Info info;
    Sent sent;
    ReportState state;
    report_device_network(state, net, info, sent.sink(c.minor), true);
    EXPECT_EQ(sent.count<signal::ses::DeviceInfo>(), c.info) << c.minor;
    EXPECT_EQ(sent.count<signal::ses::DeviceNetwork>(), c.network) << c.minor;
    // The adapters are remembered even at minor 17, where nothing was sent.
    EXPECT_TRUE(state.last_adapters);
  }
  Adapters net;
  net.list = {adapter(2)};
  Info info;
  Sent sent;
  ReportState state;
  const auto sink = sent.sink(34);
  // The first unforced call sends because the state is still empty; the second finds the same
  // adapters and stays silent.
  report_device_network(state, net, info, sink, false);
  report_device_network(state, net, info, sink, false);
  EXPECT_EQ(sent.count<signal::ses::DeviceNetwork>(), 1);
  // The last argument forces the report, so an unchanged list goes out a second time.
  report_device_network(state, net, info, sink, true);
  EXPECT_EQ(sent.count<signal::ses::DeviceNetwork>(), 2);
  report_device_info(state, info, sink, false);
  // Over the four calls so far the information went out once; reading the same values again adds
  // nothing.
  EXPECT_EQ(sent.count<signal::ses::DeviceInfo>(), 1);
  // Losing the console user is a change like any other, so an empty name triggers a new report.
  info.info.console_user = "";
  report_device_info(state, info, sink, false);
  EXPECT_EQ(sent.count<signal::ses::DeviceInfo>(), 2);
}

TEST(Reports, FilteringAndBounds) {
  Adapters net;
  // Nine usable adapters, one more than the report carries.
  for (std::uint8_t i = 1; i <= 9; ++i) net.list.push_back(adapter(i));
  // A link-local address is put in front, where it would take the first of the eight places if it
  // were not filtered out before the list is cut.
  net.list.insert(net.list.begin(), AdapterAddress{{169, 254, 1, 1}, {2, 0, 0, 0, 0, 9}, 16, "x"});
  Info info;
  info.info.os_version = "  Debian\x01 " + std::string(200, 'x');
  // One character over what is accepted. Unlike the system version, an overlong user name is not
  // shortened: the field is left empty and the rest of the report is still sent.
  info.info.console_user = std::string(257, 'u');
  Sent sent;
  ReportState state;
  report_device_network(state, net, info, sent.sink(34), true);
  // The information is queued before the network, so the two are read at positions 0 and 1.
  const auto& di = std::get<signal::ses::DeviceInfo>(sent.payloads.at(0));
  // This fixes the order of the steps: the text is cut first and trimmed afterwards. Trimming
  // first would leave the full 120 characters.
  EXPECT_EQ(di.os_version.size(), 120u - 2);  // two blanks trimmed from the first 120
  EXPECT_EQ(di.os_version.substr(0, 7), "Debian ");
  EXPECT_TRUE(di.windows_user.empty());
  const auto& dn = std::get<signal::ses::DeviceNetwork>(sent.payloads.at(1));
  ASSERT_EQ(dn.adapters.size(), 8u);
  // The first entry is adapter(1), so the filtered address left no gap and the order of the list
  // was kept.
  EXPECT_EQ(dn.adapters[0].ipv4, (std::vector<std::uint8_t>{192, 168, 1, 1}));
  EXPECT_EQ(dn.adapters[0].prefix_length, 24u);

  Sent with_ceiling;
  ReportState ceiling_state;
  // With a stored ceiling the network report is held back even when forced, while the information
  // still goes out.
  ceiling_state.ceiling_stored = true;
  report_device_network(ceiling_state, net, info, with_ceiling.sink(34), true);
  EXPECT_EQ(with_ceiling.count<signal::ses::DeviceNetwork>(), 0);
  EXPECT_EQ(with_ceiling.count<signal::ses::DeviceInfo>(), 1);

  Info empty;
  // Blanks and a control character leave no text at all. Such a reading is not sent, even when
  // forced, and is not remembered as the last report.
  empty.info.os_version = " \x02 ";
  Sent none;
  ReportState s;
  report_device_info(s, empty, none.sink(34), true);
  EXPECT_TRUE(none.payloads.empty());
  EXPECT_FALSE(s.last_info);
}

TEST(Reports, SystemVersionFromOsRelease) {
  // PRETTY_NAME wins over NAME, loses its quotes and gets the kernel release in parentheses.
  EXPECT_EQ(system_version_text("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "6.1.0-18-amd64"),
            "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)");
  // Without PRETTY_NAME the text is NAME and VERSION joined by a blank, and an empty kernel
  // release adds no parentheses.
  EXPECT_EQ(system_version_text("NAME=Fedora\nVERSION=\"39\"\n", ""), "Fedora 39");
  // A kernel release alone is not enough to name a system, so the result is empty.
  EXPECT_EQ(system_version_text("", "6.1"), "");
}

// Writes one short line per callback, so a test can compare the whole history of a run, order
// included.
class Log final : public AgentLog {
 public:
  std::vector<std::string> lines;
  void online() override { lines.push_back("online"); }
  void offline(std::optional<std::uint16_t> code) override {
    // A dash stands for a connection that ended without a close code.
    lines.push_back("offline " + (code ? std::to_string(*code) : std::string("-")));
  }
  void policy(const EffectivePolicy& e) override { lines.push_back(std::string("policy view=") + (e.view ? "1" : "0")); }
  void declined(const std::string& session, const std::optional<EffectivePolicy>&, std::string_view reason) override {
    lines.push_back("declined " + session + " " + std::string(reason));
  }
  void busy(const std::string& session) override { lines.push_back("busy " + session); }
};

// Builds the server's online message with a signed policy. The issue time matters to the callers:
// a policy with the same time as the one in force changes nothing, while a later one replaces it.
signal::ses::DeviceOnline online_with_policy(std::uint64_t issued_at, bool view) {
  signal::ses::DevicePolicy p;
  p.device_id = "dev-1";
  p.consent_mode = signal::ses::ConsentMode::CONSENT_MODE_NOTIFY;
  p.allow_view = view;
  p.issued_at = issued_at;
  signal::ses::SignedDevicePolicy s;
  // The policy is encoded once and the signature is made over exactly these bytes; any change to
  // them afterwards would make the signature fail.
  s.policy = ::vq::proto::encode_message(p);
  s.signature = signed_bytes(constants::kDevicePolicyContext, s.policy);
  s.key_id = "k1";
  signal::ses::DeviceOnline o;
  o.organization_name = "Acme";
  o.policy = s;
  return o;
}

// What a run is given: the test's log, network, information and wake memory.
struct RunInputs {
  Log log;
  Adapters net;
  Info info;
  RecentWakeIds recent;
  AgentInputs in;
  // The inputs hold pointers to the neighbouring members, so this object has to stay in place
  // while a run uses it. A copy would still point into the original.
  RunInputs() {
    net.list = {adapter(20)};
    in.keys = grant_keys();
    in.log = &log;
    in.network = &net;
    in.info = &info;
    in.recent_wakes = &recent;
    // Time stands still here, so a wake issued at now_ms() has an age of zero.
    in.now_ms = [] { return std::uint64_t{1'700'000'000'000}; };
  }
};

// Leads one run through its whole life. The steps build on each other: the policy accepted in the
// middle changes how the second session request is answered, and the log compared at the end
// covers all of them.
TEST(OnlineRun, EveryDeviceEvent) {
  RunInputs r;
  auto& [log, net, info, recent, in] = r;
  Sent sent;
  int closes = 0;
  OnlineRun run(in, "dev-1", 34, [&](Payload p) { sent.payloads.push_back(std::move(p)); }, [&] { ++closes; });

  // A session request before any policy: refused by policy.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // An online message without a policy still starts the run, and both reports go out at once.
  run.start(signal::ses::DeviceOnline{}, t0);
  EXPECT_EQ(sent.count<signal::ses::DeviceInfo>(), 1);
  EXPECT_EQ(sent.count<signal::ses::DeviceNetwork>(), 1);
  signal::ses::SessionRequest req;
  req.session_id = "s1";
  // An empty result means that the run goes on; here a value comes back only for the Closed event
  // near the end.
  EXPECT_FALSE(run.handle(signal::device_event::SessionRequest{req}));
  EXPECT_EQ(std::get<signal::ses::SessionDeclined>(sent.payloads.back()).reason.value,
            static_cast<int>(signal::ses::DeclineReason::DECLINE_REASON_POLICY));

  // An online message during the run brings the organization's name and its first policy.
  EXPECT_FALSE(run.handle(signal::device_event::DeviceOnline{online_with_policy(5, true)}));
  EXPECT_EQ(run.organization_name(), "Acme");
  ASSERT_TRUE(run.policy().effective);
  req.session_id = "s2";
  EXPECT_FALSE(run.handle(signal::device_event::SessionRequest{req}));
  // The policy now allows the session, but the inputs name no session host, so the reason changes
  // from policy to unavailable.
  EXPECT_EQ(std::get<signal::ses::SessionDeclined>(sent.payloads.back()).reason.value,
            static_cast<int>(signal::ses::DeclineReason::DECLINE_REASON_UNAVAILABLE));

  signal::ses::WakeRequest w;
  w.sender_device_id = "dev-1";
  w.request_id = "w1";
  w.mac = {0, 1, 2, 3, 4, 5};
  w.broadcast = {192, 168, 1, 255};
  // The issue time equals the run's clock, so the wake is neither old nor from the future.
  w.issued_at = in.now_ms();
  signal::ses::SignedWake sw;
  sw.request = ::vq::proto::encode_message(w);
  sw.signature = signed_bytes(constants::kDeviceWakeContext, sw.request);
  sw.key_id = "k1";
  EXPECT_FALSE(run.handle(signal::device_event::SignedWake{sw}));
  // Wakes are served away from the calling thread. Without waiting here, the count of sends and
  // the last payload could be read before the wake was done.
  run.settle_wakes();
  // One wake sends the magic packet three times and is answered with a single status.
  EXPECT_EQ(net.sends, 3);
  EXPECT_EQ(std::get<signal::ses::WakeStatus>(sent.payloads.back()).state.value,
            static_cast<int>(signal::ses::WakeState::WAKE_STATE_SENT));
  const auto before = sent.payloads.size();
  // An error reply neither ends the run nor causes an answer.
  EXPECT_FALSE(run.handle(signal::device_event::ErrorReply{7, "x"}));
  EXPECT_EQ(sent.payloads.size(), before);

  // Timers: nothing due before a minute; information after 60 s (unchanged: nothing sent).
  EXPECT_EQ(run.on_timers(t0), t0 + kInfoReportEvery);
  info.info.console_user = "bob";
  // The changed console user goes out when the information is due, and the next time is counted
  // from this one: t0 plus two intervals.
  EXPECT_EQ(run.on_timers(t0 + kInfoReportEvery), t0 + 2 * kInfoReportEvery);
  EXPECT_EQ(sent.count<signal::ses::DeviceInfo>(), 2);

  auto end = run.handle(signal::device_event::Closed{4403});
  ASSERT_TRUE(end);
  EXPECT_EQ(std::get<run_end::Closed>(*end).code, 4403);
  // The run also closes its own side when the server's Closed arrives.
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"online", "declined s1 policy", "policy view=1",
                                                 "declined s2 unavailable", "offline 4403"}));
  // When the channel just ends there is no close code to pass on.
  EXPECT_EQ(std::get<run_end::Closed>(run.channel_ended()).code, std::nullopt);
}

TEST(OnlineRun, OldServersGetNoDeclineOrWakeStatus) {
  Log log;
  Adapters net;
  net.list = {adapter(20)};
  Info info;
  RecentWakeIds recent;
  AgentInputs in;
  in.log = &log;
  in.network = &net;
  in.info = &info;
  in.recent_wakes = &recent;
  Sent sent;
  // Minor 12 is too old for a decline message. The request is still refused and written to the
  // log, but nothing is sent.
  OnlineRun run(in, "dev-1", 12, [&](Payload p) { sent.payloads.push_back(std::move(p)); }, [] {});
  signal::ses::SessionRequest req;
  req.session_id = "s1";
  (void)run.handle(signal::device_event::SessionRequest{req});
  EXPECT_TRUE(sent.payloads.empty());
  EXPECT_EQ(log.lines, std::vector<std::string>{"declined s1 policy"});
}

// A session host that takes the first request and is busy afterwards.
struct Host final : SessionHost {
  std::vector<SessionStart> started;
  std::vector<std::optional<EffectivePolicy>> policies;
  bool try_start(SessionStart start) override {
    if (!started.empty()) return false;
    // The start is kept whole because the test later uses its callbacks, as a real session would.
    started.push_back(std::move(start));
    return true;
  }
  void policy_changed(const std::optional<EffectivePolicy>& policy) override { policies.push_back(policy); }
};

TEST(OnlineRun, SessionRequestsGoToTheSessionHost) {
  RunInputs r;
  auto& log = r.log;
  auto& in = r.in;
  Host host;
  in.sessions = &host;
  // A stored ceiling stands for the person's own choice; it is what sets local_ceiling in the
  // start handed to the host.
  in.stored_ceiling = core::Ceiling{core::ConsentMode::notify, true, true, false, false};
  Sent sent;
  int closes = 0;
  // Held by pointer so that the test can end the run while the host still keeps its session start.
  auto run = std::make_unique<OnlineRun>(in, "dev-1", 34, [&](Payload p) { sent.payloads.push_back(std::move(p)); },
                                         [&] { ++closes; });
  run->start(online_with_policy(5, true), std::chrono::steady_clock::time_point{});
  ASSERT_EQ(host.policies.size(), 1u);  // a verified policy reaches the host
  EXPECT_TRUE(host.policies[0] && host.policies[0]->view);
  (void)run->handle(signal::device_event::DeviceOnline{online_with_policy(5, true)});
  EXPECT_EQ(host.policies.size(), 1u);  // not newer: nothing changed

  signal::ses::SessionRequest req;
  req.session_id = "s1";
  req.technician_participant_id = "tech-1";
  const auto before = sent.payloads.size();
  EXPECT_FALSE(run->handle(signal::device_event::SessionRequest{req}));
  ASSERT_EQ(host.started.size(), 1u);
  auto& start = host.started[0];
  // The host gets the request unchanged, together with the policy and organization name in force
  // at that moment.
  EXPECT_EQ(start.request, req);
  ASSERT_TRUE(start.policy);
  EXPECT_TRUE(start.policy->view);
  EXPECT_TRUE(start.local_ceiling);
  EXPECT_EQ(start.organization_name, "Acme");
  // The helper names the organization the person allowed, and offers to stop allowing it; an
  // organization without a readable name is still named; without the person's choice, nobody.
  EXPECT_EQ(invited_by(start), "Acme");
  SessionStart unnamed = start, no_choice = start;
  // A zero-width space is not empty but shows nothing, so it counts as no readable name.
  unnamed.organization_name = "\u200b";
  EXPECT_EQ(invited_by(unnamed), "Unnamed organization");
  no_choice.local_ceiling = false;
  EXPECT_EQ(invited_by(no_choice), std::nullopt);
  EXPECT_EQ(sent.payloads.size(), before);  // nothing declined

  // A second request while the first is decided or runs: busy, declined as unavailable.
  req.session_id = "s2";
  EXPECT_FALSE(run->handle(signal::device_event::SessionRequest{req}));
  EXPECT_EQ(std::get<signal::ses::SessionDeclined>(sent.payloads.back()).reason.value,
            static_cast<int>(signal::ses::DeclineReason::DECLINE_REASON_UNAVAILABLE));
  EXPECT_EQ(log.lines.back(), "busy s2");

  // The host declines through the connection of the run, and closes it on a withdrawal; once
  // the run is over its declines go nowhere.
  start.queue_session_declined("s1", signal::ses::DeclineReason::DECLINE_REASON_DENIED);
  EXPECT_EQ(std::get<signal::ses::SessionDeclined>(sent.payloads.back()).session_id, "s1");
  start.close_device_connection();
  EXPECT_EQ(closes, 1);
  run.reset();
  const auto after = sent.payloads.size();
  // The callback outlives the run it came from. Calling it now must do nothing rather than reach
  // into the destroyed run.
  start.queue_session_declined("s1", signal::ses::DeclineReason::DECLINE_REASON_DENIED);
  EXPECT_EQ(sent.payloads.size(), after);
}

// Once the person withdrew access, the end of the connection (the server's Closed answering
// our close, or the channel's end) ends the run withdrawn, never as an ordinary loss.
TEST(OnlineRun, AWithdrawalEndsTheRunWithdrawnWhateverEndsTheConnection) {
  for (const bool by_closed : {true, false}) {
    RunInputs r;
    std::atomic<bool> withdrawn{false};
    r.in.withdrawn = &withdrawn;
    int closes = 0;
    OnlineRun run(r.in, "dev-1", 34, [](Payload) {}, [&] { ++closes; });
    run.start(signal::ses::DeviceOnline{}, std::chrono::steady_clock::time_point{});
    EXPECT_FALSE(run.withdrawn());
    // Set after the run started: the run reads the flag through its pointer each time, so the
    // change takes effect without an event of its own.
    withdrawn = true;
    // handle returns an optional and channel_ended a plain value, so the second is wrapped to give
    // both branches one type.
    const auto end = by_closed ? run.handle(signal::device_event::Closed{1000}) : std::optional(run.channel_ended());
    ASSERT_TRUE(end);
    EXPECT_TRUE(std::holds_alternative<run_end::Withdrawn>(*end)) << by_closed;
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(r.log.lines, std::vector<std::string>{"online"});  // not written as going offline
  }
}

TEST(OnlineRun, FileSavingModeAndFeatureFlagsFromThePolicy) {
  using core::ConsentMode;
  // Builds a policy that differs only in what the file mode depends on; view is allowed unless a
  // case says otherwise.
  auto with = [](ConsentMode mode, bool files, bool view = true) {
    EffectivePolicy p;
    p.consent_mode = mode;
    p.view = view;
    p.extras.file_transfer = files;
    return std::optional<EffectivePolicy>(p);
  };
  // Mode 0 is given without a policy, without file transfer or without view. Otherwise presence
  // decides, except under notify, which gives 2 either way: ask_if_present gives 1 with a person
  // present and 2 without, always_ask 1 and 3.
  struct Case {
    std::optional<EffectivePolicy> policy;
    bool present;
    std::uint8_t mode;
  } cases[] = {
      {std::nullopt, true, 0},
      {with(ConsentMode::notify, false), true, 0},
      {with(ConsentMode::notify, true, false), true, 0},
      {with(ConsentMode::notify, true), false, 2},
      {with(ConsentMode::notify, true), true, 2},
      {with(ConsentMode::ask_if_present, true), true, 1},
      {with(ConsentMode::ask_if_present, true), false, 2},
      {with(ConsentMode::always_ask, true), true, 1},
      {with(ConsentMode::always_ask, true), false, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(file_saving_mode_for(c.policy, c.present), c.mode);
  EffectivePolicy all;
  all.extras = {true, true, true, true};
  EXPECT_EQ(feature_flags_for(all), 15);
  // Every extra has its own bit: all four make 15, and the second and fourth make 2 + 8 = 10.
  all.extras = {false, true, false, true};
  EXPECT_EQ(feature_flags_for(all), 10);
  EXPECT_EQ(feature_flags_for(std::nullopt), 0);
}

// The identifier is a parameter because the run remembers the wakes it has taken up; a thousand
// wakes need a thousand different names to count separately.
signal::ses::SignedWake signed_wake(const std::string& id, std::uint64_t issued_at) {
  signal::ses::WakeRequest w;
  w.sender_device_id = "dev-1";
  w.request_id = id;
  w.mac = {0, 1, 2, 3, 4, 5};
  w.broadcast = {192, 168, 1, 255};
  w.issued_at = issued_at;
  signal::ses::SignedWake sw;
  sw.request = ::vq::proto::encode_message(w);
  sw.signature = signed_bytes(constants::kDeviceWakeContext, sw.request);
  sw.key_id = "k1";
  return sw;
}

// A network whose first send waits until the test lets it go; a send on the loop's own thread
// is counted and never waits (the loop would otherwise stop here for good).
class HeldAdapters final : public WakeNetwork {
 public:
  explicit HeldAdapters(std::thread::id loop) : loop_(loop) {}
  std::vector<AdapterAddress> list_adapters() override { return {adapter(20)}; }
  std::optional<std::string> send_magic_packet(const WakeTarget&) override {
    // The lock protects the counters and the flag. The wait below gives it up while blocked, so
    // release() can take it from the test's thread.
    std::unique_lock lock(mu_);
    if (std::this_thread::get_id() == loop_) {
      ++on_loop;
      return std::nullopt;
    }
    ++sends;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return std::nullopt;
  }
  // Also returns when the send came on the loop's thread, so the test then fails at its check of
  // on_loop and does not hang here.
  void wait_first_send() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sends > 0 || on_loop > 0; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int on_loop = 0, sends = 0;

 private:
  std::thread::id loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// A thousand wakes, then the administrator's policy update: the update is applied while the
// first wake is still being served, and the wakes beyond the few that may wait are dropped.
TEST(OnlineRun, AThousandWakesDoNotHoldBackAPolicyUpdate) {
  RunInputs r;
  HeldAdapters held(std::this_thread::get_id());
  r.in.network = &held;
  Host host;
  r.in.sessions = &host;
  // Answers to wakes arrive from another thread than the test's, so the counter is changed under
  // this lock.
  std::mutex mu;
  int answers = 0;
  {
    OnlineRun run(r.in, "dev-1", 34,
                  [&](Payload p) {
                    std::lock_guard lock(mu);
                    answers += std::holds_alternative<signal::ses::WakeStatus>(p);
                  },
                  [] {});
    run.start(online_with_policy(5, true), std::chrono::steady_clock::time_point{});
    ASSERT_EQ(host.policies.size(), 1u);
    const auto now = r.in.now_ms();
    EXPECT_FALSE(run.handle(signal::device_event::SignedWake{signed_wake("w0", now)}));
    // From here on the first wake is held in its send. Queueing the others earlier could let one
    // of them be dropped or served before the situation under test exists.
    held.wait_first_send();
    for (int i = 1; i < 1000; ++i)
      EXPECT_FALSE(run.handle(signal::device_event::SignedWake{signed_wake("w" + std::to_string(i), now)}));

    // Issue time 6 is later than 5, so the policy is accepted, and it takes view away.
    EXPECT_FALSE(run.handle(signal::device_event::DeviceOnline{online_with_policy(6, false)}));
    ASSERT_EQ(host.policies.size(), 2u);
    EXPECT_FALSE(host.policies[1]->view);
    EXPECT_EQ(r.log.lines.back(), "policy view=0");
    // No packet was sent on the loop's own thread, which is what keeps a slow network from
    // delaying policy updates.
    EXPECT_EQ(held.on_loop, 0);
    EXPECT_EQ(r.recent.size(), 1u);  // only the first wake has been taken up so far
    // Nothing else ends the held send, so this has to come before the run goes out of scope.
    held.release();
  }
  // The run's end stops the wakes still waiting: at most the ones allowed to wait were served.
  EXPECT_LE(r.recent.size(), 1 + kMaxPendingWakes);
  EXPECT_LE(answers, static_cast<int>(1 + kMaxPendingWakes));
}

}  // namespace
}  // namespace vq::agent
