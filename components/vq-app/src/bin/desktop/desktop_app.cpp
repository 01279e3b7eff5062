#include "desktop_app.hpp"

#include <pthread.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>
#include <variant>

#include "vq-core/thread_names.hpp"
#include "desktop_shell.hpp"
#include "vq-app/shell/app_context.hpp"
#include "vq-app/shell/app_setup.hpp"
#include "vq-app/shell/console_commands.hpp"
#include "vq-app/shell/console_windows.hpp"
#include "vq-app/shell/credential_store.hpp"
#include "vq-app/shell/desktop_auth.hpp"
#include "vq-app/shell/keyboard_capture.hpp"
#include "vq-app/shell/recording_files.hpp"
#include "vq-app/shell/sign_in_lock.hpp"
#include "vq-app/shell/window_labels.hpp"
#include "vq-app/shell/file_commands.hpp"
#include "vq-app/shell/indicator_windows.hpp"
#include "vq-app/shell/main_loop_calls.hpp"
#include "vq-app/shell/program_options.hpp"
#include "vq-app/shell/injected_presses.hpp"
#include "vq-app/shell/self_updater.hpp"
#include "vq-app/shell/start_up.hpp"
#include "vq-app/shell/this_computer_commands.hpp"
#include "vq-app/shell/update_commands.hpp"
#include "vq-app/shell/view_sink.hpp"
#include "vq-core/receive_folder.hpp"
#include "vq-customer/customer_commands.hpp"
#include "vq-customer/desktop_customer.hpp"
#include "vq-engine/desktop_engine.hpp"
#include "vq-input/kill_hotkey.hpp"
#include "vq-signal/api.hpp"
#include "vq-encode/encoders.hpp"

namespace vq_app_web {
const vq::shell::EmbeddedContent& content();
}

