// The service's sessions wired together against a stand-in launcher (each helper a socketpair
// whose far end the test plays), a stand-in session connection and console: the helper started
// for the request and given the gate, the decision asked through it, the accepted session run,
// file steps answered by that helper's file writer, the console followed, and the ends.
#include "unattended_session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <future>

#include <sys/socket.h>
#include <unistd.h>

#include "file_writer.hpp"
#include "vq-os/frame_link.hpp"
#include "vq-proto/wire.hpp"

namespace vq::service {
namespace {

namespace agent = vq::agent;
namespace agent_v1 = ::velmarquin::agent::v1;
namespace ses = ::velmarquin::session::v1;
using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// One started helper as the test plays it: what it was sent, and its way back.
struct FakeHelper {
  int fd = -1;
  pid_t pid = 0;
  std::atomic<bool> link_ended{false};
  std::string session;
  std::mutex mutex;
  std::vector<agent_v1::ToHelper> got;
  std::thread reader;

  void say(agent_v1::FromHelper m) {
    const auto body = ::vq::proto::encode_message(m);
    const auto frame = os::encode_frame(body);
    ASSERT_TRUE(frame);
    ASSERT_EQ(::send(fd, frame->data(), frame->size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame->size()))
        << std::strerror(errno);
  }
  template <class T>
  std::vector<T> received() {
    std::lock_guard lock(mutex);
    std::vector<T> out;
    for (const auto& m : got)
      if (const auto* t = std::get_if<T>(&m.message)) out.push_back(*t);
    return out;
  }
};

class FakeStarter final : public HelperStarter {
 public:
  std::string console = "c1";
  std::atomic<int> stops{0};
  // The person keeps a copy of the helper's end: ending the helper does not end the link.
  std::atomic<bool> person_holds_copy{false};
  // Starts complete only when the test says so.
  std::atomic<bool> hold_starts{false};

  ~FakeStarter() override {
    stop();
    std::lock_guard lock(mutex_);
    for (auto& h : helpers_) {
      if (h->reader.joinable()) h->reader.join();
      if (h->fd >= 0) ::close(h->fd);
    }
  }
  void start(std::function<void(std::optional<StartedHelper>)> done) override {
    stop();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto h = std::make_shared<FakeHelper>();
    h->fd = fds[1];
    h->pid = static_cast<pid_t>(101 + helpers_.size());
    h->session = console;
    h->reader = std::thread([h] {
      for (;;) {
        auto frame = os::read_frame(h->fd);
        if (!frame.ok()) break;
        auto decoded = ::vq::proto::decode_message<agent_v1::ToHelper>(frame.value());
        if (!decoded.ok()) break;
        std::lock_guard lock(h->mutex);
        h->got.push_back(std::move(decoded.value()));
      }
      h->link_ended = true;
    });
    {
      std::lock_guard lock(mutex_);
      helpers_.push_back(h);
      current_ = h;
    }
    StartedHelper started{fds[0], h->pid, ConsoleSession{console, 1000, "x11", 0, ":5"}};
    if (hold_starts) {
      std::lock_guard lock(mutex_);
      held_.push_back([done = std::move(done), started] { done(started); });
      return;
    }
    std::thread([done = std::move(done), started] { done(started); }).detach();
  }
  // Starts held back complete now, on this thread.
  std::size_t complete_held_starts() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
    }
    for (auto& h : held) h();
    return held.size();
  }
  std::size_t held_starts() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  void stop_started(pid_t pid) override {
    {
      std::lock_guard lock(mutex_);
      if (!current_ || current_->pid != pid) return;
    }
    stop();
  }
  void stop() override {
    std::shared_ptr<FakeHelper> h;
    std::function<void(pid_t)> ended;
    {
      std::lock_guard lock(mutex_);
      h.swap(current_);
      ended = ended_;
    }
    if (!h) return;
    ++stops;
    if (!person_holds_copy) ::shutdown(h->fd, SHUT_RDWR);  // the helper is gone
    if (ended) ended(h->pid);
  }
  void on_ended(std::function<void(pid_t)> ended) override {
    std::lock_guard lock(mutex_);
    ended_ = std::move(ended);
  }
  std::shared_ptr<FakeHelper> helper(std::size_t i) {
    std::lock_guard lock(mutex_);
    return i < helpers_.size() ? helpers_[i] : nullptr;
  }
  std::size_t started() {
    std::lock_guard lock(mutex_);
    return helpers_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeHelper>> helpers_;
  std::shared_ptr<FakeHelper> current_;
  std::function<void(pid_t)> ended_;
  std::vector<std::function<void()>> held_;
};

// A session connection that stays up (until dropped) and keeps what the session sent.
class QuietLink final : public customer::SignalLink {
 public:
  QuietLink() { authenticated_.participant_id = "device-p"; }
  std::optional<signal::SignalEvent> next_event() override {
    if (dropped_.exchange(false)) return signal::SignalEvent{signal::event::Closed{std::nullopt}};
    std::lock_guard lock(mutex_);
    if (events_.empty()) return std::nullopt;
    auto e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  void push(signal::SignalEvent e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }
  void drop() { dropped_ = true; }
  bool events_ended() override { return closed_; }
  void send(signal::Payload p) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(p));
  }
  void close() override { closed_ = true; }
  std::uint32_t negotiated_minor() const override { return 36; }
  const ses::Authenticated& authenticated() const override { return authenticated_; }
  std::string current_token() const override { return {}; }
  std::uint64_t last_received_seq() const override { return 0; }
  bool sent_end() {
    std::lock_guard lock(mutex_);
    return std::any_of(sent_.begin(), sent_.end(), [](const auto& p) { return std::holds_alternative<ses::EndSession>(p); });
  }

