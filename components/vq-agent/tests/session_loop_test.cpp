// The unattended session loop against fake connections and a captured helper link: the first
// connection's failure, the person's end at the computer (also while offline or connecting),
// reconnection, the offline limit, closing codes, and the helper's events during a session.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <future>

#include <sys/socket.h>
#include <unistd.h>

#include "helper_capture.hpp"
#include "vq-agent/device_session_connector.hpp"
#include "vq-agent/session_loop.hpp"
#include "vq-proto/wire.hpp"

namespace vq::agent {
namespace {

using namespace std::chrono_literals;
namespace agent_v1 = ::velmarquin::agent::v1;
using signal::SignalError;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Runs its action when the scope ends, however it ends.
class OnExit {
 public:
  explicit OnExit(std::function<void()> action) : action_(std::move(action)) {}
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  ~OnExit() { action_(); }

 private:
  std::function<void()> action_;
};

class FakeLink final : public customer::SignalLink {
 public:
  explicit FakeLink(std::uint64_t seq = 0) : seq_(seq) { authenticated_.participant_id = "device-p"; }
  void attach(std::shared_ptr<customer::Wakeup> wakeup) {
    std::lock_guard lock(mutex_);
    wakeup_ = std::move(wakeup);
  }
  void push(signal::SignalEvent e) {
    std::shared_ptr<customer::Wakeup> w;
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
      w = wakeup_;
    }
    if (w) w->notify();
  }
  std::optional<signal::SignalEvent> next_event() override {
    std::lock_guard lock(mutex_);
    if (events_.empty()) return std::nullopt;
    auto e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  bool events_ended() override {
    std::lock_guard lock(mutex_);
    return closed_ && events_.empty();
  }
  void send(signal::Payload payload) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(payload));
  }
  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  std::uint32_t negotiated_minor() const override { return 36; }
  const ses::Authenticated& authenticated() const override { return authenticated_; }
  std::string current_token() const override { return {}; }
  std::uint64_t last_received_seq() const override { return seq_; }
  std::size_t queued_bytes() const override { return backlog.load(); }
  std::atomic<std::size_t> backlog{0};  // what the test says still waits to go out

  std::vector<signal::Payload> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // The loop has taken this link as its connection.
  bool attached() {
    std::lock_guard lock(mutex_);
    return wakeup_ != nullptr;
  }

 private:
  std::mutex mutex_;
  std::deque<signal::SignalEvent> events_;
  std::vector<signal::Payload> sent_;
  bool closed_ = false;
  std::uint64_t seq_;
  ses::Authenticated authenticated_;
  std::shared_ptr<customer::Wakeup> wakeup_;
};

// Each attempt takes the next scripted answer; with none left it fails as a transport error.
class FakeConnector final : public SessionConnector {
 public:
  struct Answer {
    std::shared_ptr<FakeLink> link;  // none: the error
    SignalError error = SignalError::transport("unreachable");
    std::shared_future<void> hold = {};  // the attempt waits for it when set
  };
  Result<std::unique_ptr<customer::SignalLink>, SignalError> connect(std::uint64_t seq,
                                                                    std::shared_ptr<customer::Wakeup> wakeup) override {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      seqs.push_back(seq);
      if (!script.empty()) {
        answer = script.front();
        script.pop_front();
      }
    }
    if (answer.hold.valid()) answer.hold.wait();
    if (!answer.link) return err(answer.error);
    answer.link->attach(wakeup);
    // The loop owns its link; the test keeps its own reference.
    struct Shared final : customer::SignalLink {
      std::shared_ptr<FakeLink> l;
      std::optional<signal::SignalEvent> next_event() override { return l->next_event(); }
      bool events_ended() override { return l->events_ended(); }
      void send(signal::Payload p) override { l->send(std::move(p)); }
      void close() override { l->close(); }
      std::uint32_t negotiated_minor() const override { return l->negotiated_minor(); }
      const ses::Authenticated& authenticated() const override { return l->authenticated(); }
      std::string current_token() const override { return {}; }
      std::uint64_t last_received_seq() const override { return l->last_received_seq(); }
      std::size_t queued_bytes() const override { return l->queued_bytes(); }
    };
    auto shared = std::make_unique<Shared>();
    shared->l = answer.link;
    return std::unique_ptr<customer::SignalLink>(std::move(shared));
  }
  std::size_t attempts() {
    std::lock_guard lock(mutex_);
    return seqs.size();
  }
  std::mutex mutex_;
  std::deque<Answer> script;
  std::vector<std::uint64_t> seqs;
};

