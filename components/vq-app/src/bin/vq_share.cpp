// vq-share: a headless test front of the desktop app's customer side, for the browser tests and
// the local demo. It shares this computer's X screen in one attended session through the same
// driver, session runner, message loop and commands as the support window; only the window is
// replaced by lines on standard output and input. It is not a program for people.
//
// Lines it prints (JSON, one per line):
//   {"type":"ready","sessionId","participantId"}   {"type":"consented","participant"}
//   {"type":"checkCode","participant","code":"123 456"|null,"committed":bool,"renewed":bool}
//   {"type":"checkCodeRemoved","participant"}     {"type":"displays","count","current"}
//   {"type":"reconnecting"}                       {"type":"reconnected"}
//   {"type":"files","asking","transfers","canSendTo"}
//   {"type":"fileRecord","participant","direction","bytes","outcome","program"}
//   {"type":"fileError","message"}                {"type":"view","view":<the View>}
//   {"type":"answer","name","ok","value"}         {"type":"ended","reason":<endedBy>}
//   {"type":"error","message"}
// Lines it reads: {"type":"command","name":<customer command>,"args":{...}} (decide,
// recording_answer, end_session, ... as the support window calls them),
// {"type":"fileAnswer","key","save"}, {"type":"fileCancel","key"}, {"type":"fileSend","to","path"}
// and {"type":"quit"}. It ends the session and quits on "quit", at the end of its input, on
// SIGINT or SIGTERM, and when the session is over.
//
// Usage: vq-share --code <10 digits> [--consent control|view] [--address <IPv4 address>]
//        [--initial-bitrate <bit/s>]
// with VQ_API_URL, VQ_SIGNAL_URL, VQ_GRANT_KEY and DISPLAY in the environment; a development
// build also trusts the CA file VQ_DEV_CA_FILE names, for the signalling connection and for
// TURN over TLS. --consent makes a scripted person answer every technician's request with the
// `decide` command; without it the test answers through commands.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "share_session.hpp"
#include "vq-app/shell/customer_command_bodies.hpp"
#include "vq-customer/config.hpp"
#include "vq-customer/customer_commands.hpp"
#include "vq-customer/desktop_customer.hpp"
#include "vq-customer/driver.hpp"
#include "vq-encode/encoders.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ses = ::velmarquin::session::v1;

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop.store(true); }

std::mutex g_out_mutex;
void emit(const json& line) {
  std::lock_guard lock(g_out_mutex);
  std::fputs((line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n").c_str(), stdout);
  std::fflush(stdout);
}
int fail(const std::string& message) {
  emit({{"type", "error"}, {"message", message}});
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  auto options = vq::share::parse_options(std::vector<std::string>(argv + 1, argv + argc), why);
  if (!options) {
    std::fprintf(stderr, "vq-share: %s\nusage: vq-share --code <10 digits> [--consent control|view] [--address <IPv4>] [--initial-bitrate <bit/s>]\n",
                 why.c_str());
    return 2;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGPIPE, SIG_IGN);
  (void)vq::media::keep_memory_in_small_pages();

  auto config = vq::app::load_app_config();
  if (!config.ok()) return fail("configuration: " + config.error().describe());
  if (auto keys = vq::app::verifying_keys(config->grant_keys); !keys.ok()) return fail("grant keys: " + keys.error());

  auto lines = std::make_shared<vq::share::PersonLines>(emit, options->consent_control);
  vq::customer::DesktopCustomerOptions customer_options;
  if (options->address) customer_options.local_addresses = std::vector<vq::transport::IpAddress>{*options->address};
  customer_options.turn_extra_ca_file = vq::app::development_ca_file(vq::app::overrides_enabled());
  if (options->initial_bitrate) customer_options.initial_bitrate = *options->initial_bitrate;
  vq::customer::DesktopCustomer customer(lines, config, std::move(customer_options));
  const auto app = customer.state();
  lines->attach(app);
  // Finished transfers are printed as they are reported to the server.
  auto& connector = app->services().connector;
  connector = vq::share::watching_connector(connector, [](const vq::signal::Payload& sent) {
    if (const auto* record = std::get_if<ses::FileTransferRecord>(&sent)) emit(vq::share::file_record_json(*record));
  });

  // The support window's commands, called from standard input.
  auto dispatcher =
      std::make_shared<vq::app::shell::CommandDispatcher>([](std::function<void()> job) { job(); });
  vq::app::shell::install_customer_commands(*dispatcher, [app] { return app; });
  std::thread([app, dispatcher] {
    std::string text;
    while (std::getline(std::cin, text)) {
      auto line = vq::share::read_input_line(text, emit);
      if (std::holds_alternative<vq::share::input::Quit>(line)) break;
      if (auto* file = std::get_if<vq::share::input::File>(&line)) {
        (void)app->send_file_command(std::move(file->command));
      } else if (auto* command = std::get_if<vq::share::input::Command>(&line)) {
        const std::string name = command->name;
        vq::app::shell::Resolver resolver([name](bool ok, json value) {
          emit({{"type", "answer"}, {"name", name}, {"ok", ok}, {"value", value}});
        });
        const vq::app::shell::Invoke invoke{name, command->args.dump(), "main", resolver};
        if (!dispatcher->dispatch_command(invoke)) resolver.reject("no such command");
      }
    }
    g_stop.store(true);
  }).detach();

  vq::customer::show_start(*app);
  if (!vq::customer::start_ready_help(app, options->code)) return fail("the session could not start");

  // The scripted person answers each request as the command line says, through `decide`. A
  // request or the end wakes the loop; a stop asked by a signal or standard input is seen
  // within 250 ms.
  while (!g_stop.load() && !lines->done()) {
    for (const auto& id : lines->take_requests())
      vq::customer::decide(*app, id, true, options->consent_control.value_or(false));
    lines->wait_for_work(250ms);
  }
  // The person ends the session; the driver gets its end to the server before the front quits.
  const bool finished = customer.wind_down(5s);
  std::fflush(stdout);
  // A detached driver may still hold the process's objects: leave without tearing them down.
  if (!finished) std::_Exit(lines->status());
  return lines->status();
}