 private:
  std::mutex mutex_;
  std::vector<signal::Payload> sent_;
  std::deque<signal::SignalEvent> events_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> dropped_{false};
  ses::Authenticated authenticated_;
};

struct Connector final : agent::SessionConnector {
  std::function<std::shared_ptr<QuietLink>()> link;  // none: out of reach
  Result<std::unique_ptr<customer::SignalLink>, signal::SignalError> connect(std::uint64_t,
                                                                             std::shared_ptr<customer::Wakeup>) override {
    auto now = link();
    if (!now) return err(signal::SignalError::transport("unreachable"));
    struct Shared final : customer::SignalLink {
      std::shared_ptr<QuietLink> l;
      std::optional<signal::SignalEvent> next_event() override { return l->next_event(); }
      bool events_ended() override { return l->events_ended(); }
      void send(signal::Payload p) override { l->send(std::move(p)); }
      void close() override { l->close(); }
      std::uint32_t negotiated_minor() const override { return 36; }
      const ses::Authenticated& authenticated() const override { return l->authenticated(); }
      std::string current_token() const override { return {}; }
      std::uint64_t last_received_seq() const override { return 0; }
    };
    auto shared = std::make_unique<Shared>();
    shared->l = now;
    return std::unique_ptr<customer::SignalLink>(std::move(shared));
  }
};

struct Console final : ConsoleSessions {
  std::mutex mutex;
  std::optional<std::string> id = "c1";
  std::optional<ConsoleSession> active() override {
    std::lock_guard lock(mutex);
    if (!id) return std::nullopt;
    return ConsoleSession{*id, 1000, "x11", 0, ":5"};
  }
};

constexpr const char* kSession = "0f0e0d0c-0b0a-4909-8807-060504030201";

struct Lines final : DecisionSink {
  std::mutex mutex;
  std::vector<std::string> lines;
  void log_decision_event(const DecisionEvent& e) override {
    std::lock_guard lock(mutex);
    lines.push_back(decision_event_text(e));
  }
  bool has(const std::string& start) {
    std::lock_guard lock(mutex);
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(start, 0) == 0; });
  }
};

