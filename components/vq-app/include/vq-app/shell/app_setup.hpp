// The desktop app's state and the two callbacks that tie it to the web-view shell: the
// one-time setup before the event loop runs, and the handler of every window event
// (what closing a window means, when the person looks at the support window).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "vq-app/shell/app_windows.hpp"
#include "vq-app/shell/dispatcher.hpp"
#include "vq-core/result.hpp"
#include "vq-customer/config.hpp"
#include "vq-os/single_instance.hpp"

namespace vq::customer {
class AppState;
}

namespace vq::app::shell {

// Closing the support window ends the app once the customer side has wound down: at
// once while exit_now() holds (it starts so; the customer side clears it while it
// runs), else when notify() is called or the grace time has passed.
class ExitGate {
 public:
  static constexpr std::chrono::milliseconds kGrace{1500};

  void set_exit_now(bool now);
  bool exit_now() const;
  void notify();
  // Waits until notify() or the time is up; true when notified.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool exit_now_ = true;
  bool notified_ = false;
};

// The app's shared state, created once by the setup and fetched by every command.
struct SharedAppState {
  // Copies of the URLs; present only with a valid configuration.
  std::optional<std::string> api_url;
  std::optional<std::string> signal_url;
  std::chrono::steady_clock::time_point created;  // presence times count from here
  std::shared_ptr<ExitGate> exit_gate = std::make_shared<ExitGate>();

  mutable std::mutex config_mutex;
  vq::Result<AppConfig, ConfigError> config = vq::err(ConfigError{});

  // The customer side's part in window events, installed when it starts: ending the
  // session when the support window closes, and noting whether the person has the
  // support window in front (milliseconds since `created`).
  std::function<void()> end_session_now;
  std::function<void(bool focused, std::uint64_t since_created_ms)> note_customer_present;

  // The customer side: its state (for the commands), and its end when the program ends (true
  // when it finished within the time given).
  std::shared_ptr<customer::AppState> customer;
  std::function<bool(std::chrono::milliseconds)> customer_wind_down;
};

// The customer side as the program builds it.
struct CustomerSide {
  std::shared_ptr<customer::AppState> state;
  std::function<bool(std::chrono::milliseconds)> wind_down;
};

// What the start-up hands to the setup.
struct AppSetup {
  std::unique_ptr<vq::os::InstanceHandles> instance;  // only for the owning instance
  vq::Result<AppConfig, ConfigError> config = vq::err(ConfigError{});
  std::optional<std::string> support_code;
  // Builds the customer side over the app's windows and configuration; empty: the app runs
  // without one.
  std::function<CustomerSide(AppHandle& shell, const vq::Result<AppConfig, ConfigError>& config)> customer;
};

enum class AppWindowEvent { close_requested, focused, unfocused };

class DesktopApp {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `public_site` is the product's public web site ("https://host").
  DesktopApp(AppHandle& shell, std::string public_site, Clock clock = std::chrono::steady_clock::now);
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // Main thread, once, before the event loop runs: creates the shared state and, for
  // the owning instance, starts the activation waiter.
  void run_app_setup(AppSetup setup);
  // Main thread. For close_requested: true lets the window close, false keeps it.
  bool on_window_event(std::string_view label, AppWindowEvent event);
  // Installs the bodies of the window commands (give_help, open_notices, open_privacy).
  void install_commands(CommandDispatcher& dispatcher);

  // Called when a console window is closing, before it goes (its keyboard capture ends and
  // its open recordings are finished).
  void set_console_close_hook(std::function<void(std::string_view label)> hook) { console_close_ = std::move(hook); }

  // Nothing before run_app_setup.
  std::shared_ptr<SharedAppState> state() const;
  bool activation_waiter_running() const noexcept { return waiter_running_; }

 private:
  void exit_after_main_close(std::shared_ptr<ExitGate> gate);

  AppHandle& shell_;
  std::string public_site_;
  Clock clock_;
  std::shared_ptr<SharedAppState> state_;
  std::unique_ptr<vq::os::InstanceHandles> instance_;
  bool waiter_running_ = false;
  std::function<void(std::string_view label)> console_close_;
  std::once_flag exit_once_;
  std::jthread exit_thread_;
};

}  // namespace vq::app::shell