struct Rig {
  testing::HelperCapture helper;
  std::shared_ptr<customer::AppState> app = std::make_shared<customer::AppState>(nullptr);
  std::shared_ptr<SessionContext> context = std::make_shared<SessionContext>(
      "s-1", std::nullopt, std::shared_ptr<HelperLink>(std::shared_ptr<HelperLink>{}, &helper.link), app);
  FakeConnector connector;
  transport::Sender<HelperEvent> helper_tx;
  transport::Receiver<HelperEvent> helper_rx;
  std::shared_ptr<SessionConsent> consent =
      std::make_shared<SessionConsent>(customer::PreApproval{"tech-1", true, true}, customer::Allowance{true, true});
  SessionLoopTimings timings{50ms, 60s, 1s, 10ms};

  Rig() { std::tie(helper_tx, helper_rx) = transport::unbounded_channel<HelperEvent>(); }
  std::future<SessionLoopResult> start() {
    return std::async(std::launch::async, [this] {
      return run_session_loop(SessionLoopInputs{context, connector, {}, helper_rx, consent, timings});
    });
  }
  template <class T>
  void from_helper(T message) {
    FromHelper m;
    m.message = std::move(message);
    (void)helper_tx.send(HelperEvent{std::move(m)});
  }
  std::vector<std::size_t> helper_kinds() {
    std::vector<std::size_t> out;
    for (const auto& m : helper.sent())
      if (!std::holds_alternative<GateState>(m.message)) out.push_back(m.message.index());
    return out;
  }
};

constexpr std::size_t kRestartPeers = 4, kStopSession = 6, kSignal = 2;

bool holds_end(const std::vector<signal::Payload>& sent) {
  return std::any_of(sent.begin(), sent.end(), [](const auto& p) { return std::holds_alternative<ses::EndSession>(p); });
}

bool finished_with(const SessionLoopResult& r, EndKind kind, bool end_unsent = false) {
  const auto* f = std::get_if<session_end::Finished>(&r);
  return f && f->kind == kind && f->end_unsent == end_unsent;
}

TEST(SessionLoop, FirstConnectionFailsWithoutRetry) {
  Rig rig;
  rig.connector.script.push_back({nullptr, SignalError::unauthenticated()});
  const auto result = rig.start().get();
  const auto* failed = std::get_if<session_end::Failed>(&result);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error.code(), signal::SignalErrorCode::unauthenticated);
  EXPECT_EQ(rig.connector.attempts(), 1u);
  EXPECT_EQ(rig.helper_kinds(), std::vector<std::size_t>{kStopSession});
}

TEST(SessionLoop, PersonEndsAtTheComputer) {
  Rig rig;
  auto link = std::make_shared<FakeLink>();
  rig.connector.script.push_back({link});
  auto running = rig.start();
  // A signal of the helper reaches the server; the server's ICE servers reach the helper.
  ses::Signal s;
  s.to_participant_id = "tech-1";
  rig.from_helper(s);
  ses::IceServers ice;
  ice.servers.push_back(ses::IceServer{{"turn:example"}, "u", "c"});
  link->push(signal::event::IceServers{ice});
  std::this_thread::sleep_for(200ms);
  rig.from_helper(agent_v1::EndedByPerson{});
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(finished_with(running.get(), EndKind::end));
  const auto sent = link->sent();
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const auto& p) { return std::holds_alternative<ses::Signal>(p); }));
  EXPECT_TRUE(holds_end(sent));
  EXPECT_TRUE(link->closed());
  EXPECT_TRUE(rig.app->stop().stopped_once());
  ASSERT_TRUE(rig.context->kept_ice_servers());
  EXPECT_EQ(rig.helper_kinds(), (std::vector<std::size_t>{3, kStopSession}));  // IceServerList, end
}