// Nothing is ever written: the gate allows no sender in these sessions.
struct NoFolder final : core::ReceiveFolder {
  Result<std::unique_ptr<core::PartFile>, core::PartFileError> create_part_file(std::string_view,
                                                                               std::uint64_t) override {
    return err(core::PartFileError{});
  }
};

struct Rig {
  std::shared_ptr<FakeStarter> starter = std::make_shared<FakeStarter>();
  std::shared_ptr<Console> console = std::make_shared<Console>();
  std::shared_ptr<Lines> log = std::make_shared<Lines>();
  std::shared_ptr<QuietLink> link = std::make_shared<QuietLink>();
  bool reachable = true;  // under mutex, like `link`
  std::shared_ptr<agent::RecentRefusal> recent = std::make_shared<agent::RecentRefusal>();
  std::mutex mutex;
  std::vector<std::string> connected;
  std::size_t links_given = 0;  // connection attempts that reached the server
  std::vector<std::uint64_t> last_no;
  std::vector<std::pair<std::string, ses::DeclineReason>> declined;
  std::vector<std::string> leaving;  // "withdrawn" and "closed", in the order they came
  std::unique_ptr<UnattendedSessions> sessions;

  explicit Rig(std::chrono::milliseconds follow_every = 20ms) {
    UnattendedPorts p;
    p.helpers = starter;
    p.consoles = console;
    p.folder = std::make_shared<NoFolder>();
    p.connector = [this](const std::string& id) {
      std::lock_guard lock(mutex);
      connected.push_back(id);
      auto c = std::make_unique<Connector>();
      c->link = [this] {
        std::lock_guard now(mutex);
        if (reachable) ++links_given;
        return reachable ? link : nullptr;
      };
      return std::unique_ptr<agent::SessionConnector>(std::move(c));
    };
    p.log = log;
    p.recent_refusal = recent;
    p.note_last_no = [this](std::uint64_t v) {
      std::lock_guard lock(mutex);
      last_no.push_back(v);
      return true;
    };
    p.wall_ms = [] { return std::uint64_t{1'700'000'000'000}; };
    p.withdrawn = [this] {
      std::lock_guard lock(mutex);
      leaving.push_back("withdrawn");
    };
    p.timings = agent::SessionLoopTimings{50ms, 60s, 100ms, 10ms};
    p.follow_every = follow_every;
    sessions = std::make_unique<UnattendedSessions>(std::move(p));
  }
  agent::SessionStart request(core::ConsentMode mode) {
    agent::SessionStart s;
    s.request.session_id = kSession;
    s.request.technician_name = "Tess";
    s.request.technician_participant_id = "tech-1";
    agent::EffectivePolicy policy;
    policy.consent_mode = mode;
    policy.view = policy.control = true;
    policy.extras.file_transfer = true;
    s.policy = policy;
    s.queue_session_declined = [this](const std::string& id, ses::DeclineReason r) {
      std::lock_guard lock(mutex);
      declined.emplace_back(id, r);
    };
    s.close_device_connection = [this] {
      std::lock_guard lock(mutex);
      leaving.push_back("closed");
    };
    return s;
  }
  // The helper started `i`-th once it has been asked the question; none after 5 s.
  std::shared_ptr<FakeHelper> asked_helper(std::size_t i) {
    std::shared_ptr<FakeHelper> h;
    const bool asked = eventually([&] {
      h = starter->helper(i);
      return h && !h->received<agent_v1::Prompt>().empty();
    });
    return asked ? h : nullptr;
  }
  std::size_t connections() {
    std::lock_guard lock(mutex);
    return connected.size();
  }
  std::vector<std::string> left() {
    std::lock_guard lock(mutex);
    return leaving;
  }
  std::optional<std::int32_t> file_saving(const std::shared_ptr<FakeHelper>& h) {
    const auto gates = h->received<agent_v1::GateState>();
    if (gates.empty()) return std::nullopt;
    return gates.back().file_saving;
  }
  void fresh_link() {
    std::lock_guard lock(mutex);
    link = std::make_shared<QuietLink>();
  }
};

