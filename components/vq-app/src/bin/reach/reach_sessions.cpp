#include "reach_sessions.hpp"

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
  std::shared_ptr<agent::SessionConsent> consent;
  bool present = true;
  int agent_end = -1;  // our end of the socket pair, kept to shut the link down at the end
  std::thread person;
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
    person = std::thread([person_side, fd = fds[1]] { person_side(fd); });
    agent::send_gate_state(*context);
    return true;
  }

  // Both sides see the link end: the person side closes its windows, the reader reports the end.
  void unlink() {
    link->drop();
    {
      std::lock_guard lock(mutex);
      if (agent_end >= 0) ::shutdown(agent_end, SHUT_RDWR);
      events_tx = {};
    }
    if (reader.joinable()) reader.join();
    if (person.joinable()) person.join();
    std::lock_guard lock(mutex);
    if (agent_end >= 0) ::close(agent_end);
    agent_end = -1;
  }

  // The agent stops: a running session ends as when the person ends it; a question still open
  // ends as with a helper gone.
  void stop() {
    std::lock_guard lock(mutex);
    if (joined) {
      agent_v1::FromHelper end;
      end.message = agent_v1::EndedByPerson{};
      (void)events_tx.send(agent::HelperEvent{std::move(end)});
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
  thread_ = std::thread([this, start = std::move(start)]() mutable { run(std::move(start)); });
  return true;
}

void ReachSessions::policy_changed(const std::optional<agent::EffectivePolicy>& policy) {
  std::shared_ptr<Running> running;
  {
    std::lock_guard lock(mutex_);
    running = running_;
  }
  if (running) agent::apply_policy_to_session(running->consent.get(), *running->context, policy, running->present);
}

void ReachSessions::run(agent::SessionStart start) {
  const auto& request = start.request;
  auto running = std::make_shared<Running>();
  running->context = std::make_shared<agent::SessionContext>(request.session_id, agent::invited_by(start), running->link,
                                                             std::make_shared<customer::AppState>(nullptr));
  std::tie(running->events_tx, running->events_rx) = transport::unbounded_channel<agent::HelperEvent>();
  running->present = !ports_.present || ports_.present();
  running->context->set_organization_name(start.organization_name);
  (void)running->context->set_policy_settings(agent::file_saving_mode_for(start.policy, running->present),
                                              agent::feature_flags_for(start.policy));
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
  decision.close_device_connection = start.close_device_connection;
  const agent::DecisionRequest asked{request, start.policy, running->present, helper, start.local_ceiling};
  const auto outcome = agent::decide_session_request(asked, decision);

  bool end_unsent = false;
  bool withdrawn = std::holds_alternative<agent::outcome::Withdrawn>(outcome);
  if (const auto* joined = std::get_if<agent::outcome::Joined>(&outcome)) {
    running->consent = std::make_shared<agent::SessionConsent>(
        customer::PreApproval{request.technician_participant_id, true, joined->consent.control},
        customer::Allowance{joined->consent.view, joined->consent.control});
    {
      std::lock_guard lock(running->mutex);
      running->joined = true;
    }
    auto connector = ports_.connector(request.session_id);
    const auto result = agent::run_session_loop(agent::SessionLoopInputs{
        running->context, *connector, ports_.keys, running->events_rx, running->consent, ports_.timings});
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

  running->unlink();
  {
    std::lock_guard lock(mutex_);
    running_.reset();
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