TEST(SessionLoop, PersonsEndTakesEffectAtOnceWhileOffline) {
  // The connection drops and every new attempt fails; the person's End ends the session at
  // the computer at once instead of after the ten minutes offline.
  Rig rig;
  auto link = std::make_shared<FakeLink>(7);
  rig.connector.script.push_back({link});
  auto running = rig.start();
  std::this_thread::sleep_for(100ms);
  link->push(signal::event::Closed{std::nullopt});
  std::this_thread::sleep_for(300ms);  // a few failed attempts, 50 ms apart
  EXPECT_EQ(rig.app->with_state([](customer::CustomerState& s) { return s.phase; }), customer::Phase::reconnecting);
  const auto attempts = rig.connector.attempts();
  EXPECT_GE(attempts, 2u);
  rig.from_helper(agent_v1::StoppedAllowing{});
  ASSERT_EQ(running.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(finished_with(running.get(), EndKind::withdraw, /*end_unsent=*/true));  // the server has not heard it
  EXPECT_LE(rig.connector.attempts(), attempts + 1);
  EXPECT_EQ(rig.connector.seqs.back(), 7u);  // reconnecting resumes after what was received
  EXPECT_TRUE(rig.app->stop().stopped_once());
  EXPECT_EQ(rig.helper_kinds(), std::vector<std::size_t>{kStopSession});
}

TEST(SessionLoop, PersonsEndTakesEffectAtOnceWhileConnecting) {
  Rig rig;
  auto first = std::make_shared<FakeLink>();
  auto second = std::make_shared<FakeLink>();
  std::promise<void> release;
  rig.connector.script.push_back({first});
  rig.connector.script.push_back({second, SignalError::transport("x"), release.get_future().share()});
  auto running = rig.start();
  std::this_thread::sleep_for(100ms);
  first->push(signal::event::Closed{std::optional<std::uint16_t>(1006)});
  std::this_thread::sleep_for(200ms);  // the second attempt hangs
  rig.from_helper(agent_v1::EndedByPerson{});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(rig.app->stop().stopped_once());  // at once, before the attempt ends
  release.set_value();
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(finished_with(running.get(), EndKind::end));
  EXPECT_TRUE(holds_end(second->sent()));  // the connection that came up carries the end
  EXPECT_TRUE(second->closed());
  EXPECT_EQ(rig.helper_kinds(), std::vector<std::size_t>{kStopSession});
}

TEST(SessionLoop, AnEndTheServerHasNotHeardIsCarriedOnALaterConnection) {
  // Two attempts fail in transport, the third connects: it carries EndSession and closes.
  SessionLoopTimings timings{20ms, 60s, 1s, 10ms};
  {
    FakeConnector connector;
    auto link = std::make_shared<FakeLink>();
    connector.script.push_back({nullptr});
    connector.script.push_back({nullptr});
    connector.script.push_back({link});
    EXPECT_TRUE(deliver_end(connector, timings, {}));
    EXPECT_EQ(connector.attempts(), 3u);
    EXPECT_EQ(connector.seqs.back(), 0u);
    EXPECT_TRUE(holds_end(link->sent()));
    EXPECT_TRUE(link->closed());
  }
  {
    // Refused otherwise than in transport (the computer was removed): no further attempt.
    FakeConnector connector;
    connector.script.push_back({nullptr, SignalError::unauthenticated()});
    EXPECT_FALSE(deliver_end(connector, timings, {}));
    EXPECT_EQ(connector.attempts(), 1u);
  }
  {
    // Out of reach for the whole limit, or the service stops: it gives up.
    FakeConnector connector;
    EXPECT_FALSE(deliver_end(connector, SessionLoopTimings{20ms, 100ms, 1s, 10ms}, {}));
    EXPECT_GE(connector.attempts(), 3u);
    EXPECT_LE(connector.attempts(), 6u);
    FakeConnector stopped;
    EXPECT_FALSE(deliver_end(stopped, timings, [] { return true; }));
    EXPECT_EQ(stopped.attempts(), 0u);
  }
}

TEST(SessionLoop, ReconnectsAndEndsByCloseCodeOrOfflineLimit) {
  {
    // A drop, one failed attempt, then a new connection: the helper's peers restart. The
    // server then closes with 4410: no further attempt.
    Rig rig;
    auto first = std::make_shared<FakeLink>(12);
    auto second = std::make_shared<FakeLink>();
    rig.connector.script.push_back({first});
    rig.connector.script.push_back({nullptr});
    rig.connector.script.push_back({second});
    auto running = rig.start();
    std::this_thread::sleep_for(100ms);
    first->push(signal::event::Closed{std::nullopt});
    std::this_thread::sleep_for(300ms);
    second->push(signal::event::Closed{std::optional<std::uint16_t>(4410)});
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(finished_with(running.get(), EndKind::server));
    EXPECT_EQ(rig.connector.seqs, (std::vector<std::uint64_t>{0, 12, 12}));
    EXPECT_EQ(rig.helper_kinds(), (std::vector<std::size_t>{kRestartPeers, kStopSession}));
    EXPECT_FALSE(rig.app->stop().stopped_once());
  }
  {
    // Offline beyond the limit: the end notice, finished "offline".
    Rig rig;
    rig.timings.offline_limit = 300ms;
    auto first = std::make_shared<FakeLink>();
    rig.connector.script.push_back({first});
    auto running = rig.start();
    std::this_thread::sleep_for(100ms);
    first->push(signal::event::Closed{std::nullopt});
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(finished_with(running.get(), EndKind::offline));
    EXPECT_GE(rig.connector.attempts(), 4u);
    EXPECT_EQ(rig.helper_kinds(), std::vector<std::size_t>{kStopSession});
  }
  {
    // The server ends the session while the person's Stop-allowing already waits.
    Rig rig;
    auto link = std::make_shared<FakeLink>();
    rig.connector.script.push_back({link});
    rig.timings.helper_poll = 1s;  // the waiting event is still unread when the end comes
    auto running = rig.start();
    std::this_thread::sleep_for(100ms);
    rig.from_helper(agent_v1::StoppedAllowing{});
    link->push(signal::event::SessionEnded{});
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(finished_with(running.get(), EndKind::withdraw));
  }
}

// The server's reason for an end says who ended the session; a person's end that already
// waits still counts as theirs.
TEST(SessionLoop, TheServersReasonSaysWhoEndedTheSession) {
  using R = ses::EndReason;
  const struct {
    R reason;
    EndKind kind;
  } cases[] = {
      {R::END_REASON_TECHNICIAN_ENDED, EndKind::technician}, {R::END_REASON_TECHNICIAN_LEFT, EndKind::technician},
      {R::END_REASON_DEVICE_POLICY, EndKind::policy},        {R::END_REASON_EXPIRED, EndKind::time_limit},
      {R::END_REASON_CUSTOMER_ENDED, EndKind::end},          {R::END_REASON_REVOKED, EndKind::server},
      {R::END_REASON_ORG_SUSPENDED, EndKind::server},        {static_cast<R>(77), EndKind::server},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto link = std::make_shared<FakeLink>();
    rig.connector.script.push_back({link});
    auto running = rig.start();
    link->push(signal::event::SessionEnded{::vq::proto::OpenEnum<ses::EndReason>(c.reason)});
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(finished_with(running.get(), c.kind)) << static_cast<int>(c.reason);
    EXPECT_EQ(end_kind_for_server_reason(static_cast<std::int32_t>(c.reason)), c.kind);
  }
}

TEST(SessionLoop, HelperEventsDuringTheSession) {
  Rig rig;
  auto link = std::make_shared<FakeLink>();
  rig.connector.script.push_back({link});
  auto running = rig.start();
  // An answer for another session changes nothing; one for this session without control
  // narrows the allowance to view.
  rig.from_helper(agent_v1::PromptAnswer{"s-other", true, false});
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(rig.consent->allowance()->get().control);
  rig.from_helper(agent_v1::PromptAnswer{"s-1", true, false});
  ses::PrivacyChange privacy;
  privacy.participant_id = "tech-1";
  privacy.on = true;
  rig.from_helper(privacy);
  ses::RecordingChange recording;
  recording.participant_id = "tech-1";
  recording.on = true;
  rig.from_helper(recording);
  rig.from_helper(agent_v1::LeaseChanged{"tech-1"});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rig.consent->allowance()->get(), (customer::Allowance{true, false}));
  EXPECT_FALSE(rig.consent->pre_approval().with_control);
  EXPECT_EQ(rig.app->with_state([](customer::CustomerState& s) { return s.lease.holder; }),
            std::optional<std::string>("tech-1"));
  // The helper goes away: its privacy screen and recording are reported off.
  (void)rig.helper_tx.send(HelperEvent{HelperGone{}});
  std::this_thread::sleep_for(1500ms);  // the loop's once-a-second reports
  link->push(signal::event::SessionEnded{});
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(finished_with(running.get(), EndKind::server));  // no reason given
  std::vector<std::pair<bool, std::int32_t>> privacy_sent;
  for (const auto& p : link->sent())
    if (const auto* c = std::get_if<ses::PrivacyChange>(&p)) privacy_sent.emplace_back(c->on, c->reason.value);
  EXPECT_EQ(privacy_sent, (std::vector<std::pair<bool, std::int32_t>>{
                              {true, 0}, {false, int(ses::PrivacyReason::PRIVACY_REASON_HELPER_RESTARTED)}}));
  EXPECT_FALSE(holds_end(link->sent()));  // ended by the server: nothing to tell it
}

}  // namespace
}  // namespace vq::agent

