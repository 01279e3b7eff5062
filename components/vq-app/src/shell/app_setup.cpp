#include "vq-app/shell/app_setup.hpp"

#include "vq-app/shell/customer_command_bodies.hpp"
#include "vq-app/shell/window_labels.hpp"
#include "vq-customer/customer_commands.hpp"
#include "vq-customer/driver.hpp"

namespace vq::app::shell {

void ExitGate::set_exit_now(bool now) {
  std::lock_guard lock(mutex_);
  exit_now_ = now;
}

bool ExitGate::exit_now() const {
  std::lock_guard lock(mutex_);
  return exit_now_;
}

void ExitGate::notify() {
  {
    std::lock_guard lock(mutex_);
    notified_ = true;
  }
  changed_.notify_all();
}

bool ExitGate::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return notified_; });
}

DesktopApp::DesktopApp(AppHandle& shell, std::string public_site, Clock clock)
    : shell_(shell), public_site_(std::move(public_site)), clock_(std::move(clock)) {}

DesktopApp::~DesktopApp() {
  // A pending delayed exit is cut short rather than outliving the app.
  if (state_) state_->exit_gate->notify();
  if (exit_thread_.joinable()) exit_thread_.join();
  instance_.reset();
}

std::shared_ptr<SharedAppState> DesktopApp::state() const { return state_; }

void DesktopApp::run_app_setup(AppSetup setup) {
  auto state = std::make_shared<SharedAppState>();
  state->created = clock_();
  if (setup.config.ok()) {
    state->api_url = setup.config.value().api_url;
    state->signal_url = setup.config.value().signal_url;
  }
  state->config = std::move(setup.config);
  const bool first = !state_;
  if (first) state_ = state;

  // The customer side starts here: redeeming the support code of the file name, or
  // waiting for the person to press "Get help".
  if (first && setup.customer) {
    auto side = setup.customer(shell_, state->config);
    state->customer = side.state;
    state->customer_wind_down = std::move(side.wind_down);
  }
  if (auto customer = first ? state->customer : nullptr) {
    customer->on_driver_running = [gate = state->exit_gate](bool running) {
      gate->set_exit_now(!running);
      if (!running) gate->notify();
    };
    state->end_session_now = [customer] { customer::end_session_now(*customer); };
    // The customer side times the focus on its own session clock.
    state->note_customer_present = [customer](bool focused, std::uint64_t) {
      customer::note_window_focus(*customer, focused);
    };
    if (setup.support_code) {
      (void)customer::start_ready_help(customer, *setup.support_code);
    } else {
      customer::show_start(*customer);
    }
  }

  if (setup.instance) {
    instance_ = std::move(setup.instance);
    auto started = instance_->start_activation_waiter([this](vq::os::ShownAnswer answer) {
      shell_.post([this, answer]() mutable {
        bring_window_forward(shell_);
        answer.done();
      });
    });
    // Without the waiter the objects go: a later start then becomes the owner itself.
    if (started.ok()) {
      waiter_running_ = true;
    } else {
      instance_.reset();
    }
  }
}

bool DesktopApp::on_window_event(std::string_view label, AppWindowEvent event) {
  if (event == AppWindowEvent::close_requested) {
    if (is_console_window(label) && console_close_) console_close_(label);
    if (label == kTechnicianWindow) {
      shell_.exit(0);
      return true;
    }
    if (is_console_window(label) || label == kNoticesWindow) return true;
    if (label == kMainWindow) {
      if (!state_) {
        shell_.exit(0);
        return false;
      }
      if (state_->end_session_now) state_->end_session_now();
      exit_after_main_close(state_->exit_gate);
      return false;
    }
    return false;  // the indicator, the borders and anything else stay
  }
  if (label != kMainWindow || !state_) return true;
  if (state_->note_customer_present) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - state_->created);
    const std::uint64_t ms = since.count() > 0 ? static_cast<std::uint64_t>(since.count()) : 0;
    state_->note_customer_present(event == AppWindowEvent::focused, ms);
  }
  return true;
}

void DesktopApp::exit_after_main_close(std::shared_ptr<ExitGate> gate) {
  if (gate->exit_now()) {
    shell_.exit(0);
    return;
  }
  // One delayed exit, however often the window is asked to close meanwhile.
  std::call_once(exit_once_, [&] {
    exit_thread_ = std::jthread([this, gate] {
      (void)gate->wait_for(ExitGate::kGrace);
      shell_.exit(0);
    });
  });
}

void DesktopApp::install_commands(CommandDispatcher& dispatcher) {
  // Windows belong to the main thread: the bodies hand their work to it and answer
  // from there.
  auto on_main = [this](std::function<bool()> work) {
    return [this, work](Invoke invoke) {
      shell_.post([work, resolver = invoke.resolver] {
        if (work()) {
          resolver.resolve(nullptr);
        } else {
          resolver.reject(nullptr);
        }
      });
    };
  };
  install_customer_commands(dispatcher, [this]() -> std::shared_ptr<customer::AppState> {
    auto s = state();
    return s ? s->customer : nullptr;
  });
  (void)dispatcher.set_body("give_help", on_main([this] { return open_technician_window(shell_, std::nullopt); }));
  (void)dispatcher.set_body("open_notices", on_main([this] { return open_notices(shell_); }));
  (void)dispatcher.set_body("open_privacy", [this](Invoke invoke) {
    if (shell_.open_external(privacy_page_url(public_site_))) {
      invoke.resolver.resolve(nullptr);
    } else {
      invoke.resolver.reject(nullptr);
    }
  });
}

}  // namespace vq::app::shell