template <class T>
agent_v1::FromHelper from(T m) {
  agent_v1::FromHelper f;
  f.message = std::move(m);
  return f;
}

TEST(UnattendedSession, NeverAskRunsTheSessionThroughTheHelperUntilThePersonEndsIt) {
  Rig rig;
  ASSERT_TRUE(rig.sessions->try_start(rig.request(core::ConsentMode::notify)));
  EXPECT_FALSE(rig.sessions->try_start(rig.request(core::ConsentMode::notify)));  // busy
  ASSERT_TRUE(eventually([&] { return rig.connections() == 1; }));
  EXPECT_EQ(rig.connected.at(0), kSession);
  auto helper = rig.starter->helper(0);
  ASSERT_TRUE(helper);
  // The gate went to the helper at once, with the policy's file saving.
  ASSERT_TRUE(eventually([&] { return !helper->received<agent_v1::GateState>().empty(); }));
  const auto gate = helper->received<agent_v1::GateState>().front();
  EXPECT_EQ(gate.session_id, kSession);
  EXPECT_EQ(gate.file_saving, 2);
  EXPECT_TRUE(helper->received<agent_v1::Prompt>().empty());  // never asked

  // A file step reaches this helper's file writer, whose answer comes back to it (nobody may
  // send files yet: refused).
  EXPECT_EQ(rig.starter->stops.load(), 0);  // the same console session: no restart
  EXPECT_EQ(rig.starter->started(), 1u);
  agent_v1::FileWrite create;
  create.id = 7;
  create.step = agent_v1::FileCreate{"a.txt", 3};
  helper->say(from(create));
  ASSERT_TRUE(eventually([&] { return !helper->received<agent_v1::FileWritten>().empty(); }));
  EXPECT_EQ(helper->received<agent_v1::FileWritten>().front().id, 7u);
  EXPECT_EQ(helper->received<agent_v1::FileWritten>().front().result, file_result::kRefused);

  helper->say(from(agent_v1::EndedByPerson{}));
  ASSERT_TRUE(rig.sessions->wait_idle(5s));
  EXPECT_TRUE(rig.link->sent_end());
  EXPECT_TRUE(rig.log->has("session_ended session=" + std::string(kSession)));
  EXPECT_GE(rig.starter->stops.load(), 1);
  // The person's end starts the ten minutes, kept in "last-no".
  EXPECT_TRUE(rig.recent->active(std::chrono::steady_clock::now()));
  EXPECT_EQ(rig.last_no, std::vector<std::uint64_t>{1'700'000'000'000});
  // The next request is taken again, and within the ten minutes even "never ask" asks.
  ASSERT_TRUE(rig.sessions->try_start(rig.request(core::ConsentMode::notify)));
  auto next = rig.asked_helper(1);
  ASSERT_TRUE(next);
  agent_v1::PromptAnswer no;
  no.session_id = kSession;
  next->say(from(no));
  ASSERT_TRUE(rig.sessions->wait_idle(5s));
  EXPECT_EQ(rig.connections(), 1u);
}

TEST(UnattendedSession, AnEndWhileTheServerIsOutOfReachReachesItOnceBack) {
  Rig rig;
  ASSERT_TRUE(rig.sessions->try_start(rig.request(core::ConsentMode::notify)));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(rig.mutex);
    return rig.links_given == 1;  // connected once: later failures are outages
  }));
  auto first = rig.link;
  {
    std::lock_guard lock(rig.mutex);
    rig.reachable = false;
  }
  first->drop();
  std::this_thread::sleep_for(200ms);  // attempts fail meanwhile
  rig.starter->helper(0)->say(from(agent_v1::EndedByPerson{}));
  ASSERT_TRUE(rig.sessions->wait_idle(5s));  // at once, out of reach
  EXPECT_TRUE(rig.log->has("session_ended session=" + std::string(kSession) + " by=person"));
  EXPECT_FALSE(first->sent_end());
  auto back = std::make_shared<QuietLink>();
  {
    std::lock_guard lock(rig.mutex);
    rig.link = back;
    rig.reachable = true;
  }
  ASSERT_TRUE(eventually([&] { return back->sent_end() && back->events_ended(); }));
}

