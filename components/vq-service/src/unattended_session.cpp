#include "unattended_session.hpp"

#include <algorithm>
#include <future>

#include <fcntl.h>
#include <unistd.h>

#include "console_follower.hpp"
#include "consent_log.hpp"
#include "file_writer.hpp"
#include "vq-agent/gate_state.hpp"
#include "vq-customer/config.hpp"

namespace vq::service {

namespace agent = vq::agent;
namespace agent_v1 = ::velmarquin::agent::v1;
using Clock = std::chrono::steady_clock;

namespace {

class LauncherStarter final : public HelperStarter {
 public:
  explicit LauncherStarter(std::shared_ptr<HelperLauncher> launcher) : launcher_(std::move(launcher)) {
    launcher_->on_exit([this](pid_t pid, std::optional<int>) {
      std::function<void(pid_t)> ended;
      {
        std::lock_guard lock(mutex_);
        ended = ended_;
      }
      if (ended) ended(pid);
    });
  }
  ~LauncherStarter() override { launcher_->on_exit(nullptr); }
  void start(std::function<void(std::optional<StartedHelper>)> done) override {
    launcher_->start_helper_async(std::move(done));
  }
  void stop() override { launcher_->stop_helper(); }
  void stop_started(pid_t pid) override { launcher_->stop_helper_if(pid); }
  void on_ended(std::function<void(pid_t)> ended) override {
    std::lock_guard lock(mutex_);
    ended_ = std::move(ended);
  }

 private:
  std::shared_ptr<HelperLauncher> launcher_;
  std::mutex mutex_;
  std::function<void(pid_t)> ended_;
};


// The decision log's word for who ended a session: the person at the computer ("person"; "withdraw"
// when they stopped allowing unattended access), the technician, the organization's policy, a
// time limit, the server, ten minutes without a connection ("offline"), this service as it
// stopped ("service"); "failed" when it never connected, "other" when nothing says who.
std::string ended_by_word(std::optional<agent::EndKind> kind, bool service_stopping) {
  if (!kind) return "failed";
  // The service's stop ends a joined session as the person's end does.
  if (service_stopping && (*kind == agent::EndKind::end || *kind == agent::EndKind::other)) return "service";
  switch (*kind) {
    case agent::EndKind::end: return "person";
    case agent::EndKind::withdraw: return "withdraw";
    case agent::EndKind::technician: return "technician";
    case agent::EndKind::policy: return "policy";
    case agent::EndKind::time_limit: return "time_limit";
    case agent::EndKind::server: return "server";
    case agent::EndKind::offline: return "offline";
    case agent::EndKind::other: break;
  }
  return "other";
}

}  // namespace

std::shared_ptr<HelperStarter> launcher_starter(std::shared_ptr<HelperLauncher> launcher) {
  return std::make_shared<LauncherStarter>(std::move(launcher));
}

std::vector<app::VerifyingKey> session_verifying_keys(const agent::GrantKeys& keys) {
  std::vector<app::VerifyingKey> out;
  for (const auto& k : keys) {
    auto decoded = app::next_verifying_key(app::TrustedKey{k.id, k.key});
    if (decoded.ok()) out.push_back(std::move(*decoded));
  }
  return out;
}

// One request's session: its context, the helpers' shared event channel, and the threads of
// every helper started for it (a reader and a file writer each).
struct UnattendedSessions::Running {
  std::shared_ptr<agent::SessionContext> context;
  std::shared_ptr<agent::HelperLink> link;
  std::shared_ptr<HelperStarter> starter;
  transport::Sender<agent::HelperEvent> events_tx;
  transport::Receiver<agent::HelperEvent> events_rx;
  bool present = true;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<core::EndingThread> threads;
  std::vector<FollowEvent> reports;  // helper starts and ends, for the follower
  bool first_start_done = false;
  bool first_started = false;
  bool joined = false;  // the decision let the session start
  bool ending = false;
  bool released = false;  // the session's end is under way: no helper is linked any more
  pid_t helper_pid = 0;   // the helper linked last
  bool helper_end_told = false;