namespace vq::agent {
namespace {

HelperEvent event_of(FromHelper::Message message) {
  FromHelper m;
  m.message = std::move(message);
  return HelperEvent{std::move(m)};
}

HelperEvent signal_of(std::size_t bytes, std::uint8_t tag) {
  ses::Signal s;
  s.to_participant_id = "tech-1";
  s.payload.emplace<1>(std::string(bytes, static_cast<char>('a' + tag % 26)));
  return event_of(std::move(s));
}

agent_v1::PromptAnswer answer(std::string session, bool allow, bool control) {
  agent_v1::PromptAnswer a;
  a.session_id = std::move(session);
  a.allow = allow;
  a.control = control;
  return a;
}

// Past its bound the backlog drops the oldest events that may be lost, and counts them; the
// person's answers for this session are kept (as one, the narrowest), others are not kept.
TEST(OfflineBacklog, DropsTheOldestLosableEventsAndKeepsTheAnswer) {
  const std::size_t one = helper_event_bytes(signal_of(1000, 0));
  OfflineBacklog backlog("s-1", one * 3);
  backlog.push(signal_of(1000, 0));
  backlog.push(event_of(answer("s-1", true, true)));
  backlog.push(event_of(answer("other", true, false)));  // another session's: nothing
  backlog.push(signal_of(1000, 1));
  backlog.push(signal_of(1000, 2));
  backlog.push(event_of(answer("s-1", true, false)));  // narrows the kept one
  backlog.push(signal_of(1000, 3));
  EXPECT_LE(backlog.bytes(), one * 3);
  EXPECT_EQ(backlog.dropped(), 2u);
  std::vector<std::string> order;
  while (auto e = backlog.pop()) {
    const auto& m = std::get<FromHelper>(e->what).message;
    if (const auto* a = std::get_if<agent_v1::PromptAnswer>(&m)) {
      EXPECT_EQ(a->session_id, "s-1");
      EXPECT_FALSE(a->control);
      order.push_back("answer");
    } else {
      order.push_back(std::string(1, std::get<1>(std::get<ses::Signal>(m).payload)[0]));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"answer", "c", "d"}));
  EXPECT_EQ(backlog.bytes(), 0u);
}

std::size_t resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// A helper that floods the link while the session is offline: its events go through the real
// reader and the bounded channel into the offline backlog, and what the process holds stays
// bounded however much the helper sends (here 256 MiB of signals).
TEST(SessionLoop, AnOfflineFloodKeepsMemoryBounded) {
  Rig rig;
  std::tie(rig.helper_tx, rig.helper_rx) = helper_event_channel();
  auto link = std::make_shared<FakeLink>();
  std::promise<void> back;
  rig.connector.script.push_back({link});
  FakeConnector::Answer later{link};
  later.hold = back.get_future().share();  // out of reach until the flood is over
  rig.connector.script.push_back(later);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto reader = spawn_helper_reader(fds[0], rig.helper_tx, std::nullopt);
  rig.helper_tx = {};
  auto running = rig.start();
  // However the test ends, the loop ends with it: a failed assertion returns early, and the loop
  // would otherwise wait on the held attempt and keep the test from finishing.
  bool released = false;
  OnExit finish([&] {
    if (!released) back.set_value();
    link->push(signal::event::Closed{std::uint16_t{4410}});
    if (fds[1] >= 0) ::close(fds[1]);
    if (reader.joinable()) reader.join();
  });
  ASSERT_TRUE(eventually([&] { return rig.connector.attempts() == 1 && link->attached(); }));
  link->push(signal::event::Closed{std::nullopt});
  ASSERT_TRUE(eventually([&] { return rig.connector.attempts() == 2; }));

  const std::size_t before = resident_kib();
  std::atomic<std::size_t> peak{before};
  std::atomic<bool> flooding{true};
  std::thread sampler([&] {
    while (flooding) {
      peak = std::max(peak.load(), resident_kib());
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto frame = *os::encode_frame(::vq::proto::encode_message(std::get<FromHelper>(signal_of(256 * 1024, 0).what)));
  for (int i = 0; i < 1024; ++i) {
    std::size_t done = 0;
    while (done < frame.size()) {
      const ssize_t n = ::send(fds[1], frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  const auto answer_frame = *os::encode_frame(::vq::proto::encode_message(std::get<FromHelper>(event_of(answer("s-1", true, false)).what)));
  ASSERT_EQ(::send(fds[1], answer_frame.data(), answer_frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(answer_frame.size()));
  flooding = false;
  sampler.join();
  back.set_value();
  released = true;
  // The answer sent last still took effect once back; the signals that were kept went out.
  ASSERT_TRUE(eventually([&] { return !rig.consent->pre_approval().with_control; }));
  const auto end_frame = *os::encode_frame(::vq::proto::encode_message(std::get<FromHelper>(event_of(agent_v1::EndedByPerson{}).what)));
  ASSERT_EQ(::send(fds[1], end_frame.data(), end_frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(end_frame.size()));
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready) << "the person's end did not end the session";
  ::close(fds[1]);
  fds[1] = -1;
  reader.join();
  const auto result = running.get();
  const auto* finished = std::get_if<session_end::Finished>(&result);
  ASSERT_NE(finished, nullptr);
  EXPECT_GT(finished->offline_dropped, 0u);
  const std::size_t grown_mib = (peak.load() - before) / 1024;
  std::printf("offline flood of 256 MiB: resident memory grew by %zu MiB at most\n", grown_mib);
  EXPECT_LT(grown_mib, 48u);
}

// While the connection has much waiting to go out, the helper's events stay in their channel.
TEST(SessionLoop, AServerSlowToTakeSignalsHoldsTheHelperBack) {
  Rig rig;
  auto link = std::make_shared<FakeLink>();
  rig.connector.script.push_back({link});
  auto running = rig.start();
  ASSERT_TRUE(eventually([&] { return rig.connector.attempts() == 1 && link->attached(); }));
  link->backlog = kSignalBacklogBytes;
  std::this_thread::sleep_for(50ms);  // a pass of the loop that saw the backlog
  ses::Signal s;
  s.to_participant_id = "tech-1";
  rig.from_helper(s);
  std::this_thread::sleep_for(200ms);
  const auto signals = [&] {
    const auto sent = link->sent();
    return std::count_if(sent.begin(), sent.end(), [](const auto& p) { return std::holds_alternative<ses::Signal>(p); });
  };
  EXPECT_EQ(signals(), 0);
  link->backlog = 0;
  ASSERT_TRUE(eventually([&] { return signals() == 1; }));
  rig.from_helper(agent_v1::EndedByPerson{});
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
}

TEST(SessionLoop, DeviceConnectorReportsAnUnreachableServer) {
  auto key = core::DeviceKey::generate();
  ASSERT_TRUE(key);
  auto connector = make_device_session_connector("ws://127.0.0.1:1/api/signal", core::DeviceIdentity{"dev-1", *key},
                                                 "s-1", std::chrono::seconds(5));
  auto attempt = connector->connect(0, std::make_shared<customer::Wakeup>());
  ASSERT_FALSE(attempt.ok());
  EXPECT_EQ(attempt.error().code(), signal::SignalErrorCode::transport);
}

}  // namespace
}  // namespace vq::agent
