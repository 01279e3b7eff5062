/*
 * Runs the service from its settings to its exit code, around a device loop supplied by the
 * environment. Events from that loop pass through the notifier, which refreshes the serving value
 * when the device comes online, then through a log that tells both the journal and the decision
 * log. The loop's result is turned into a last log event, a journal line and an exit code. Telling
 * the server that the computer leaves comes before the removal is set off. StopSignal carries the
 * request to stop between threads.
 */
#include "run_service.hpp"

#include <unistd.h>

#include "serve_device.hpp"
#include "small_text.hpp"
#include "state_files.hpp"
#include "vq-core/state_file.hpp"
#include "vq-proto/constants.hpp"
#include "vq-os/secure_folder.hpp"
#include "vq-os/service_manager.hpp"
#include "vq-os/serving_value.hpp"

namespace vq::service {
namespace {

// The uninstaller beside the program, only from a place only root writes to. It must outlive
// the service (whose end takes everything left in its control group with it): the service
// manager runs it outside the service where it can (the removal's own unit), else it starts in
// a session of its own; not waited for.
void start_uninstaller(const fs::path& program_folder, const ServiceEnvironment& env) {
  // With an empty folder the path below would be the relative "uninstall", looked up in whatever
  // the working directory is.
  if (program_folder.empty()) return;
  const fs::path uninstaller = program_folder / "uninstall";
  const bool guarded = env.root_only_place ? env.root_only_place(uninstaller)
                                           : vq::os::installed_where_only_root_writes(uninstaller);
  if (!guarded) return;
  if (env.start_uninstaller) {
    const auto started = env.start_uninstaller(uninstaller);
    // Only a successful request ends here; a failed one goes on to the detached start below.
    if (started.ok()) return;
    env.journal("the removal's unit cannot be asked (" + started.error() + "); the uninstaller starts here");
  }
  (void)vq::os::spawn_detached({uninstaller.string(), "/S"});
}

}  // namespace

// Two fires before a wait leave one permit, not two, since it is a flag and not a count.
void StopSignal::fire() {
  {
    std::lock_guard lock(mutex_);
    permit_ = true;
  }
  // Notified after the lock is released, so that a woken waiter does not block on the mutex at
  // once.
  cv_.notify_all();
}

void StopSignal::wait() {
  std::unique_lock lock(mutex_);
  // The condition covers both a fire that came before the wait and a wake-up without any fire.
  cv_.wait(lock, [this] { return permit_; });
  // The permit is used up under the lock: notify_all wakes every waiter, but one fire lets a
  // single one through and the others wait again.
  permit_ = false;
}

bool StopSignal::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // A limit of zero still takes a permit that is already there; serve_device uses this to clear
  // the one left by its own last fire.
  if (!cv_.wait_for(lock, limit, [this] { return permit_; })) return false;
  permit_ = false;
  return true;
}

std::string_view serve_outcome_word(ServeOutcome o) {
  switch (o) {
    case ServeOutcome::stopped: return "stopped";
    case ServeOutcome::not_enrolled: return "not_enrolled";
    case ServeOutcome::removed: return "removed";
    case ServeOutcome::withdrawn: break;
  }
  return "withdrawn";
}

ServingPublisher::ServingPublisher(fs::path data_folder, std::string api_url, fs::path serving_file)
    : data_folder_(std::move(data_folder)), serving_file_(std::move(serving_file)), api_url_(std::move(api_url)) {}

void ServingPublisher::publish_serving() const {
  // Read anew at each call, because enrollment may write the file while the service is already
  // running.
  auto text = vq::core::read_state_file(data_folder_ / "organization");
  if (!text.ok()) return;
  const auto id = trim_white(*text);
  if (id.empty()) return;
  (void)vq::os::write_serving_value(serving_file_, vq::os::serving_text(api_url_, id));
}

void ServingNotifier::log_decision_event(const DecisionEvent& e) {
  if (std::holds_alternative<event::Online>(e)) publisher_.publish_serving();
  log_->log_decision_event(e);
}

ServeResult wait_for_stop(const ServeContext& context) {
  if (development_setting("VQ_SERVICE_BODY_FAILS") == std::optional<std::string>("1"))
    return std::string("the device loop failed");
  context.stop.wait();
  return ServeOutcome::stopped;
}

void JournalledLog::log_decision_event(const DecisionEvent& e) {
  // The journal comes first, so the line is passed on before the decision log tries its own write.
  journal_(decision_event_text(e));
  log_->log_decision_event(e);
}