  // A new helper is linked: it gets the session's ICE servers and the gate, then its reader and
  // file writer start. It gets no notice to restart its peers: a helper just started has none,
  // and the notice would only void the check request its first peer is waiting on (the peer
  // then comes seconds later, when the request is made again). A helper whose start completes
  // after the session's end is ended at once. False when nothing was linked.
  bool attach(const StartedHelper& started, const std::shared_ptr<core::ReceiveFolder>& folder,
              const std::shared_ptr<Running>& self) {
    std::unique_lock lock(mutex);
    if (released) {
      lock.unlock();
      ::close(started.link_fd);
      starter->stop_started(started.pid);
      return false;
    }
    std::erase_if(threads, [](core::EndingThread& t) { return t.join_for(std::chrono::milliseconds(0)); });
    const int reader_fd = ::fcntl(started.link_fd, F_DUPFD_CLOEXEC, 3);
    link->replace(started.link_fd);
    ::close(started.link_fd);
    helper_pid = started.pid;
    helper_end_told = false;
    if (reader_fd < 0) {
      lock.unlock();
      starter->stop_started(started.pid);
      return false;
    }
    if (auto ice = context->kept_ice_servers()) {
      agent_v1::ToHelper m;
      m.message = agent_v1::IceServerList{*ice};
      link->send(m);
    }
    agent::send_gate_state(*context);
    auto writer = spawn_file_writer(context, folder);
    // The link's end is this helper's end too: the follower hears of it (and paces the next
    // start) whether the helper exited or only its link ended, and a helper whose link ended
    // is not left running.
    std::weak_ptr<Running> weak = self;
    auto reader = agent::spawn_helper_reader(
        reader_fd, events_tx, std::move(writer.sender), [weak, pid = started.pid](const std::optional<agent::HelperGone>&) {
          if (auto r = weak.lock()) r->helper_ended(pid, true);
        });
    threads.emplace_back(std::move(writer.thread));
    threads.emplace_back(std::move(reader));
    return true;
  }

  // The helper `pid` ended (its process, or its link); told to the follower once.
  void helper_ended(pid_t pid, bool end_it) {
    {
      std::lock_guard lock(mutex);
      if (released || pid != helper_pid || helper_end_told) return;
      helper_end_told = true;
      reports.push_back({FollowEvent::Kind::ended, {}, Clock::now()});
      changed.notify_all();
    }
    if (end_it) starter->stop_started(pid);
  }

  // The end: the helper goes, the link is shut down, the readers and file writers end. Each
  // wait is bounded; a thread still running at the limit (a file writer stuck in the person's
  // folder) is let go: it holds only its own, and its answers can reach no later helper.
  void release(std::chrono::milliseconds limit) {
    std::vector<core::EndingThread> ending_threads;
    {
      std::lock_guard lock(mutex);
      released = true;
      ending = true;
      ending_threads.swap(threads);
      changed.notify_all();
    }
    // The end notice is written and our end shut down both ways: the helper sees its end and
    // stops itself; the starter then asks it once more and waits a bounded time before it kills.
    link->drop();
    starter->stop();
    events_rx.close();  // a reader waiting for room gives up
    {
      std::lock_guard lock(mutex);
      events_tx = {};
    }
    const auto until = Clock::now() + limit;
    for (auto& t : ending_threads) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (!t.join_for(std::max(left, std::chrono::milliseconds(0)))) t.let_go();
    }
  }
};

UnattendedSessions::UnattendedSessions(UnattendedPorts ports) : ports_(std::move(ports)) {
  ports_.helpers->on_ended([this](pid_t pid) {
    std::shared_ptr<Running> running;
    {
      std::lock_guard lock(mutex_);
      running = running_;
    }
    if (running) running->helper_ended(pid, false);
  });
}

