#include "desktop_app.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <variant>

#include "desktop_shell.hpp"
#include "vq-app/customer/desktop_customer.hpp"
#include "vq-app/customer/view_sink.hpp"
#include "vq-app/shell/app_setup.hpp"
#include "vq-app/shell/console_commands.hpp"
#include "vq-app/shell/start_up.hpp"

namespace vq_app_web {
const vq::shell::EmbeddedContent& content();
}

namespace vq::app::desktop {

int run_desktop_app(int argc, char** argv) {
  auto start = app::shell::settle_start_up(app::shell::this_process_start_up());
  if (std::holds_alternative<vq::os::HandedOver>(start.instance)) return 0;

  std::optional<std::string_view> api_url;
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
  int code = 0;
  {
    app::shell::DesktopApp app(handle, VQ_PUBLIC_SITE_URL);
    app::shell::CommandDispatcher dispatcher(
        [&pool](std::function<void()> job) { boost::asio::post(pool, std::move(job)); });
    app.install_commands(dispatcher);
    app::shell::install_console_commands(dispatcher, [&app] { return app.state(); });
    shell->set_command_handler(
        [&dispatcher](vq::shell::Invoke& call) { return dispatcher.dispatch_command(app_invoke(call)); });
    shell->set_window_event_handler([&app, &shell](std::string_view label, vq::shell::WindowEvent event) {
      using E = vq::shell::WindowEvent;
      const auto what = event == E::close_requested ? app::shell::AppWindowEvent::close_requested
                        : event == E::focused       ? app::shell::AppWindowEvent::focused
                                                    : app::shell::AppWindowEvent::unfocused;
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
    setup.customer = [](app::shell::AppHandle& windows, const vq::Result<app::AppConfig, app::ConfigError>& config) {
      auto sink = std::make_shared<customer::WindowViewSink>(windows, std::make_shared<customer::IndicatorState>(),
                                                             nullptr);
      auto side = std::make_shared<customer::DesktopCustomer>(sink, config);
      return app::shell::CustomerSide{side->state(), [side, sink](std::chrono::milliseconds limit) {
                                        const bool finished = side->wind_down(limit);
                                        sink->detach();
                                        return finished;
                                      }};
    };
    app.run_app_setup(std::move(setup));

    code = shell->run();
    // The window is gone; a session being ended still gets its end to the server.
    if (auto state = app.state(); state && state->customer_wind_down) {
      (void)state->customer_wind_down(std::chrono::seconds(5));
    }
    shell->set_command_handler(nullptr);
    pool.stop();
    pool.join();
  }
  return code;
}

}  // namespace vq::app::desktop