TEST(UnattendedSession, AskPolicyAsksThroughTheHelperAndARefusalDeclines) {
  Rig rig;
  ASSERT_TRUE(rig.sessions->try_start(rig.request(core::ConsentMode::always_ask)));
  auto helper = rig.asked_helper(0);
  ASSERT_TRUE(helper);
  const auto prompt = helper->received<agent_v1::Prompt>().front();
  EXPECT_EQ(prompt.session_id, kSession);
  EXPECT_EQ(prompt.technician_name, "Tess");
  helper->say(from(agent_v1::PromptShown{kSession}));
  agent_v1::PromptAnswer no;
  no.session_id = kSession;
  no.allow = false;
  helper->say(from(no));
  ASSERT_TRUE(rig.sessions->wait_idle(5s));
  EXPECT_EQ(rig.connections(), 0u);
  ASSERT_EQ(rig.declined.size(), 1u);
  EXPECT_EQ(rig.declined[0].second, ses::DeclineReason::DECLINE_REASON_DENIED);
  EXPECT_TRUE(rig.recent->active(std::chrono::steady_clock::now()));
  EXPECT_TRUE(rig.log->has("question session=" + std::string(kSession)));
  EXPECT_EQ(rig.starter->stops.load(), 1);
}

TEST(UnattendedSession, AServiceStopDuringTheQuestionCountsNoRefusal) {
  Rig rig;
  ASSERT_TRUE(rig.sessions->try_start(rig.request(core::ConsentMode::always_ask)));
  auto helper = rig.asked_helper(0);
  ASSERT_TRUE(helper);
  helper->say(from(agent_v1::PromptShown{kSession}));
  const auto before = std::chrono::steady_clock::now();
  rig.sessions.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_TRUE(rig.last_no.empty());
  EXPECT_FALSE(rig.recent->active(std::chrono::steady_clock::now()));
  EXPECT_EQ(rig.connections(), 0u);
}

TEST(UnattendedSession, AllowingAnswerJoinsTheSession) {
  Rig rig;
  ASSERT_TRUE(rig.sessions->try_start(rig.request(core::ConsentMode::always_ask)));
  auto helper = rig.asked_helper(0);
  ASSERT_TRUE(helper);
  helper->say(from(agent_v1::PromptShown{kSession}));
  agent_v1::PromptAnswer yes;
  yes.session_id = kSession;
  yes.allow = true;
  helper->say(from(yes));
  ASSERT_TRUE(eventually([&] { return rig.connections() == 1; }));
  rig.sessions.reset();  // the service stops: the session ends, without the ten minutes
  EXPECT_TRUE(rig.link->sent_end());
  EXPECT_TRUE(rig.last_no.empty());
}