UnattendedSessions::~UnattendedSessions() {
  std::shared_ptr<Running> running;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    running = running_;
  }
  if (running) {
    bool joined = false;
    {
      std::lock_guard lock(running->mutex);
      joined = running->joined;
    }
    if (joined) {
      // The service stops: the session ends here as when the person ends it.
      agent_v1::FromHelper end;
      end.message = agent_v1::EndedByPerson{};
      std::lock_guard lock(running->mutex);
      if (running->events_tx) (void)running->events_tx.send_past_bound(agent::HelperEvent{std::move(end)});
    } else {
      // A question still open ends with its helper (no refusal is counted).
      ports_.helpers->stop();
    }
    std::lock_guard lock(running->mutex);
    running->ending = true;
    running->changed.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  std::vector<std::thread> farewells;
  {
    std::lock_guard lock(farewell_mutex_);
    farewells.swap(farewells_);
  }
  for (auto& t : farewells) t.join();
  ports_.helpers->on_ended(nullptr);
}

void UnattendedSessions::deliver_end_later(const std::string& session_id) {
  std::lock_guard lock(farewell_mutex_);
  farewells_.emplace_back([this, connector = ports_.connector(session_id)] {
    (void)agent::deliver_end(*connector, ports_.timings, [this] {
      std::lock_guard stop(mutex_);
      return stopping_;
    });
  });
}

bool UnattendedSessions::try_start(agent::SessionStart start) {
  std::lock_guard lock(mutex_);
  if (busy_ || stopping_) return false;
  busy_ = true;
  if (thread_.joinable()) thread_.join();  // the previous session's thread has finished
  // From here on every verified policy reaches this request, whatever stage it is at.
  policy_ = std::make_shared<agent::SessionPolicy>(start.policy);
  thread_ = std::thread([this, start = std::move(start), policy = policy_]() mutable { run(std::move(start), policy); });
  return true;
}

void UnattendedSessions::policy_changed(const std::optional<agent::EffectivePolicy>& policy) {
  std::shared_ptr<agent::SessionPolicy> session;
  {
    std::lock_guard lock(mutex_);
    session = policy_;
  }
  if (session) session->changed(policy);
}

bool UnattendedSessions::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [&] { return !busy_; });
}