namespace vq::app::desktop {

namespace {

// The kill hotkey, held from the customer side's start until the program ends.
struct HotkeyHolder {
  std::mutex mutex;
  std::unique_ptr<vq::input::KillHotkey> hotkey;
};

// Whether a key grab on the X display hears the person's keys wherever they type. On a Wayland
// desktop our windows run on Xwayland, which gets keys only while one of its windows has the
// focus: a combination shown there would fail silently, so the person is shown none and ends a
// session with the bar's or the support window's End.
bool key_grab_is_global() {
  return vq::engine::classify_desktop(vq::engine::read_desktop_facts()).kind == vq::engine::DesktopKind::x11;
}

// The technician's sign-in: only with an API base URL.
std::shared_ptr<app::shell::DesktopAuthConfig> desktop_auth_config(std::optional<std::string> api_url,
                                                                   vq::shell::Shell& shell) {
  if (!api_url) return nullptr;
  app::shell::DesktopAuthServices services;
  services.post = [base = *api_url](std::string_view path, const nlohmann::json& body)
      -> std::optional<app::shell::ApiAnswer> {
    auto reply = vq::signal::post_json(base, path, vq::signal::Json::parse(body.dump()));
    if (!reply.ok()) return std::nullopt;
    return app::shell::ApiAnswer{reply.value().status, nlohmann::json::parse(reply.value().body.dump())};
  };
  services.store = app::shell::choose_credential_store([&shell](const std::filesystem::path& file) {
    std::fprintf(stderr,
                 "Velmarquin: no Secret Service answers on this desktop; your sign-in is kept in %s, "
                 "readable only by you\n",
                 file.c_str());
    shell.post([&shell, text = "No keyring answers on this desktop: your sign-in is kept in " + file.string() +
                               ", a file only you can read."] {
      (void)shell.notify("Velmarquin sign-in", text);
    });
  });
  services.acquire_lock = []() -> std::shared_ptr<void> { return app::shell::acquire_sign_in_lock(); };
  services.open_browser = [&shell](std::string_view url) { return shell.open_external(url); };
  return std::make_shared<app::shell::DesktopAuthConfig>(*api_url, std::move(services));
}

// The this-computer commands, and the reach agent's start when this computer was added here.
void install_this_computer(app::shell::CommandDispatcher& dispatcher, const std::optional<std::string>& api_url,
                           std::shared_ptr<app::shell::DesktopAuthConfig> auth_config,
                           std::shared_ptr<app::shell::ThisComputerSlot> slot, app::shell::AppHandle& handle,
                           vq::shell::Shell& shell, std::shared_ptr<app::shell::MainLoopCalls> main_loop) {
  auto refresh = [auth_config]() -> app::shell::AuthResult {
    if (!auth_config) return vq::err(app::shell::AuthError{"not_configured", 0});
    return app::shell::run_auth_refresh(*auth_config);
  };
  // Windows belong to the main thread: the command waits there for its window (none once the
  // loop has ended).
  auto open_page = [&handle, main_loop] {
    return main_loop->call<bool>(handle, [&handle] { return app::shell::open_technician_window(handle, "#/this-computer"); })
        .value_or(false);
  };
  auto open_folder = [&shell](const std::filesystem::path& folder) { return shell.open_folder(folder.string()); };
  auto services = app::shell::system_this_computer_services(api_url, refresh, open_page, open_folder);
  app::shell::install_this_computer_commands(dispatcher, std::move(slot), services);
  if (api_url && services->probe.is_packaged()) {
    std::thread([url = *api_url] {
      core::name_this_thread(core::thread_name::kReachStart);
      app::shell::start_reach_if_needed(url);
    }).detach();
  }
}

void spawn_named(const char* name, std::function<void()> work) {
  std::thread([name, work = std::move(work)] {
    (void)::pthread_setname_np(::pthread_self(), name);
    work();
  }).detach();
}

}  // namespace

int run_desktop_app(int argc, char** argv) {
  // The command line first: --help and --version answer without a display or a web engine.
  const auto command_line =
      app::shell::read_program_options({argv + std::min(argc, 1), argv + argc}, app::shell::app_version());
  if (!command_line.start) {
    std::fputs(command_line.out.c_str(), stdout);
    std::fputs(command_line.err.c_str(), stderr);
    return command_line.code;
  }
  (void)vq::media::keep_memory_in_small_pages();
  auto start = app::shell::settle_start_up(app::shell::this_process_start_up());
  if (std::holds_alternative<vq::os::HandedOver>(start.instance)) return 0;

  std::optional<std::string> api_url;
  if (start.config.ok()) api_url = start.config.value().api_url;
  std::string error;
  auto shell = vq::shell::Shell::create(argc, argv, desktop_shell_context(vq_app_web::content(), api_url), &error);
  if (!shell) {
    std::fprintf(stderr, "Velmarquin: the window shell could not start: %s\n", error.c_str());
    return 1;
  }

  // Commands run on a small pool of their own, never on the main thread.
  boost::asio::thread_pool pool(2);
  ShellAppHandle handle(*shell);
  ShellIndicatorWindows indicator_windows(*shell);
  auto indicator = std::make_shared<customer::IndicatorState>();
  auto hotkey = std::make_shared<HotkeyHolder>();
  auto main_loop = std::make_shared<app::shell::MainLoopCalls>();
  // When the sessions last injected a technician's input: the person's answers, chat lines and
  // file picks right after it are refused, as the press may be the technician's.
  auto injections = std::make_shared<vq::engine::InjectionStamp>();
  int code = 0;
  {
    app::shell::DesktopApp app(handle, VQ_PUBLIC_SITE_URL);
    app::shell::CommandDispatcher dispatcher(
        [&pool](std::function<void()> job) { boost::asio::post(pool, std::move(job)); });
    app::shell::guard_injected_presses(dispatcher, injections);
    app.install_commands(dispatcher);
    app::shell::install_console_commands(dispatcher, [&app] { return app.state(); });
    app::shell::AuthCommandServices auth;
    const auto auth_config = desktop_auth_config(api_url, *shell);
    auth.config = [auth_config] { return auth_config; };
    auth.spawn_blocking = [](std::function<void()> work) { spawn_named("vq-sign-in", std::move(work)); };
    auth.open_browser = [&shell](std::string_view url) { return shell->open_external(url); };
    auth.public_site = VQ_PUBLIC_SITE_URL;
    auto this_computer = std::make_shared<app::shell::ThisComputerSlot>();
    auth.before_sign_in_change = [this_computer] { app::shell::clear_this_computer_offer(*this_computer); };
    app::shell::install_auth_commands(dispatcher, std::move(auth));
    install_this_computer(dispatcher, api_url, auth_config, this_computer, handle, *shell, main_loop);
    app::shell::install_console_window_commands(dispatcher, handle, [&shell](std::string_view title, std::string_view body) {
      return !shell->notify(title, body).has_value();
    });

    // Native keyboard capture: ready once the console has been opened; every page load and
    // every close of a console window ends its capture.
    app::shell::KeyboardCapture capture(
        [&shell](std::string_view label, bool on) { return shell->set_keyboard_grab(label, on); },
        [&shell](const app::shell::NativeKeyRecord& record) {
          shell->emit(std::string(app::shell::kNativeKeyEvent), app::shell::native_key_event(record).dump(),
                      {record.label});
        });
    app::shell::install_update_commands(dispatcher, handle, app::shell::staged_update_slot());
    // The updater's thread outlives this function: it reaches the window through a link that is
    // cleared once the shell has stopped.
    auto update_ready = std::make_shared<app::shell::UpdateReadyLink>([&handle](const std::string& version) {
      handle.emit(std::string(app::shell::kUpdateReadyEvent), nlohmann::json(version).dump(),
                  {std::string(app::shell::kTechnicianWindow)});
    });
    handle.on_built = [&capture, update_ready](std::string_view label) {
      if (label != app::shell::kTechnicianWindow) return;
      capture.start();
      // The updater starts with the first console window of a process.
      app::shell::start_updater([update_ready](const std::string& version) { (*update_ready)(version); });
    };
    handle.on_page_load_started = [&capture](std::string_view label) { capture.release(label); };
    shell->set_key_filter([&capture](std::string_view label, const vq::shell::KeyEvent& key) {
      return capture.on_key(label, key.keysym, key.keycode, key.down, key.alt, key.ctrl, key.repeat);
    });
    app::shell::install_keyboard_capture(dispatcher, capture,
                                         [&shell](std::string_view label) { return shell->native_handle(label); });

    // Recording files of the console windows; a closing window's own are finished on a thread of their own.
    auto recordings = std::make_shared<app::shell::OpenRecordings>();
    app::shell::RecordingServices recording;
    recording.pick_folder = [&shell](std::string_view owner) { return shell->pick_folder(owner); };
    recording.spawn_blocking = [](std::function<void()> work) { spawn_named("vq-recording", std::move(work)); };
    recording.local_now = [] {
      const std::time_t now = std::time(nullptr);
      std::tm local{};
      (void)::localtime_r(&now, &local);
      return local;
    };
    app::shell::install_recording_commands(dispatcher, recordings, std::move(recording));
    app.set_console_close_hook([&capture, recordings](std::string_view label) {
      capture.release(label);
      spawn_named("vq-recording", [recordings, label = std::string(label)] { (void)recordings->finish_window(label); });
    });
    auto customer_state = [&app]() -> std::shared_ptr<customer::AppState> {
      auto s = app.state();
      return s ? s->customer : nullptr;
    };
    app::shell::install_fold_indicator(dispatcher, indicator_windows, indicator, customer_state);
    app::shell::FileCommandServices files;
    files.state = customer_state;
    files.pick_file = [&shell](std::string_view owner) -> std::optional<std::filesystem::path> {
      auto path = shell->pick_existing_file(owner);
      if (!path) return std::nullopt;
      return std::filesystem::path(*path);
    };
    files.watch_pick = app::shell::injected_choice_watch(injections);
    files.receive_folder = [] { return core::get_receive_folder(); };
    files.open_folder = [&shell](const std::filesystem::path& folder) { return shell->open_folder(folder.string()); };
    files.spawn_blocking = [](std::function<void()> work) {
      std::thread([work = std::move(work)] {
        core::name_this_thread(core::thread_name::kFilePicker);
        work();
      }).detach();
    };
    app::shell::install_file_commands(dispatcher, std::move(files));
    shell->set_command_handler(
        [&dispatcher](vq::shell::Invoke& call) { return dispatcher.dispatch_command(app_invoke(call)); });
    shell->set_window_event_handler([&app, &shell, &indicator_windows, &capture](std::string_view label,
                                                                        vq::shell::WindowEvent event) {
      using E = vq::shell::WindowEvent;
      // The bar and the frames close when the indicator closes them, never on a user's request.
      if (event == E::close_requested && indicator_windows.closing(label)) {
        mark_own_window(*shell, label, false);
        return true;
      }
      const auto what = event == E::close_requested ? app::shell::AppWindowEvent::close_requested
                        : event == E::focused       ? app::shell::AppWindowEvent::focused
                                                    : app::shell::AppWindowEvent::unfocused;
      if (event != E::close_requested) capture.on_focus(label, event == E::focused);
      const bool closes = app.on_window_event(label, what);
      if (event == E::close_requested && closes) mark_own_window(*shell, label, false);
      return closes;
    });
    // The windows the shell makes when it starts (the support window) once the loop runs.
    shell->post([&shell] {
      for (const auto& label : shell->window_labels()) mark_own_window(*shell, label, true);
    });

    app::shell::AppSetup setup;
    if (auto* first = std::get_if<vq::os::FirstInstance>(&start.instance)) setup.instance = std::move(first->handles);
    setup.config = std::move(start.config);
    setup.support_code = std::move(start.support_code);
    setup.customer = [&shell, &indicator_windows, indicator, hotkey, injections](
                         app::shell::AppHandle& windows, const vq::Result<app::AppConfig, app::ConfigError>& config) {
      // The sync only posts itself to the UI thread, where it reads the record afresh.
      auto sync = [&shell, &indicator_windows, indicator] {
        shell->post([&indicator_windows, indicator] { app::shell::sync_indicator(indicator_windows, *indicator); });
      };
      auto sink = std::make_shared<customer::WindowViewSink>(windows, indicator, sync);
      customer::DesktopCustomerOptions customer_options;
      customer_options.injections = injections;
      auto side = std::make_shared<customer::DesktopCustomer>(sink, config, std::move(customer_options));
      side->state()->start_kill_hotkey = [hotkey, weak = std::weak_ptr<customer::AppState>(side->state())]()
          -> std::optional<std::string> {
        if (!key_grab_is_global()) return std::nullopt;
        vq::input::KillHotkeyOptions options;
        options.on_press = [weak] {
          if (auto side_state = weak.lock()) customer::end_session_now(*side_state);
        };
        std::lock_guard lock(hotkey->mutex);
        if (!hotkey->hotkey) hotkey->hotkey = vq::input::KillHotkey::start(std::move(options));
        return hotkey->hotkey->label();
      };
      return app::shell::CustomerSide{side->state(), [side, sink](std::chrono::milliseconds limit) {
                                        const bool finished = side->wind_down(limit);
                                        sink->detach();
                                        return finished;
                                      }};
    };
    app.run_app_setup(std::move(setup));

    code = shell->run();
    main_loop->loop_ended();
    update_ready->clear();
    app::shell::stop_updater(std::chrono::seconds(2));
    // The window is gone; a session being ended still gets its end to the server.
    if (auto state = app.state(); state && state->customer_wind_down) {
      (void)state->customer_wind_down(std::chrono::seconds(5));
    }
    shell->set_command_handler(nullptr);
    shell->set_key_filter(nullptr);
    pool.stop();
    pool.join();
    std::lock_guard lock(hotkey->mutex);
    hotkey->hotkey.reset();
  }
  return code;
}

}  // namespace vq::app::desktop
