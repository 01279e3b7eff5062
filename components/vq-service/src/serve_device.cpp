#include "serve_device.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <future>
#include <thread>
#include <unistd.h>

#include "console_presence.hpp"
#include "console_session.hpp"
#include "followed_sessions.hpp"
#include "privileged_ports.hpp"
#include "helper_launch.hpp"
#include "service_version.hpp"
#include "small_text.hpp"
#include "state_files.hpp"
#include "unattended_session.hpp"
#include "user_receive_folder.hpp"
#include "vq-agent/device_session_connector.hpp"
#include "vq-core/state_file.hpp"

namespace vq::service {

namespace agent = vq::agent;
using vq::signal::SignalError;
using vq::signal::SignalErrorCode;

std::string signal_error_text(const SignalError& e) {
  switch (e.code()) {
    case SignalErrorCode::invalid_code: return "this code is not valid";
    case SignalErrorCode::rate_limited: return "too many attempts; try again later";
    case SignalErrorCode::insecure_url: return "refusing an unencrypted connection to a remote host";
    case SignalErrorCode::unauthenticated: return "not authenticated";
    case SignalErrorCode::forbidden: return "the server refused this session";
    case SignalErrorCode::unsupported_version: return "unsupported protocol version";
    case SignalErrorCode::protocol: return "protocol error: " + e.text();
    case SignalErrorCode::transport: return "connection failed: " + e.text();
    case SignalErrorCode::unavailable: return "not available right now";
    case SignalErrorCode::removed: break;
  }
  return "this computer was removed";
}

namespace {

std::string os_text(const std::error_code& ec) { return ec.message(); }

// Writes and removes a file the size of a device file and more, so that a full data folder is
// found before the server is asked.
Result<void, std::error_code> room_for_device(const fs::path& folder) {
  const fs::path probe = folder / "room-for-device";
  auto w = vq::core::write_file_atomic(probe, std::string(8192, '\n'));
  std::error_code ec;
  fs::remove(probe, ec);
  if (!w.ok()) return err(w.error());
  return {};
}

// A state file's error: one that waiting does not mend stops the service for good.
ServeResult state_failure(const std::error_code& ec, std::string_view why) {
  if (lasting_state_error(ec)) return LastingFailure{os_text(ec), std::string(why)};
  return os_text(ec);
}

ServeResult state_failure(const StateError& e, std::string_view why) {
  if (e.kind == StateError::Kind::io) return state_failure(e.os_error, why);
  return e.describe();
}

void restore_ten_minutes(const ServeContext& c, const ServeDeps& deps) {
  const StateFiles files(c.data_folder, deps.now_ms);
  const auto stored = files.last_no();
  if (!stored) return;
  const std::uint64_t now = deps.now_ms();
  if (*stored > now) (void)files.note_last_no(now);
  agent::RecentRefusal unused;
  auto& memory = deps.recent_refusal ? *deps.recent_refusal : unused;
  const auto left = memory.restore(stored, now, std::chrono::steady_clock::now());
  if (left && *left > 0) c.decisions.log_decision_event(event::TenMinutes{event::TenMinutes::From::kept, *left});
}

void apply_pending_ceiling(const ServeContext& c, const ServeDeps& deps, const vq::core::DeviceIdentity& device) {
  auto invitation = read_invitation(c.data_folder);
  if (!invitation.ok()) {
    if (invitation.error().kind == StateError::Kind::invalid_data) (void)remove_invitation(c.data_folder);
    return;
  }
  if (!*invitation) return;
  const auto& [token, text] = **invitation;
  const auto ceiling = vq::core::parse_ceiling(text);
  if (!ceiling) {
    (void)remove_invitation(c.data_folder);
    return;
  }
  auto updated = deps.update_ceiling(device, token, *ceiling);
  if (updated.ok()) {
    if (write_ceiling_file(c.data_folder, vq::core::format_ceiling(*ceiling)).ok()) (void)remove_invitation(c.data_folder);
    return;
  }
  const auto code = updated.error().code();
  if (code == SignalErrorCode::invalid_code || code == SignalErrorCode::forbidden) (void)remove_invitation(c.data_folder);
}

}  // namespace

ServeResult serve_device_with(const ServeContext& c, const ServeDeps& deps) {
  std::optional<vq::core::DeviceIdentity> device;
  std::chrono::nanoseconds delay = agent::kFirstRetryDelay;
  while (!device) {
    // A device file that can never be used counts as none: a new invitation enrolls again.
    auto read = read_device_state(c.data_folder, c.protector);
    if (read.state == DeviceFileState::unreadable) return state_failure(read.error, "device_file");
    if (read.state == DeviceFileState::usable) {
      device = std::move(read.device);
      break;
    }
    auto token_text = vq::core::read_state_file(c.data_folder / "enroll.token");
    if (!token_text.ok()) {
      if (token_text.error() != std::errc::no_such_file_or_directory) return state_failure(token_text.error(), "token_file");
      // A device this computer can never sign in as again, and no new invitation to enroll with.
      if (read.state == DeviceFileState::unusable)
        return LastingFailure{"the device file is damaged or its key is lost; enroll this computer again with a new "
                              "enrollment token",
                              "device_damaged"};
      return ServeOutcome::not_enrolled;
    }
    const std::string token(trim_white(*token_text));
    // The person's choice; a damaged one enrolls as "always ask", nothing allowed, and is
    // rewritten so (a failure to rewrite it changes nothing: it reads as that anyway).
    const std::optional<vq::core::Ceiling> ceiling = enrollment_ceiling(c.data_folder);
    if (ceiling) {
      auto stored = read_ceiling_file(c.data_folder);
      if (!stored.ok() || !*stored || !vq::core::parse_ceiling(**stored))
        (void)write_ceiling_file(c.data_folder, vq::core::format_ceiling(*ceiling));
    }
    auto key = vq::core::DeviceKey::generate();
    if (!key) return std::string("no system randomness");
    // The device must be kept once the server made it: room for it first (a full disk would
    // leave the organization a device nobody can sign in as).
    if (auto room = room_for_device(c.data_folder); !room.ok()) return state_failure(room.error(), "data_folder");
    auto enrolled = deps.enroll(token, key->public_key(), ceiling);
    if (!enrolled.ok()) {
      const auto code = enrolled.error().code();
      if (code == SignalErrorCode::invalid_code || code == SignalErrorCode::forbidden) {
        (void)remove_enroll_token(c.data_folder);
        (void)note_enrollment_refused(c.data_folder, signal_error_text(enrolled.error()));
        return LastingFailure{signal_error_text(enrolled.error()), "invitation_refused"};
      }
      if (deps.wait_or_stop(delay)) return ServeOutcome::stopped;
      delay = doubled_delay(delay);
      continue;
    }
    vq::core::DeviceIdentity identity{enrolled->device_id, *key};
    if (read.state == DeviceFileState::unusable) {
      if (auto removed = remove_unusable_device(c.data_folder); !removed.ok()) return state_failure(removed.error(), "device_file");
    }
    if (auto written = vq::core::write_device_file(c.data_folder, identity, c.protector); !written.ok()) {
      // Not kept: the server forgets it again, so that no device is left that nobody can use.
      std::string text = "the device could not be stored (" + os_text(written.error()) + ")";
      if (deps.undo_enrollment) {
        const auto undone = deps.undo_enrollment(identity);
        text += undone.ok() ? "; the server forgot it again"
                            : "; the organization keeps it (" + undone.error() + "): an administrator removes it";
      }
      if (lasting_state_error(written.error())) return LastingFailure{text, "device_file"};
      return text;
    }
    if (enrolled->organization_id) (void)write_organization_file(c.data_folder, *enrolled->organization_id);
    if (auto removed = remove_enroll_token(c.data_folder); !removed.ok()) return state_failure(removed.error(), "token_file");
    c.journal("enrolled: this computer joined its organization as device " + identity.device_id);
    device = std::move(identity);
  }

  restore_ten_minutes(c, deps);
  delay = agent::kFirstRetryDelay;
  const auto withdrawn = [&deps] { return deps.withdrawn && deps.withdrawn(); };
  // The person withdrew access: the computer leaves (the marker first, so that the service
  // deregisters it even if what follows is cut short).
  const auto leave = [&c]() -> ServeResult {
    if (auto marked = mark_leaving_in_data_folder(c.data_folder); !marked.ok()) return marked.error().describe();
    return ServeOutcome::withdrawn;
  };
  for (;;) {
    apply_pending_ceiling(c, deps, *device);
    const auto end = deps.run_agent(*device);
    if (std::holds_alternative<agent::run_end::Withdrawn>(end) || withdrawn()) return leave();
    if (std::holds_alternative<agent::run_end::Stopped>(end)) return ServeOutcome::stopped;
    const auto* failed = std::get_if<agent::run_end::Failed>(&end);
    const auto* closed = std::get_if<agent::run_end::Closed>(&end);
    if ((failed && failed->error.code() == SignalErrorCode::removed) || (closed && closed->code == 4403)) {
      // A session that runs goes on to its end (it has its own connection); then the device
      // state goes. A withdrawal meanwhile still takes the programs off.
      if (deps.wait_session_end) deps.wait_session_end();
      if (withdrawn()) return leave();
      if (auto removed = remove_device_state(c.data_folder); !removed.ok()) return removed.error().describe();
      return ServeOutcome::removed;
    }
    if (failed) {
      c.decisions.log_decision_event(event::SignInFailed{std::string(failed->error.service_string())});
    } else {
      delay = agent::kFirstRetryDelay;
    }
    if (deps.wait_or_stop(delay)) return withdrawn() ? leave() : ServeOutcome::stopped;
    delay = doubled_delay(delay);
  }
}

namespace {

// The agent's events as decision-log lines.
class DecisionAgentLog final : public agent::AgentLog {
 public:
  explicit DecisionAgentLog(DecisionSink& sink) : sink_(sink) {}
  void online() override { sink_.log_decision_event(event::Online{}); }
  void offline(std::optional<std::uint16_t> code) override { sink_.log_decision_event(event::Offline{code}); }
  void policy(const agent::EffectivePolicy& e) override {
    sink_.log_decision_event(event::Policy{e.consent_mode, e.view, e.control});
  }
  void policy_ahead(std::uint64_t issued_at, std::uint64_t now) override {
    sink_.log_decision_event(event::PolicyAhead{issued_at, now});
  }
  void policy_refused(agent::PolicyRefusal reason, std::uint64_t issued_at, std::uint64_t floor) override {
    sink_.log_decision_event(event::PolicyRefused{std::string(agent::policy_refusal_word(reason)), issued_at, floor});
  }
  void declined(const std::string& session, const std::optional<agent::EffectivePolicy>& policy,
                std::string_view reason) override {
    std::optional<vq::core::ConsentMode> mode;
    if (policy) mode = policy->consent_mode;
    sink_.log_decision_event(event::Request{session, mode, event::Decision::deny, false, false, false});
    sink_.log_decision_event(event::Outcome{session, event::Outcome::Kind::declined, false, false, std::string(reason)});
  }
  // A request while a session runs is routine: one line, outside the decisions' daily budget.
  void busy(const std::string& session) override { sink_.log_decision_event(event::Busy{session}); }