TEST(UnattendedSession, TheHelperFollowsTheConsoleSession) {
  Rig rig;
  ASSERT_TRUE(rig.sessions->try_start(rig.request(core::ConsentMode::notify)));
  ASSERT_TRUE(eventually([&] { return rig.connections() == 1; }));
  ses::IceServers ice;
  ice.servers.push_back(ses::IceServer{{"turn:example"}, "u", "c"});
  rig.link->push(signal::event::IceServers{ice});
  ASSERT_TRUE(eventually([&] { return !rig.starter->helper(0)->received<agent_v1::IceServerList>().empty(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.starter->started(), 1u);  // the same console: no restart
  {
    std::lock_guard lock(rig.console->mutex);
    rig.console->id = "c2";
  }
  rig.starter->console = "c2";
  // The helper in c1 ends, one starts in c2 at once and is given the gate.
  ASSERT_TRUE(eventually([&] { return rig.starter->started() == 2; }));
  auto second = rig.starter->helper(1);
  ASSERT_TRUE(eventually([&] { return !second->received<agent_v1::GateState>().empty(); }));
  EXPECT_EQ(rig.starter->stops.load(), 1);
  // Something later for the helper: whatever was sent before it has arrived too.
  rig.link->push(signal::event::IceServers{ice});
  ASSERT_TRUE(eventually([&] { return second->received<agent_v1::IceServerList>().size() == 2; }));
  {
    // The new helper first hears of the session's ICE servers, then the gate. No notice to
    // restart its peers: it has none yet, and the notice would void the check request its
    // first peer waits on.
    std::lock_guard lock(second->mutex);
    ASSERT_GE(second->got.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<agent_v1::IceServerList>(second->got[0].message));
    EXPECT_TRUE(std::holds_alternative<agent_v1::GateState>(second->got[1].message));
  }
  EXPECT_TRUE(second->received<agent_v1::RestartPeers>().empty());
  // The new helper's events reach the session: the person's end there ends it.
  second->say(from(agent_v1::EndedByPerson{}));
  ASSERT_TRUE(rig.sessions->wait_idle(5s));
  EXPECT_TRUE(rig.link->sent_end());
}

// A helper that dies mid-session is started again as soon as its pause (a second, after its
// first death) has passed, not at the console's next look, which here comes only every minute;
// the new one gets the gate and no notice to restart peers it does not have.
TEST(UnattendedSession, AHelperThatDiesIsStartedAgainWhenItsPauseHasPassed) {
  Rig rig(60s);
  ASSERT_TRUE(rig.sessions->try_start(rig.request(core::ConsentMode::notify)));
  ASSERT_TRUE(eventually([&] { return rig.connections() == 1; }));
  auto first = rig.starter->helper(0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return !first->received<agent_v1::GateState>().empty(); }));
  ::shutdown(first->fd, SHUT_RDWR);  // the helper dies
  ASSERT_TRUE(eventually([&] { return rig.starter->started() == 2; }, 30s)) << "waited for the console's next look";
  auto second = rig.starter->helper(1);
  ASSERT_TRUE(eventually([&] { return !second->received<agent_v1::GateState>().empty(); }));
  EXPECT_TRUE(second->received<agent_v1::RestartPeers>().empty());
  second->say(from(agent_v1::EndedByPerson{}));
  ASSERT_TRUE(rig.sessions->wait_idle(10s));
  EXPECT_TRUE(rig.link->sent_end());
}

// The person holds a copy of their helper's end of the link: ending the helper no longer ends
// the link. The session's end still completes, the next request is served, and the service's
// stop is not held up by the copy.
TEST(UnattendedSession, AHeldCopyOfTheHelpersEndHoldsUpNeitherTheEndNorTheNextSessionNorAStop) {
  Rig rig;
  rig.starter->person_holds_copy = true;
  ASSERT_TRUE(rig.sessions->try_start(rig.request(core::ConsentMode::notify)));
  ASSERT_TRUE(eventually([&] { return rig.connections() == 1; }));
  auto first = rig.starter->helper(0);
  rig.link->push(signal::event::SessionEnded{});
  ASSERT_TRUE(rig.sessions->wait_idle(10s)) << "the end waited for the person's copy";
  EXPECT_TRUE(eventually([&] { return first->link_ended.load(); })) << "the service's end was not shut down";
  EXPECT_FALSE(first->received<agent_v1::StopSession>().empty()) << "the end notice went before the link ended";

  rig.fresh_link();
  ASSERT_TRUE(rig.sessions->try_start(rig.request(core::ConsentMode::notify)));
  ASSERT_TRUE(eventually([&] { return rig.connections() == 2; }));
  auto stopped = std::async(std::launch::async, [&] { rig.sessions.reset(); });
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready) << "the stop waited for the person's copy";
  EXPECT_TRUE(rig.link->sent_end());
}

