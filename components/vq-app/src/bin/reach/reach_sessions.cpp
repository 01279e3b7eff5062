#include "reach_sessions.hpp"

#include <algorithm>
#include <cstdio>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vq-agent/gate_state.hpp"
#include "vq-customer/app_state.hpp"

namespace vq::reach {

namespace agent_v1 = ::velmarquin::agent::v1;
using Clock = std::chrono::steady_clock;

// One request's session: its context, the link to its person side and that side's thread.
struct ReachSessions::Running {
  std::shared_ptr<agent::SessionContext> context;
  std::shared_ptr<agent::HelperLink> link = std::make_shared<agent::HelperLink>();
  transport::Sender<agent::HelperEvent> events_tx;
  transport::Receiver<agent::HelperEvent> events_rx;
  bool present = true;
  int agent_end = -1;  // our end of the socket pair, kept to shut the link down at the end
  // The person side holds only its own (its copy of the port and its end of the link), so one
  // stuck at the end can be let go.
  vq::core::EndingThread person;
  vq::core::EndingThread reader;

  std::mutex mutex;
  bool joined = false;

  // The socket pair, the person side on its end, the reader of its messages on ours, and the
  // gate at once. False when no socket pair could be made.
  bool link_person_side(const std::function<void(int)>& person_side) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    const int reader_fd = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 0);
    if (reader_fd < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return false;
    }
    agent_end = fds[0];
    link->replace(agent_end);
    reader = agent::spawn_helper_reader(reader_fd, events_tx, std::nullopt);
    person = vq::core::EndingThread([person_side, fd = fds[1]] { person_side(fd); });
    agent::send_gate_state(*context);
    return true;
  }

  // Both sides see the link end: the person side closes its windows, the reader reports the end.
  // Each wait is bounded: a person side still running at the limit (stuck in its windows or its
  // engine) is let go, so that it costs this session and not the agent; it ends on its own.
  // True when both ended in time.
  bool unlink(std::chrono::milliseconds limit) {
    link->drop();
    events_rx.close();  // a reader waiting for room gives up
    {
      std::lock_guard lock(mutex);
      if (agent_end >= 0) ::shutdown(agent_end, SHUT_RDWR);
      events_tx = {};
    }
    const auto until = Clock::now() + limit;
    bool ended = true;
    for (auto* t : {&reader, &person}) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (!t->join_for(std::max(left, std::chrono::milliseconds(0)))) {
        t->let_go();
        ended = false;
      }
    }
    std::lock_guard lock(mutex);
    if (agent_end >= 0) ::close(agent_end);
    agent_end = -1;
    return ended;
  }

  // The agent stops: a running session ends as when the person ends it; a question still open
  // ends as with a helper gone.
  void stop() {
    std::lock_guard lock(mutex);
    if (joined) {
      agent_v1::FromHelper end;
      end.message = agent_v1::EndedByPerson{};
      if (events_tx) (void)events_tx.send_past_bound(agent::HelperEvent{std::move(end)});
    } else if (agent_end >= 0) {
      ::shutdown(agent_end, SHUT_RDWR);
    }
  }
};

ReachSessions::ReachSessions(ReachSessionPorts ports) : ports_(std::move(ports)) {}

ReachSessions::~ReachSessions() {
  std::shared_ptr<Running> running;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    running = running_;
  }
  if (running) running->stop();
  if (thread_.joinable()) thread_.join();
  std::vector<std::thread> farewells;
  {
    std::lock_guard lock(farewell_mutex_);
    farewells.swap(farewells_);
  }
  for (auto& t : farewells) t.join();
}

bool ReachSessions::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [&] { return !busy_; });
}

bool ReachSessions::try_start(agent::SessionStart start) {
  std::lock_guard lock(mutex_);
  if (busy_ || stopping_) return false;
  busy_ = true;
  if (thread_.joinable()) thread_.join();  // the previous session's thread has finished
  // From here on every verified policy reaches this request, whatever stage it is at.
  policy_ = std::make_shared<agent::SessionPolicy>(start.policy);
  thread_ = std::thread([this, start = std::move(start), policy = policy_]() mutable { run(std::move(start), policy); });
  return true;
}