 private:
  DecisionSink& sink_;
};

}  // namespace

std::unique_ptr<agent::AgentLog> make_decision_agent_log(DecisionSink& sink) {
  return std::make_unique<DecisionAgentLog>(sink);
}

namespace {

// Where vq-helper lies: beside this program, or where the development setting says.
// The decisions and helper events go to the serving notifier, which outlives the sessions.
struct SinkRef final : DecisionSink {
  explicit SinkRef(DecisionSink& s) : sink(s) {}
  void log_decision_event(const DecisionEvent& e) override { sink.log_decision_event(e); }
  DecisionSink& sink;
};

std::string enrollment_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
  return "Linux PC";
}

template <class F>
auto on_worker_for(std::chrono::milliseconds limit, F f) -> std::optional<decltype(f())> {
  auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

}  // namespace

Result<void, std::string> deregister_before_leaving(const fs::path& data_folder, const std::string& api_url,
                                                    const vq::core::DataProtector& protector,
                                                    std::chrono::milliseconds limit) {
  auto device = vq::core::read_device_file(data_folder, protector);
  if (!device.ok()) return {};
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string last = "timed out";
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return err(std::move(last));
    // Nothing: told. Else why not, and whether another try may get through.
    using Told = std::optional<std::pair<std::string, bool>>;
    auto told = on_worker_for(left, [api_url, id = device->device_id, key = device->key]() -> Told {
      auto r = vq::signal::run_deregister(api_url, id, key);
      if (r.ok()) return std::nullopt;
      const auto code = r.error().code();
      return std::pair(signal_error_text(r.error()),
                       code == SignalErrorCode::transport || code == SignalErrorCode::unavailable ||
                           code == SignalErrorCode::rate_limited);
    });
    if (!told) {
      last = "timed out";
      continue;  // the wait may end a hair early: the loop's own check ends it
    }
    if (!*told) return {};
    last = (*told)->first;
    if (!(*told)->second) return err(std::move(last));
    std::this_thread::sleep_for(std::min(std::chrono::milliseconds(1000), left));
  }
}