// The decision log names who ended each session: here the technician, then this service as it
// stops. Neither starts the person's ten minutes.
TEST(UnattendedSession, TheDecisionLogNamesWhoEndedTheSession) {
  Rig rig;
  ASSERT_TRUE(rig.sessions->try_start(rig.request(core::ConsentMode::notify)));
  ASSERT_TRUE(eventually([&] { return rig.connections() == 1; }));
  rig.link->push(signal::event::SessionEnded{
      ::vq::proto::OpenEnum<ses::EndReason>(ses::EndReason::END_REASON_TECHNICIAN_ENDED)});
  ASSERT_TRUE(rig.sessions->wait_idle(10s));
  EXPECT_TRUE(rig.log->has("session_ended session=" + std::string(kSession) + " by=technician"));

  rig.fresh_link();
  ASSERT_TRUE(rig.sessions->try_start(rig.request(core::ConsentMode::notify)));
  ASSERT_TRUE(eventually([&] { return rig.connections() == 2; }));
  rig.sessions.reset();
  EXPECT_TRUE(rig.log->has("session_ended session=" + std::string(kSession) + " by=service"));
  EXPECT_FALSE(rig.recent->active(std::chrono::steady_clock::now()));
}

// A helper start asked for just before the session ends completes after it: that helper is
// ended at once and linked to nothing, and the next session is not disturbed by it.
TEST(UnattendedSession, AHelperStartThatCompletesAfterTheEndIsEndedAtOnce) {
  Rig rig;
  ASSERT_TRUE(rig.sessions->try_start(rig.request(core::ConsentMode::notify)));
  ASSERT_TRUE(eventually([&] { return rig.connections() == 1; }));
  rig.starter->hold_starts = true;
  {
    std::lock_guard lock(rig.console->mutex);
    rig.console->id = "c2";
  }
  rig.starter->console = "c2";
  ASSERT_TRUE(eventually([&] { return rig.starter->held_starts() == 1; }));
  rig.link->push(signal::event::SessionEnded{});  // the server ends the session meanwhile
  ASSERT_TRUE(rig.sessions->wait_idle(10s));
  EXPECT_EQ(rig.starter->complete_held_starts(), 1u);
  auto late = rig.starter->helper(1);
  ASSERT_TRUE(late);
  EXPECT_TRUE(eventually([&] { return late->link_ended.load(); })) << "the late helper was left running";
  EXPECT_TRUE(late->received<agent_v1::GateState>().empty());

  rig.starter->hold_starts = false;
  rig.fresh_link();
  ASSERT_TRUE(rig.sessions->try_start(rig.request(core::ConsentMode::notify)));
  ASSERT_TRUE(eventually([&] { return rig.connections() == 2; }));
  auto next = rig.starter->helper(2);
  ASSERT_TRUE(next);
  ASSERT_TRUE(eventually([&] { return !next->received<agent_v1::GateState>().empty(); }));
  EXPECT_FALSE(next->link_ended.load());
  next->say(from(agent_v1::EndedByPerson{}));
  ASSERT_TRUE(rig.sessions->wait_idle(10s));
}

// A link that breaks (here a frame that does not decode) ends that helper's run as much as its
// exit would: the helper is ended, and the follower starts another after its pause.
TEST(UnattendedSession, AHelperWhoseLinkBreaksIsEndedAndStartedAgain) {
  Rig rig;
  rig.starter->person_holds_copy = true;  // only the service can end it
  ASSERT_TRUE(rig.sessions->try_start(rig.request(core::ConsentMode::notify)));
  ASSERT_TRUE(eventually([&] { return rig.connections() == 1; }));
  auto first = rig.starter->helper(0);
  const std::uint8_t garbage[] = {0, 0, 0, 2, 0xFF, 0xFF};
  ASSERT_EQ(::send(first->fd, garbage, sizeof garbage, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof garbage));
  ASSERT_TRUE(eventually([&] { return rig.starter->stops.load() == 1; })) << "the helper was not ended";
  ASSERT_TRUE(eventually([&] { return rig.starter->started() == 2; }, 10s)) << "no new start";
  auto second = rig.starter->helper(1);
  ASSERT_TRUE(eventually([&] { return !second->received<agent_v1::GateState>().empty(); }));
  second->say(from(agent_v1::EndedByPerson{}));
  ASSERT_TRUE(rig.sessions->wait_idle(10s));
}