void ReachSessions::policy_changed(const std::optional<agent::EffectivePolicy>& policy) {
  std::shared_ptr<agent::SessionPolicy> session;
  {
    std::lock_guard lock(mutex_);
    session = policy_;
  }
  if (session) session->changed(policy);
}

void ReachSessions::run(agent::SessionStart start, std::shared_ptr<agent::SessionPolicy> policy) {
  const auto& request = start.request;
  auto running = std::make_shared<Running>();
  running->context = std::make_shared<agent::SessionContext>(request.session_id, agent::invited_by(start), running->link,
                                                             std::make_shared<customer::AppState>(nullptr));
  std::tie(running->events_tx, running->events_rx) = agent::helper_event_channel();
  running->present = !ports_.present || ports_.present();
  running->context->set_organization_name(start.organization_name);
  policy->attach(running->context, running->present);
  bool helper = false;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      running_ = running;
      helper = running->link_person_side(ports_.person_side);
    }
  }

  agent::TenMinutesPorts ten{*ports_.recent_refusal, *ports_.log, ports_.note_last_no, ports_.wall_ms};
  agent::ChannelEventSource source(running->events_rx);
  agent::DecisionPorts decision{*ports_.log, ten};
  if (helper) {
    decision.helper = running->link.get();
    decision.events = &source;
  }
  decision.queue_session_declined = start.queue_session_declined;
  decision.still_allowed = [policy](agent::Consent consent, bool from_silence) {
    return policy->still_allowed(consent, from_silence);
  };
  decision.close_device_connection = start.close_device_connection;
  const agent::DecisionRequest asked{request, start.policy, running->present, helper, start.local_ceiling};
  const auto outcome = agent::decide_session_request(asked, decision);

  bool end_unsent = false;
  bool withdrawn = std::holds_alternative<agent::outcome::Withdrawn>(outcome);
  if (const auto* joined = std::get_if<agent::outcome::Joined>(&outcome)) {
    const auto consent = policy->join(request.technician_participant_id, joined->consent);
    {
      std::lock_guard lock(running->mutex);
      running->joined = true;
    }
    auto connector = ports_.connector(request.session_id);
    const auto result = agent::run_session_loop(agent::SessionLoopInputs{
        running->context, *connector, ports_.keys, running->events_rx, consent, ports_.timings});
    std::string by = "failed";
    if (const auto* finished = std::get_if<agent::session_end::Finished>(&result)) {
      by = finished->kind == agent::EndKind::end ? "end" : finished->kind == agent::EndKind::withdraw ? "withdraw" : "other";
      end_unsent = finished->end_unsent;
    }
    if (ports_.ended) ports_.ended(request.session_id, by);
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      stopping = stopping_;
    }
    if ((by == "end" || by == "withdraw") && !stopping)
      agent::start_ten_minutes(ten, agent::TenMinutesFrom::end, Clock::now());
    withdrawn = by == "withdraw";
  }

  if (!running->unlink(ports_.release_limit))
    std::fprintf(stderr, "vq-reach: the session's person side did not end in time; it is let go\n");
  {
    std::lock_guard lock(mutex_);
    running_.reset();
    policy_.reset();
    busy_ = false;
    idle_.notify_all();
    if (end_unsent && !stopping_) {
      std::lock_guard farewell(farewell_mutex_);
      farewells_.emplace_back([this, connector = ports_.connector(request.session_id)] {
        (void)agent::deliver_end(*connector, ports_.timings, [this] {
          std::lock_guard stop(mutex_);
          return stopping_;
        });
      });
    }
  }
  if (withdrawn && start.local_ceiling && ports_.withdrawn) ports_.withdrawn();
}

}  // namespace vq::reach