fs::path helper_program() {
  if (auto dev = development_setting("VQ_SERVICE_HELPER")) return *dev;
  std::error_code ec;
  const auto own = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::path("/usr/lib/velmarquin") : own.parent_path()) / "vq-helper";
}

ServeResult serve_device(const ServeContext& c) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread io_thread([&io] { io.run(); });

  agent::AgentWaker waker;
  std::atomic<bool> finished{false};
  std::atomic<bool> withdrawn{false};  // set by a session; ends the run and the waits
  std::thread stop_watch([&] {
    c.stop.wait();
    if (!finished) waker.request_stop();
  });

  const auto now_ms = [] { return vq::signal::unix_millis_now(); };
  agent::WakeNetworkPaths net_paths;
  // A test's own picture of the interfaces: sysfs shows those of the namespace that mounted it.
  if (auto dev = development_setting("VQ_SERVICE_NET_CLASS_DIR")) net_paths.class_net = *dev;
  const auto network = agent::make_system_wake_network(net_paths);
  const auto info = agent::make_system_device_info();
  agent::RecentWakeIds recent_wakes;  // outlives each run of the agent
  const auto log = make_decision_agent_log(c.decisions);
  const auto keys = agent::parse_grant_keys(c.config.grant_keys);
  const std::string api = c.config.api_url;
  const auto recent_refusal = std::make_shared<agent::RecentRefusal>();
  std::optional<vq::core::DeviceIdentity> session_device;  // set before the first run

  // The sessions: the helper in the console session through the launcher, received files in
  // the console user's download folder.
  const auto log_ref = std::make_shared<SinkRef>(c.decisions);
  const auto consoles = std::make_shared<LogindConsoleSessions>();
  // The helper follows only the sessions the policy lets it into; files go to a person's own.
  const auto secure_desktop = std::make_shared<std::atomic<bool>>(false);
  const auto followed =
      std::make_shared<FollowedConsoleSessions>(consoles, [secure_desktop] { return secure_desktop->load(); });
  UnattendedPorts ports;
  // Both through the privileged part, which starts the helper as the person and makes their
  // files; without it (a development run by a user of its own) the helper runs as that user.
  if (c.privileged) {
    ports.helpers = std::make_shared<ChannelHelperStarter>(c.privileged, followed, log_ref);
    ports.folder = std::make_shared<ChannelReceiveFolder>(c.privileged);
  } else {
    ports.helpers = launcher_starter(std::make_shared<HelperLauncher>(HelperLaunchOptions{helper_program(), "/proc", followed, log_ref}));
    ports.folder = std::make_shared<ConsoleReceiveFolder>(std::make_shared<FollowedConsoleSessions>(consoles));
  }
  ports.consoles = followed;
  ports.present = [consoles] { return console_user_present(logind_presence_facts(*consoles)); };
  ports.connector = [&](const std::string& session_id) {
    return agent::make_device_session_connector(c.config.signal_url, *session_device, session_id,
                                                std::chrono::seconds(20), service_client_version());
  };
  ports.keys = session_verifying_keys(keys);
  ports.log = log_ref;
  ports.recent_refusal = recent_refusal;
  ports.note_last_no = [&c, now_ms](std::uint64_t v) { return StateFiles(c.data_folder, now_ms).note_last_no(v); };
  ports.wall_ms = now_ms;
  ports.withdrawn = [&withdrawn, &waker] {
    withdrawn = true;
    waker.poke();
  };
  auto sessions = std::make_unique<UnattendedSessions>(std::move(ports));
  auto watch = std::make_unique<SecureDesktopWatch>(*sessions, secure_desktop);

  // The wakes served lately are kept across restarts for as long as they could be replayed.
  recent_wakes.restore(StateFiles(c.data_folder, now_ms).recent_wakes(), now_ms());
  recent_wakes.on_change = [&c, now_ms](const std::deque<agent::RecentWake>& ids) {
    StateFiles(c.data_folder, now_ms).note_recent_wakes(ids);
  };

  ServeDeps deps;
  deps.now_ms = now_ms;
  deps.recent_refusal = recent_refusal;
  deps.enroll = [&](const std::string& token, const vq::core::Ed25519PublicKey& key,
                    const std::optional<vq::core::Ceiling>& ceiling) {
    return vq::signal::run_enroll_device(api, token, enrollment_name(), "Linux", key, ceiling);
  };
  deps.update_ceiling = [&](const vq::core::DeviceIdentity& d, const std::string& token, const vq::core::Ceiling& ceiling)
      -> Result<void, SignalError> {
    auto r = on_worker_for(std::chrono::seconds(10), [api, id = d.device_id, key = d.key, token, ceiling] {
      return vq::signal::run_ceiling_update(api, id, token, ceiling, key);
    });
    if (!r) return err(SignalError::transport("timed out"));
    return std::move(*r);
  };
  deps.wait_or_stop = [&](std::chrono::nanoseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until && !withdrawn)
      if (waker.wait_until(until)) return true;
    return waker.stop_requested() || withdrawn;
  };
  deps.withdrawn = [&withdrawn] { return withdrawn.load(); };
  deps.wait_session_end = [&] {
    while (!sessions->wait_idle(std::chrono::milliseconds(500)))
      if (waker.stop_requested() || withdrawn) return;
  };
  deps.undo_enrollment = [&](const vq::core::DeviceIdentity& d) -> Result<void, std::string> {
    auto r = on_worker_for(std::chrono::seconds(5), [api, id = d.device_id, key = d.key] {
      return vq::signal::run_deregister(api, id, key);
    });
    if (!r) return err(std::string("timed out"));
    if (!r->ok()) return err(signal_error_text(r->error()));
    return {};
  };
  deps.run_agent = [&](const vq::core::DeviceIdentity& device) {
    const StateFiles files(c.data_folder, now_ms);
    if (!session_device) session_device = device;  // before any session can start; never changes
    agent::AgentInputs in;
    in.signal_url = c.config.signal_url;
    in.keys = keys;
    in.stored_ceiling = files.stored_ceiling();
    in.policy_seen = files.policy_seen();
    in.policy_seen_recorded_at = files.policy_seen_recorded_at();
    in.note_policy_seen = [&files](std::uint64_t v) { files.note_policy_seen(v); };
    in.policy_applied = files.policy_applied();
    in.note_policy_applied = [&files](const agent::EffectivePolicy& p) { files.note_policy_applied(p); };
    in.log = log.get();
    in.network = network.get();
    in.info = info.get();
    in.recent_wakes = &recent_wakes;
    in.sessions = watch.get();
    in.withdrawn = &withdrawn;
    in.now_ms = now_ms;
    in.client_version = service_client_version();
    return agent::run_unattended(io, device, in, waker);
  };
  const ServeResult result = serve_device_with(c, deps);
  watch.reset();
  sessions.reset();  // a session still running ends here

  finished = true;
  c.stop.fire();
  stop_watch.join();
  // The stop that ended the task stays for nobody: take it back when the watcher left it.
  (void)c.stop.wait_for(std::chrono::milliseconds(0));
  work.reset();
  io.stop();
  io_thread.join();
  return result;
}

}  // namespace vq::service
