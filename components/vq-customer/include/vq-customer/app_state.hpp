// The customer side's shared object: the customer state behind its mutex, the clocks, the
// View's publication, the driver's command channel, the stop record and the driver's start and
// finish. The desktop app has one per app run; commands, the driver, the session engine's host
// and the shell's window events all reach the customer side through it. An owner that runs
// sessions without a window (the unattended service) makes one per session, with no ViewSink:
// the state clock then starts with the session, and its stop record is the session's.
//
// Lock order: the stop record's callback slot, its report slot, then the customer mutex; the
// publication mutex before the customer mutex. Nobody publishes while holding the customer
// mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vq-capture/clock.hpp"
#include "vq-customer/config.hpp"
#include "vq-customer/customer_state.hpp"
#include "vq-customer/session_io.hpp"
#include "vq-customer/view.hpp"
#include "vq-customer/waits.hpp"

namespace vq::customer {

// Receives every View that differs from the one before, one call at a time.
class ViewSink {
 public:
  virtual ~ViewSink() = default;
  virtual void emit_view(const View& view) = 0;
};

// The person's report on the technician, handed to the server when the session is stopped.
struct EndReport {
  std::int32_t reason = 0;  // AbuseReason 1 to 4
  std::string note;         // at most 500 characters
  bool share_reason = false;
  bool operator==(const EndReport&) const = default;
};

class AppState;

// Ending the session from this computer happens once per app run.
class StopRecord {
 public:
  // Sends ReportAndEnd or EndSession on the connection that is up.
  using Callback = std::function<void(const std::optional<EndReport>& report)>;

  // Registers the callback of the connection that just came up. When the session was stopped
  // before (also while this call runs), the callback is called here with the stored report,
  // so that no stop is lost between the two; true then.
  bool register_callback(Callback callback);
  void remove_callback();
  bool stopped_once() const { return stopped_.load(); }
  std::optional<EndReport> report() const;

 private:
  friend void stop_session_once(AppState& app, std::optional<EndReport> report);
  std::mutex callback_mutex_;
  Callback callback_;
  mutable std::mutex report_mutex_;
  std::optional<EndReport> report_;
  std::atomic<bool> stopped_{false};
};

// Ends the customer session from this computer's side; the first call stores the report and
// calls the connection's stop callback, every call marks the state closing and ended.
void stop_session_once(AppState& app, std::optional<EndReport> report);

struct AppClocks {
  std::shared_ptr<media::Clock> clock;       // monotonic; the process's steady clock when empty
  std::function<std::uint64_t()> wall_ms;    // ms since 1970; the system clock when empty
  std::shared_ptr<Waits> waits;              // RealWaits when empty
};

// Wall-clock milliseconds since 1970, 0 before it.
std::uint64_t unix_time_ms();

class AppState {
 public:
  AppState(std::shared_ptr<ViewSink> sink, AppClocks clocks = {});
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Whole milliseconds since this object was made, saturating.
  std::uint64_t session_clock_ms() const;
  std::uint64_t wall_ms() const { return wall_ms_(); }
  media::Clock& clock() const { return *clock_; }
  const std::shared_ptr<media::Clock>& shared_clock() const { return clock_; }
  media::Instant origin() const { return origin_; }
  Waits& waits() const { return *waits_; }

  // Runs f on the customer state under the customer mutex; f must not publish or send.
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(customer_mutex_);
    return f(customer_);
  }
  std::mutex& customer_mutex() { return customer_mutex_; }
  CustomerState& customer_unlocked() { return customer_; }

  // Builds the View and hands it to the sink when it differs from the last one published.
  void publish_view_if_changed();
  // The View now, without publishing.
  View current_view();
  // get_view's answer.
  std::string view_json();

  // The driver's command channel and the wakeup its sources ring.
  const std::shared_ptr<Wakeup>& driver_wakeup() const { return wakeup_; }
  const std::shared_ptr<CommandQueue>& commands() const { return commands_; }
  // Queues a command for the driver; false (the command dropped) once the driver is gone.
  bool send_driver_command(DriverCommand command) { return commands_->push(std::move(command)); }

  StopRecord& stop() { return stop_; }

  // The customer side's configuration: none when the app has no valid one.
  void set_configuration(std::optional<app::AppConfig> config) { config_ = std::move(config); }
  const std::optional<app::AppConfig>& configuration() const { return config_; }
  // Marks the pending start taken; false when it was taken before.
  bool take_pending_start() { return !start_taken_.exchange(true); }

  // The driver's services (organization API, signalling, engine, devices).
  DriverServices& services() { return services_; }

  // The file engine of the session that runs now (replacing an older one); once that engine
  // has stopped, commands sent through it are dropped. False: dropped.
  void set_file_commands(std::optional<transport::Sender<engine::FileCommand>> commands);
  bool send_file_command(engine::FileCommand command);

  // The session host of the session that runs now, for the commands that reach the engine.
  void set_current_host(std::shared_ptr<engine::CustomerHost> host);
  std::shared_ptr<engine::CustomerHost> current_host() const;

  // The driver-finished signal.
  void set_driver_finished(bool finished);
  bool driver_finished() const;
  // True when the driver finished within the limit.
  bool wait_driver_finished(std::chrono::milliseconds limit);

  // Hooks set up by the app before the customer side starts.
  // Starts the kill hotkey and reports its label, or none (no hotkey).
  std::function<std::optional<std::string>()> start_kill_hotkey;
  // Runs the driver's body, in production on a thread of its own; a throw counts as a failed start.
  std::function<void(std::function<void()> body)> spawn_driver;
  // Told when the driver starts (true) and when it has finished (false).
  std::function<void(bool running)> on_driver_running;

 private:
  void mark_questions_shown(const View& view);

  std::shared_ptr<media::Clock> clock_;
  media::Instant origin_;
  std::function<std::uint64_t()> wall_ms_;
  std::shared_ptr<Waits> waits_;

  std::mutex customer_mutex_;
  CustomerState customer_;

  std::mutex publication_mutex_;
  std::shared_ptr<ViewSink> sink_;
  std::optional<View> last_published_;

  std::shared_ptr<Wakeup> wakeup_;
  std::shared_ptr<CommandQueue> commands_;
  StopRecord stop_;

  std::optional<app::AppConfig> config_;
  std::atomic<bool> start_taken_{false};
  DriverServices services_;

  mutable std::mutex host_mutex_;
  std::shared_ptr<engine::CustomerHost> host_;
  std::optional<transport::Sender<engine::FileCommand>> file_commands_;

  mutable std::mutex finished_mutex_;
  std::condition_variable finished_changed_;
  bool finished_ = true;
};

}  // namespace vq::customer
