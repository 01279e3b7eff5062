// The service body: settles its configuration, clears the serving value, opens the decision
// log, runs the device loop until it ends or the stop signal fires, and cleans up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "decision_log.hpp"
#include "privileged_channel.hpp"
#include "service_config.hpp"
#include "vq-core/secret_store.hpp"

namespace vq::service {

namespace fs = std::filesystem;

// A single-permit notification: a fire that nobody waits for is kept for the next wait.
class StopSignal {
 public:
  void fire();
  void wait();
  // True when the permit was taken within the time.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool permit_ = false;
};

enum class ServeOutcome { stopped, not_enrolled, removed, withdrawn };
// A failure that waiting does not mend (a state file that is a link or a folder, an invitation
// the server refused): the service ends with kLastingFailureExit, which its unit never restarts,
// and the decision log says why in one word.
struct LastingFailure {
  std::string text;
  std::string why;  // device_file, token_file, ceiling_file, state_files, invitation_refused
};
inline constexpr int kLastingFailureExit = 78;
// An outcome, or the error text of a failed device loop (tried again when the service restarts).
using ServeResult = std::variant<ServeOutcome, std::string, LastingFailure>;
std::string_view serve_outcome_word(ServeOutcome o);

// Publishes the serving value from the "organization" file; silent on every failure.
class ServingPublisher {
 public:
  ServingPublisher(fs::path data_folder, std::string api_url, fs::path serving_file);
  void publish_serving() const;
  const fs::path& serving_file() const { return serving_file_; }

 private:
  fs::path data_folder_, serving_file_;
  std::string api_url_;
};

// The agent's sink: an Online event first publishes the serving value, then is logged.
class ServingNotifier final : public DecisionSink {
 public:
  ServingNotifier(std::shared_ptr<DecisionSink> log, const ServingPublisher& publisher)
      : log_(std::move(log)), publisher_(publisher) {}
  void log_decision_event(const DecisionEvent& e) override;

 private:
  std::shared_ptr<DecisionSink> log_;
  const ServingPublisher& publisher_;
};

// What the device loop gets from the run-time.
struct ServeContext {
  const ServiceConfig& config;
  const fs::path& data_folder;
  DecisionSink& decisions;  // the serving notifier
  const vq::core::DataProtector& protector;  // its key file lives in the data folder
  StopSignal& stop;
  // The system's log, for what the decision log has no line for (the enrollment).
  std::function<void(std::string_view)> journal = [](std::string_view) {};
  // The privileged part: the helper, received files (none: sessions start no helper).
  std::shared_ptr<PrivilegedClient> privileged = nullptr;
};

struct ServiceEnvironment {
  std::function<Result<ServiceConfig, std::string>()> load_config;
  fs::path data_folder;
  fs::path serving_file;
  fs::path program_folder;  // where "uninstall" lies; empty when unknown
  DecisionLog::Clock clock;
  std::function<ServeResult(const ServeContext&)> serve_device;
  // Has the service manager run the uninstaller outside the service's own unit; none, or a
  // failure: it is started in a session of its own.
  std::function<Result<void, std::string>(const fs::path& uninstaller)> start_uninstaller;
  // When set, the removal is asked of the privileged part instead, and nothing is started here.
  std::function<Result<void, std::string>()> withdraw;
  std::shared_ptr<PrivilegedClient> privileged;
  std::function<void()> ready = [] {};  // the service is up (the service manager is told)
  // Whether a program lies where only root can write (the uninstaller is started only then).
  std::function<bool(const fs::path&)> root_only_place;
  bool tidy_thread = true;
  // The system's log (standard error, which systemd's journal keeps): each decision-log event
  // and why the service stopped, one line each; the decision log may be unwritable.
  std::function<void(std::string_view line)> journal = [](std::string_view) {};
};

// The decision log with every event also told to the journal.
class JournalledLog final : public DecisionSink {
 public:
  JournalledLog(std::shared_ptr<DecisionLog> log, std::function<void(std::string_view)> journal)
      : log_(std::move(log)), journal_(std::move(journal)) {}
  void log_decision_event(const DecisionEvent& e) override;

 private:
  std::shared_ptr<DecisionLog> log_;
  std::function<void(std::string_view)> journal_;
};

// The line the journal gets when the service stops: what ended it and what happens next.
std::string stop_text(const ServeResult& result);

// The device loop's stand-in until the device's online life exists: it waits for the stop
// signal. The development setting VQ_SERVICE_BODY_FAILS=1 makes it fail at once instead.
ServeResult wait_for_stop(const ServeContext& context);

// 0 when the device loop gave an outcome, kLastingFailureExit when it failed for good, 1 when
// it or the configuration failed otherwise.
int run_service(StopSignal& stop, const ServiceEnvironment& env);

}  // namespace vq::service
