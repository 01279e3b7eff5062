// The reach agent's sessions against a person side the test plays on the far end of the link and
// a session connection that stays up: the gate reaches the person side first, the
// decision asks through it or joins at once, the person's End and refusal end things at once and
// start the ten minutes, stopping to allow makes the computer leave, one request at a time, and
// the agent's stop ends an open question.
#include "reach_sessions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

#include "vq-os/frame_link.hpp"
#include "vq-proto/wire.hpp"

namespace vq::reach {
namespace {

namespace agent_v1 = ::velmarquin::agent::v1;
namespace ses = ::velmarquin::session::v1;
using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// The person side as the test plays it: what reached it, whether its link ended, and a hook
// that answers each message.
struct PersonSide {
  std::mutex mutex;
  std::vector<agent_v1::ToHelper> got;
  std::atomic<bool> link_ended{false};
  std::atomic<int> runs{0};
  std::function<std::vector<agent_v1::FromHelper>(const agent_v1::ToHelper&)> answer;
  std::atomic<int> fd{-1};

  void run(int link_fd) {
    fd = link_fd;  // before the run is counted: a test that saw the count can speak on it
    ++runs;
    for (;;) {
      auto frame = os::read_frame(link_fd);
      if (!frame.ok()) break;
      auto decoded = ::vq::proto::decode_message<agent_v1::ToHelper>(frame.value());
      if (!decoded.ok()) break;
      std::vector<agent_v1::FromHelper> replies;
      {
        std::lock_guard lock(mutex);
        got.push_back(decoded.value());
        if (answer) replies = answer(decoded.value());
      }
      for (const auto& m : replies) say(m);
      if (std::holds_alternative<agent_v1::StopSession>(decoded.value().message)) break;
    }
    link_ended = true;
    ::close(link_fd);
  }
  void say(const agent_v1::FromHelper& m) {
    const auto frame = os::encode_frame(::vq::proto::encode_message(m));
    ASSERT_TRUE(frame);
    (void)::send(fd, frame->data(), frame->size(), MSG_NOSIGNAL);
  }
  template <class T>
  std::size_t count() {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& m : got) n += std::holds_alternative<T>(m.message);
    return n;
  }
  std::optional<agent_v1::ToHelper::MessageCase> first() {
    std::lock_guard lock(mutex);
    if (got.empty()) return std::nullopt;
    return got.front().message_case();
  }
};

class Lines final : public agent::ConsentLog {
 public:
  void request(const agent::RequestRecord& r) override { add("request " + r.session); }
  void question(const agent::QuestionRecord& r) override { add("question " + r.session); }
  void outcome(const std::string& session, const agent::DecisionOutcome& o) override {
    add("outcome " + session + " " + std::to_string(o.index()));
  }
  void ten_minutes(agent::TenMinutesFrom from) override { add("ten " + std::to_string(static_cast<int>(from))); }
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  bool has(const std::string& line) {
    std::lock_guard lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A session connection that stays up and notes whether the session's end was sent on it.
class QuietLink final : public customer::SignalLink {
 public:
  explicit QuietLink(std::atomic<bool>& end_sent) : end_sent_(end_sent) { authenticated_.participant_id = "device-p"; }
  std::optional<signal::SignalEvent> next_event() override { return std::nullopt; }
  bool events_ended() override { return closed_; }
  void send(signal::Payload p) override {
    if (std::holds_alternative<ses::EndSession>(p)) end_sent_ = true;
  }
  void close() override { closed_ = true; }
  std::uint32_t negotiated_minor() const override { return 36; }
  const ses::Authenticated& authenticated() const override { return authenticated_; }
  std::string current_token() const override { return {}; }
  std::uint64_t last_received_seq() const override { return 0; }

 private:
  std::atomic<bool>& end_sent_;
  std::atomic<bool> closed_{false};
  ses::Authenticated authenticated_;
};

class QuietConnector final : public agent::SessionConnector {
 public:
  QuietConnector(std::atomic<int>& attempts, std::atomic<bool>& end_sent) : attempts_(attempts), end_sent_(end_sent) {}
  Result<std::unique_ptr<customer::SignalLink>, signal::SignalError> connect(std::uint64_t,
                                                                             std::shared_ptr<customer::Wakeup>) override {
    ++attempts_;
    return std::unique_ptr<customer::SignalLink>(std::make_unique<QuietLink>(end_sent_));
  }

 private:
  std::atomic<int>& attempts_;
  std::atomic<bool>& end_sent_;
};

struct Fixture {
  PersonSide person;
  Lines log;
  std::atomic<int> attempts{0};
  std::atomic<bool> end_sent{false};
  std::atomic<int> last_no_written{0};
  std::atomic<int> withdrawn{0};
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> ended;
  std::vector<ses::DeclineReason> declined;
  std::atomic<int> closed_device{0};

  ReachSessionPorts ports() {
    ReachSessionPorts p;
    p.person_side = [this](int fd) { person.run(fd); };
    p.connector = [this](const std::string&) { return std::make_unique<QuietConnector>(attempts, end_sent); };
    p.log = &log;
    p.ended = [this](const std::string& s, const std::string& by) {
      std::lock_guard lock(mutex);
      ended.emplace_back(s, by);
    };
    p.recent_refusal = std::make_shared<agent::RecentRefusal>();
    p.note_last_no = [this](std::uint64_t) { return ++last_no_written > 0; };
    p.wall_ms = [] { return std::uint64_t{1'700'000'000'000}; };
    p.withdrawn = [this] { ++withdrawn; };
    p.timings.retry_every = 10ms;
    p.timings.offline_limit = 300ms;
    p.timings.helper_poll = 5ms;
    return p;
  }
  agent::SessionStart start(core::ConsentMode mode, std::string id = "s1") {
    agent::SessionStart s;
    s.request = ses::SessionRequest{std::move(id), "Tess", "tech-1"};
    agent::EffectivePolicy policy;
    policy.consent_mode = mode;
    policy.view = policy.control = true;
    s.policy = policy;
    s.local_ceiling = true;
    s.organization_name = "Acme";
    s.queue_session_declined = [this](const std::string&, ses::DeclineReason r) {
      std::lock_guard lock(mutex);
      declined.push_back(r);
    };
    s.close_device_connection = [this] { ++closed_device; };
    return s;
  }
  std::vector<ses::DeclineReason> declines() {
    std::lock_guard lock(mutex);
    return declined;
  }
  std::vector<std::pair<std::string, std::string>> ends() {
    std::lock_guard lock(mutex);
    return ended;
  }
};

TEST(ReachSessions, NeverAskJoinsAtOnceAndThePersonsEndEndsTheSession) {
  Fixture f;
  ReachSessions sessions(f.ports());
  ASSERT_TRUE(sessions.try_start(f.start(core::ConsentMode::notify)));
  ASSERT_TRUE(eventually([&] { return f.log.has("outcome s1 0"); }));  // joined
  ASSERT_TRUE(eventually([&] { return f.person.first().has_value(); }));
  EXPECT_EQ(f.person.first(), agent_v1::ToHelper::MessageCase::gate_state);
  EXPECT_EQ(f.person.count<agent_v1::Prompt>(), 0u);
  EXPECT_FALSE(sessions.try_start(f.start(core::ConsentMode::notify, "s2")));  // one at a time
  // Connected, the person's End ends the session and the server hears it; a wait for the end
  // (a removal by the server waits so) lasts until then.
  ASSERT_TRUE(eventually([&] { return f.attempts > 0; }));
  EXPECT_FALSE(sessions.wait_idle(50ms));
  f.person.say(agent_v1::FromHelper{agent_v1::EndedByPerson{}});
  EXPECT_TRUE(sessions.wait_idle(5s));
  ASSERT_TRUE(eventually([&] { return f.person.link_ended.load() && f.log.has("ten 0"); }));
  ASSERT_EQ(f.ends().size(), 1u);
  EXPECT_EQ(f.ends().front(), std::make_pair(std::string("s1"), std::string("end")));
  EXPECT_TRUE(f.end_sent);  // the ten minutes above count from the end
  EXPECT_EQ(f.last_no_written, 1);
  EXPECT_TRUE(f.declines().empty());
  EXPECT_EQ(f.withdrawn, 0);
  // The next request is taken, with a person side of its own.
  ASSERT_TRUE(eventually([&] { return sessions.try_start(f.start(core::ConsentMode::notify, "s3")); }));
  ASSERT_TRUE(eventually([&] { return f.person.runs == 2; }));
}

TEST(ReachSessions, TheQuestionsAnswersDecideTheRequest) {
  using FH = agent_v1::FromHelper;
  struct Case {
    const char* name;
    std::function<FH(const std::string& session)> reply;
    std::vector<ses::DeclineReason> declined;
    int withdrawn;
    int last_no;
  };
  const Case cases[] = {
      {"refused", [](const std::string& s) { return FH{agent_v1::PromptAnswer{s, false, false}}; },
       {ses::DeclineReason::DECLINE_REASON_DENIED}, 0, 1},
      {"stop allowing", [](const std::string&) { return FH{agent_v1::StoppedAllowing{}}; },
       {ses::DeclineReason::DECLINE_REASON_DENIED}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.person.answer = [&c](const agent_v1::ToHelper& m) {
      std::vector<FH> out;
      if (const auto* p = std::get_if<agent_v1::Prompt>(&m.message)) {
        out.push_back(FH{agent_v1::PromptShown{p->session_id}});
        out.push_back(c.reply(p->session_id));
      }
      return out;
    };
    {
      ReachSessions sessions(f.ports());
      ASSERT_TRUE(sessions.try_start(f.start(core::ConsentMode::always_ask)));
      ASSERT_TRUE(eventually([&] { return f.person.link_ended.load(); }));
      ASSERT_TRUE(eventually([&] { return !f.declines().empty(); }));
    }
    EXPECT_EQ(f.person.count<agent_v1::Prompt>(), 1u);
    EXPECT_EQ(f.declines(), c.declined);
    EXPECT_EQ(f.withdrawn, c.withdrawn);
    EXPECT_EQ(f.last_no_written, c.last_no);
    EXPECT_EQ(f.attempts, 0);  // no session was run
    EXPECT_TRUE(f.ends().empty());
  }
}

TEST(ReachSessions, TheAgentsStopEndsAnOpenQuestion) {
  Fixture f;  // the person side never answers
  {
    ReachSessions sessions(f.ports());
    ASSERT_TRUE(sessions.try_start(f.start(core::ConsentMode::always_ask)));
    ASSERT_TRUE(eventually([&] { return f.person.count<agent_v1::Prompt>() == 1; }));
  }
  EXPECT_TRUE(f.person.link_ended);
  EXPECT_EQ(f.declines(), std::vector<ses::DeclineReason>{ses::DeclineReason::DECLINE_REASON_UNAVAILABLE});
  EXPECT_EQ(f.last_no_written, 0);
}

// A policy verified while the person is asked narrows what the answer gives: one that takes
// the view away declines the request by policy however the person answers.
TEST(ReachSessions, APolicyDuringTheQuestionNarrowsWhatTheAnswerGives) {
  Fixture f;
  ReachSessions sessions(f.ports());
  ASSERT_TRUE(sessions.try_start(f.start(core::ConsentMode::always_ask)));
  ASSERT_TRUE(eventually([&] { return f.person.count<agent_v1::Prompt>() == 1; }));
  agent::EffectivePolicy nothing;
  nothing.consent_mode = core::ConsentMode::always_ask;
  sessions.policy_changed(nothing);
  f.person.say(agent_v1::FromHelper{agent_v1::PromptShown{"s1"}});
  f.person.say(agent_v1::FromHelper{agent_v1::PromptAnswer{"s1", true, true}});
  ASSERT_TRUE(sessions.wait_idle(5s));
  EXPECT_EQ(f.declines(), std::vector<ses::DeclineReason>{ses::DeclineReason::DECLINE_REASON_POLICY});
  EXPECT_EQ(f.attempts, 0);
}

// A policy verified while the session runs reaches it at once (its gate loses file saving), and
// stopping to allow during the session makes the computer leave once the session has ended.
TEST(ReachSessions, APolicyReachesTheRunningSessionAndStoppingToAllowThereWithdraws) {
  Fixture f;
  ReachSessions sessions(f.ports());
  auto start = f.start(core::ConsentMode::notify);
  start.policy->extras.file_transfer = true;
  ASSERT_TRUE(sessions.try_start(start));
  ASSERT_TRUE(eventually([&] { return f.attempts > 0; }));
  const auto file_saving = [&] {
    std::lock_guard lock(f.person.mutex);
    std::optional<std::int32_t> last;
    for (const auto& m : f.person.got)
      if (const auto* g = std::get_if<agent_v1::GateState>(&m.message)) last = g->file_saving;
    return last;
  };
  ASSERT_TRUE(eventually([&] { return file_saving() == 2; }));
  agent::EffectivePolicy narrower = *start.policy;
  narrower.extras.file_transfer = false;
  sessions.policy_changed(narrower);
  ASSERT_TRUE(eventually([&] { return file_saving() == 0; }));

  f.person.say(agent_v1::FromHelper{agent_v1::StoppedAllowing{}});
  ASSERT_TRUE(sessions.wait_idle(5s));
  ASSERT_EQ(f.ends().size(), 1u);
  EXPECT_EQ(f.ends().front().second, "withdraw");
  EXPECT_TRUE(eventually([&] { return f.withdrawn == 1; }));  // once the session has been released
  EXPECT_TRUE(f.end_sent);
}

// A person side that does not end when its link does costs that session only: the end waits
// for it a bounded time, and the next request is served by a person side of its own.
TEST(ReachSessions, AStuckPersonSideEndsItsSessionNotTheAgent) {
  Fixture f;
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  std::atomic<int> runs{0};
  std::atomic<int> finished{0};
  // The stuck side goes on however the test ends, before what it waits on goes.
  struct Release {
    std::function<void()> now;
    ~Release() { now(); }
  } release_at_end{[&] {
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    changed.notify_all();
    (void)eventually([&] { return finished == runs; });
  }};
  // After the person's End the next request is asked (the ten minutes): the person allows it.
  f.person.answer = [](const agent_v1::ToHelper& m) {
    std::vector<agent_v1::FromHelper> out;
    if (const auto* p = std::get_if<agent_v1::Prompt>(&m.message)) {
      out.push_back(agent_v1::FromHelper{agent_v1::PromptShown{p->session_id}});
      out.push_back(agent_v1::FromHelper{agent_v1::PromptAnswer{p->session_id, true, true}});
    }
    return out;
  };
  auto ports = f.ports();
  ports.release_limit = 200ms;
  ports.person_side = [&](int fd) {
    const int run = ++runs;
    if (run == 1) {
      f.person.run(fd);  // reads until the link ends, then hangs
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return release; });
    } else {
      f.person.run(fd);
    }
    ++finished;
  };
  {
    ReachSessions sessions(std::move(ports));
    ASSERT_TRUE(sessions.try_start(f.start(core::ConsentMode::notify)));
    // The person side speaks once its thread has taken its end of the link (on a busy machine
    // the session can join before that thread runs).
    ASSERT_TRUE(eventually([&] { return f.attempts > 0 && f.person.runs == 1; }));
    f.person.say(agent_v1::FromHelper{agent_v1::EndedByPerson{}});
    ASSERT_TRUE(sessions.wait_idle(10s)) << "the end waited for the stuck person side";
    EXPECT_EQ(finished, 0);
    ASSERT_TRUE(sessions.try_start(f.start(core::ConsentMode::notify, "s2")));
    ASSERT_TRUE(eventually([&] { return f.person.runs == 2 && f.attempts > 1; }));
    f.person.say(agent_v1::FromHelper{agent_v1::EndedByPerson{}});
    ASSERT_TRUE(sessions.wait_idle(10s));
    EXPECT_EQ(f.ends().size(), 2u);
  }
  release_at_end.now();
  EXPECT_EQ(finished, 2);
}

}  // namespace
}  // namespace vq::reach