void UnattendedSessions::run(agent::SessionStart start, std::shared_ptr<agent::SessionPolicy> policy) {
  const auto& request = start.request;
  auto running = std::make_shared<Running>();
  running->link = std::make_shared<agent::HelperLink>();
  running->starter = ports_.helpers;
  running->context = std::make_shared<agent::SessionContext>(request.session_id, agent::invited_by(start), running->link,
                                                             std::make_shared<customer::AppState>(nullptr));
  std::tie(running->events_tx, running->events_rx) = agent::helper_event_channel();
  running->present = !ports_.present || ports_.present();
  running->context->set_organization_name(start.organization_name);
  policy->attach(running->context, running->present);
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {  // the service stopped before the session began
      policy_.reset();
      busy_ = false;
      idle_.notify_all();
      return;
    }
    running_ = running;
  }

  // The helper for the question and the session, started in the console session.
  ports_.helpers->start([running, folder = ports_.folder](std::optional<StartedHelper> started) {
    const bool linked = started && running->attach(*started, folder, running);
    std::lock_guard lock(running->mutex);
    running->first_start_done = true;
    running->first_started = linked;
    if (linked) running->reports.push_back({FollowEvent::Kind::started, started->session.id, Clock::now()});
    running->changed.notify_all();
  });
  {
    std::unique_lock lock(running->mutex);
    running->changed.wait_for(lock, ports_.helper_start_limit, [&] { return running->first_start_done; });
  }

  DecisionConsentLog consent_log(*ports_.log);
  agent::TenMinutesPorts ten{*ports_.recent_refusal, consent_log, ports_.note_last_no, ports_.wall_ms};
  agent::ChannelEventSource source(running->events_rx);
  agent::DecisionPorts decision{consent_log, ten};
  bool helper = false;
  {
    std::lock_guard lock(running->mutex);
    helper = running->first_started;
  }
  if (helper) {
    decision.helper = running->link.get();
    decision.events = &source;
  }
  decision.queue_session_declined = start.queue_session_declined;
  decision.still_allowed = [policy](agent::Consent consent, bool from_silence) {
    return policy->still_allowed(consent, from_silence);
  };
  // A withdrawal is noted before the device connection closes, so that the run ends withdrawn
  // and not as a lost connection.
  const auto withdraw = [this, close = start.close_device_connection] {
    if (ports_.withdrawn) ports_.withdrawn();
    if (close) close();
  };
  decision.close_device_connection = withdraw;
  agent::DecisionRequest asked{request, start.policy, running->present, helper, start.local_ceiling};
  const auto outcome = agent::decide_session_request(asked, decision);

  bool end_unsent = false;
  if (const auto* joined = std::get_if<agent::outcome::Joined>(&outcome)) {
    const auto consent = policy->join(request.technician_participant_id, joined->consent);
    {
      std::lock_guard lock(running->mutex);
      running->joined = true;
    }
    const auto started_at = Clock::now();
    // Follows the console session while the session runs, offline periods included: the
    // person's End and "Stop allowing…" come from the helper on the console in front, and must
    // reach the service before the session is back online.
    std::thread follow([this, running] {
      ConsoleFollowing following(ports_.follow_every);
      ConsoleFollowing::Look look;
      if (ports_.consoles) {
        look = [consoles = ports_.consoles]() -> std::optional<std::string> {
          const auto console = consoles->active();
          if (!console) return std::nullopt;
          return console->id;
        };
      }
      std::unique_lock lock(running->mutex);
      while (!running->ending) {
        std::vector<FollowEvent> events;
        events.swap(running->reports);
        lock.unlock();
        for (const auto& action : following.step(Clock::now(), events, look)) {
          if (action.kind == FollowAction::Kind::stop) {
            ports_.helpers->stop();
          } else {
            ports_.helpers->start([running, folder = ports_.folder](std::optional<StartedHelper> started) {
              const bool linked = started && running->attach(*started, folder, running);
              std::lock_guard inner(running->mutex);
              if (running->released) return;
              running->reports.push_back(linked ? FollowEvent{FollowEvent::Kind::started, started->session.id,
                                                              Clock::now()}
                                                : FollowEvent{FollowEvent::Kind::ended, {}, Clock::now()});
              running->changed.notify_all();
            });
          }
        }
        lock.lock();
        running->changed.wait_until(lock, following.wake_at(Clock::now()),
                                    [&] { return running->ending || !running->reports.empty(); });
      }
    });
    auto connector = ports_.connector(request.session_id);
    const auto result = agent::run_session_loop(agent::SessionLoopInputs{
        running->context, *connector, ports_.keys, running->events_rx, consent, ports_.timings});
    {
      std::lock_guard lock(running->mutex);
      running->ending = true;
      running->changed.notify_all();
    }
    follow.join();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_at).count();
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      stopping = stopping_;
    }
    const auto* finished = std::get_if<agent::session_end::Finished>(&result);
    const std::optional<agent::EndKind> kind = finished ? std::optional(finished->kind) : std::nullopt;
    if (finished) end_unsent = finished->end_unsent;
    ports_.log->log_decision_event(
        event::SessionEnded{request.session_id, static_cast<std::uint64_t>(seconds), ended_by_word(kind, stopping)});
    const bool by_person = kind == agent::EndKind::end || kind == agent::EndKind::withdraw;
    if (by_person && !stopping) agent::start_ten_minutes(ten, agent::TenMinutesFrom::end, Clock::now());
    if (kind == agent::EndKind::withdraw && start.local_ceiling) withdraw();
  }

  // Release: the helper ends, its reader sees the end and its file writer aborts what is open.
  running->release(ports_.release_limit);
  {
    std::lock_guard lock(mutex_);
    running_.reset();
    policy_.reset();
    busy_ = false;
  }
  idle_.notify_all();
  if (end_unsent) deliver_end_later(request.session_id);
}

}  // namespace vq::service