// A policy verified while the person is asked narrows what the answer gives; one verified once
// the session runs reaches it at once.
TEST(UnattendedSession, APolicyReachesTheRequestDuringTheQuestionAndTheSessionOnceItRuns) {
  {
    Rig rig;
    ASSERT_TRUE(rig.sessions->try_start(rig.request(core::ConsentMode::always_ask)));
    auto helper = rig.asked_helper(0);
    ASSERT_TRUE(helper);
    agent::EffectivePolicy nothing;
    nothing.consent_mode = core::ConsentMode::always_ask;
    rig.sessions->policy_changed(nothing);
    helper->say(from(agent_v1::PromptShown{kSession}));
    agent_v1::PromptAnswer yes;
    yes.session_id = kSession;
    yes.allow = yes.control = true;
    helper->say(from(yes));
    ASSERT_TRUE(rig.sessions->wait_idle(5s));
    EXPECT_EQ(rig.connections(), 0u);
    ASSERT_EQ(rig.declined.size(), 1u);
    EXPECT_EQ(rig.declined[0].second, ses::DeclineReason::DECLINE_REASON_POLICY);
  }
  Rig rig;
  const auto start = rig.request(core::ConsentMode::notify);
  ASSERT_TRUE(rig.sessions->try_start(start));
  ASSERT_TRUE(eventually([&] { return rig.connections() == 1; }));
  auto helper = rig.starter->helper(0);
  ASSERT_TRUE(eventually([&] { return rig.file_saving(helper) == 2; }));
  auto narrower = *start.policy;
  narrower.extras.file_transfer = false;
  rig.sessions->policy_changed(narrower);
  ASSERT_TRUE(eventually([&] { return rig.file_saving(helper) == 0; }));
  helper->say(from(agent_v1::EndedByPerson{}));
  ASSERT_TRUE(rig.sessions->wait_idle(5s));
}

// Stopping to allow on a computer that keeps a ceiling makes it leave: the withdrawal is noted
// before the device connection is asked to close, whether it came during the question or while
// the session ran; without a ceiling nothing leaves.
TEST(UnattendedSession, StoppingToAllowWithdrawsDuringTheQuestionAndDuringTheSession) {
  struct Case {
    const char* what;
    core::ConsentMode mode;
    bool ceiling;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"during the question", core::ConsentMode::always_ask, true, {"withdrawn", "closed"}},
      {"during the session", core::ConsentMode::notify, true, {"withdrawn", "closed"}},
      {"during the session, no ceiling", core::ConsentMode::notify, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    auto start = rig.request(c.mode);
    start.local_ceiling = c.ceiling;
    ASSERT_TRUE(rig.sessions->try_start(start));
    std::shared_ptr<FakeHelper> helper;
    if (c.mode == core::ConsentMode::always_ask) {
      helper = rig.asked_helper(0);
    } else {
      ASSERT_TRUE(eventually([&] { return rig.connections() == 1; }));
      helper = rig.starter->helper(0);
    }
    ASSERT_TRUE(helper);
    helper->say(from(agent_v1::StoppedAllowing{}));
    ASSERT_TRUE(rig.sessions->wait_idle(5s));
    EXPECT_EQ(rig.left(), c.left);
    if (c.mode == core::ConsentMode::notify) {
      EXPECT_TRUE(rig.log->has("session_ended session=" + std::string(kSession) + " by=withdraw"));
    }
  }
}

}  // namespace
}  // namespace vq::service