std::string stop_text(const ServeResult& result) {
  if (const auto* outcome = std::get_if<ServeOutcome>(&result)) {
    switch (*outcome) {
      case ServeOutcome::stopped: return "stopped";
      case ServeOutcome::not_enrolled:
        return "not enrolled: no enrollment token was given (vq-service --install --token-file <file>)";
      case ServeOutcome::removed: return "the organization removed this computer; its enrollment was deleted";
      case ServeOutcome::withdrawn: break;
    }
    return "the person withdrew access: this computer leaves its organization and is uninstalled";
  }
  // Must be tested before the last line: std::get<std::string> throws when the result holds a
  // LastingFailure.
  if (const auto* lasting = std::get_if<LastingFailure>(&result))
    return "failed for good (" + lasting->why + "): " + lasting->text +
           "; not started again until it is installed again (vq-service --install)";
  return "failed: " + std::get<std::string>(result) + "; started again in a moment";
}

int run_service(StopSignal& stop, const ServiceEnvironment& env) {
  auto config = env.load_config();
  // No decision log is open yet, so the journal alone gets the reason, and ready is not called.
  if (!config.ok()) {
    env.journal("the server settings: " + config.error() +
                (service_overrides_enabled() ? " (this development build reads VQ_API_URL, VQ_SIGNAL_URL and "
                                               "VQ_GRANT_KEY from its environment: systemctl edit "
                                               "velmarquin-unattended)"
                                             : ""));
    return 1;
  }
  (void)vq::os::clear_serving_value(env.serving_file);
  auto decision_log = std::make_shared<DecisionLog>(env.data_folder / "logs", env.clock);
  // Set before the first event, so that a log that cannot be written is reported from Started on.
  // The callback keeps its own copy of the journal function.
  decision_log->on_trouble([journal = env.journal](const std::string& why) {
    journal("the decision log cannot be written: " + why);
  });
  auto log = std::make_shared<JournalledLog>(decision_log, env.journal);
  log->log_decision_event(event::Started{});
  std::unique_ptr<LogTidyThread> tidy;
  if (env.tidy_thread) tidy = std::make_unique<LogTidyThread>(decision_log);
  // The notifier holds a reference to this publisher, so it has to be declared first and outlive
  // it.
  const ServingPublisher publisher(env.data_folder, config->api_url, env.serving_file);
  ServingNotifier notifier(log, publisher);
  const vq::core::DataProtector protector(env.data_folder / "secret.key", vq::constants::kServiceSecretLabel);
  // Called before the device loop, which blocks until the service ends; ready therefore does not
  // mean enrolled or online.
  env.ready();
  const ServeResult result =
      env.serve_device(ServeContext{*config, env.data_folder, notifier, protector, stop, env.journal, env.privileged});
  (void)vq::os::clear_serving_value(env.serving_file);
  // At most one of the two pointers is set. Both are null for a plain error text, which is logged
  // as "failed" with an empty reason and exits with 1.
  const auto* outcome = std::get_if<ServeOutcome>(&result);
  const auto* lasting = std::get_if<LastingFailure>(&result);
  log->log_decision_event(
      event::Stopped{outcome ? std::string(serve_outcome_word(*outcome)) : "failed", lasting ? lasting->why : ""});
  env.journal(stop_text(result));
  std::error_code ec;
  // Checked whatever the result was, so a marker left by a run that was cut short is still acted
  // on. symlink_status does not follow a link, so even a dangling one counts.
  if (fs::exists(fs::symlink_status(env.data_folder / vq::core::kLeavingMarkerName, ec))) {
    const auto told = deregister_before_leaving(env.data_folder, config->api_url, protector);
    if (!told.ok()) {
      env.journal("the organization could not be told that this computer leaves (" + told.error() +
                  "); an administrator removes it in the console");
    } else {
      // The server forgot the device: its key is of no use any more, and the uninstaller then
      // has nobody left to tell.
      fs::remove(env.data_folder / "device", ec);
    }
  }
  if (outcome && *outcome == ServeOutcome::withdrawn) {
    if (env.withdraw) {
      // A refused request is only journalled: no uninstaller is started here instead, and the exit
      // code stays 0.
      if (const auto asked = env.withdraw(); !asked.ok())
        env.journal("the removal cannot be asked for (" + asked.error() + "); an administrator uninstalls it");
    } else {
      start_uninstaller(env.program_folder, env);
    }
  }
  return outcome ? 0 : lasting ? kLastingFailureExit : 1;
}

}  // namespace vq::service
