// vq-service: the unattended service, its installer steps and an administrator's tool.
#include <csignal>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "cli.hpp"
#include "consent.hpp"
#include "dialog_process.hpp"
#include "run_service.hpp"
#include "serve_device.hpp"
#include "service_config.hpp"
#include "service_identity.hpp"
#include "service_version.hpp"
#include "unit_file.hpp"
#include "vq-core/ceiling.hpp"
#include "vq-os/process_list.hpp"
#include "vq-os/secure_folder.hpp"
#include "vq-os/service_manager.hpp"
#include "vq-os/serving_value.hpp"
#include "vq-proto/constants.hpp"
#include "vq-signal/device_link.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vq::service;

std::optional<fs::path> own_file() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

fs::path data_folder() {
  if (auto dev = development_setting("VQ_SERVICE_DATA_DIR")) return *dev;
  return "/var/lib/velmarquin";
}

fs::path serving_file() {
  if (auto dev = development_setting("VQ_SERVICE_SERVING_FILE")) return *dev;
  return std::string(vq::os::kServingPath);
}

std::unique_ptr<vq::os::ServiceManager> service_manager() {
  if (auto dev = development_setting("VQ_SERVICE_MANAGER_DIR")) return vq::os::make_folder_service_manager(*dev);
  vq::os::SystemdPlaces places;
  places.run_by_package_scripts = std::getenv("DPKG_MAINTSCRIPT_NAME") != nullptr;
  return vq::os::make_systemd_service_manager(places);
}

// While the service body runs, SIGTERM and SIGINT are taken by one thread, which fires the stop
// signal; every thread started later has them blocked.
void block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watch_stop_signals(StopSignal& stop) {
  block_stop_signals();
  std::thread([&stop] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int sig = 0;
    if (sigwait(&set, &sig) == 0) {
      sd_notify(0, "STOPPING=1");
      stop.fire();
    }
  }).detach();
}

int run_body(StopSignal& stop) {
  ServiceEnvironment env;
  env.load_config = load_service_config;
  env.data_folder = data_folder();
  env.serving_file = serving_file();
  if (auto own = own_file()) env.program_folder = own->parent_path();
  env.clock = [] { return std::chrono::system_clock::now(); };
  env.serve_device = development_setting("VQ_SERVICE_BODY_FAILS") == std::optional<std::string>("1") ? wait_for_stop : serve_device;
  env.ready = [] { sd_notify(0, "READY=1"); };
  env.start_uninstaller = [](const fs::path& uninstaller) { return service_manager()->start_uninstaller(uninstaller); };
  // Under systemd, standard error is the journal: one line an event, as the decision log has it.
  env.journal = [](std::string_view line) {
    static std::mutex one_line_at_a_time;
    std::lock_guard lock(one_line_at_a_time);
    std::string text = "vq-service: ";
    text += line;
    text += '\n';
    (void)!write(2, text.data(), text.size());
  };
  return run_service(stop, env);
}

int run_dispatcher() {
  // Only systemd starts the service body without arguments; it hands over a notify socket.
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') {
    std::cerr << "vq-service: the service is started by systemd (systemctl start " << vq::os::kServiceUnitName
              << "); vq-service --help lists the commands\n";
    return 2;
  }
  // Before any thread starts: the capabilities stay in effect on this thread alone.
  if (const auto taken = act_as_unprivileged(); !taken) {
    std::cerr << "vq-service: cannot give up root's identity (" << taken.step << "): " << std::strerror(taken.error)
              << '\n';
    return 1;
  }
  static StopSignal stop;
  watch_stop_signals(stop);
  return run_body(stop);
}

int run_console() {
  static StopSignal stop;
  watch_stop_signals(stop);
  // One line of standard input (or its end, or a read error) stops the foreground service.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2u << 20);
  pthread_t reader;
  if (pthread_create(&reader, &attr, [](void*) -> void* {
        char c = 0;
        for (;;) {
          const ssize_t n = read(0, &c, 1);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0 || c == '\n') break;
        }
        stop.fire();
        return nullptr;
      }, nullptr) == 0)
    pthread_detach(reader);
  pthread_attr_destroy(&attr);
  return run_body(stop);
}

std::string computer_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
  return "Linux PC";
}

void open_browser(const std::string& url) {
  std::string program = "xdg-open", arg = url;
  char* argv[] = {program.data(), arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  (void)posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
}

// Creates the file (it must not exist yet) and writes the text.
bool save_new_file(const fs::path& path, std::string_view text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = close(fd) == 0 && ok;
  return ok;
}

int run_confirm(const fs::path& installer, const fs::path& output, bool enrolled) {
  const auto own = own_file();
  ProcessDialogPort dialogs(own ? own->parent_path() / "vq-service-dialog" : fs::path("vq-service-dialog"));
  auto config = load_service_config();
  ConsentApi api;
  const std::string base = config.ok() ? config->api_url : std::string();
  api.preview = [&](std::string_view token) { return vq::signal::preview_enrollment(base, token); };
  api.start_link = [&] { return vq::signal::start_device_link(base, computer_name(), "Linux"); };
  api.poll_link = [&](std::string_view code) { return vq::signal::poll_device_link_once(base, code); };
  api.open_browser = open_browser;
  api.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  ConsentFlow flow(dialogs, api);
  if (!config.ok()) {
    flow.show_error_dialog(consent_text::kNotSetUp);
    return 2;
  }
  const ConfirmOutcome outcome = flow.run(installer, enrolled);
  if (outcome.kind != ConfirmKind::chosen) return confirm_exit_code(outcome.kind);
  bool saved = save_new_file(output, outcome.token);
  if (saved && outcome.ceiling)
    saved = save_new_file(fs::path(output).concat(".ceiling"), vq::core::format_ceiling(*outcome.ceiling));
  if (!saved) {
    flow.show_error_dialog(consent_text::kCannotSave);
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto services = service_manager();
  vq::os::LinuxProcessList processes;
  CliPorts ports{
      .err = std::cerr,
      .data_folder = data_folder(),
      .services = *services,
      .own_file = own_file,
      .installed_place_ok = vq::os::installed_where_only_root_writes,
      .secure_data_folder = [](const fs::path& p) { return vq::os::secure_private_folder(p, geteuid()); },
      .end_app_processes =
          [&processes](const fs::path& program) { vq::os::end_processes_of(processes, program.parent_path() / "Velmarquin"); },
      .units = unit_files_for,
      .sleep_one_second = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); },
      .run_dispatcher = run_dispatcher,
      .run_console = run_console,
      .run_confirm = run_confirm,
      .out = &std::cout,
      .version = std::string(service_version()),
      // The stand-in service manager of tests needs no root.
      .privileged = [] { return geteuid() == 0 || development_setting("VQ_SERVICE_MANAGER_DIR").has_value(); },
      .deregister = []() -> vq::Result<void, std::string> {
        // A computer without a device (never enrolled, or told already) has nobody to tell.
        const vq::core::DataProtector protector(data_folder() / "secret.key", vq::constants::kServiceSecretLabel);
        if (!vq::core::read_device_file(data_folder(), protector).ok()) return {};
        auto config = load_service_config();
        if (!config.ok()) return vq::err("the server settings: " + config.error());
        return deregister_before_leaving(data_folder(), config->api_url, protector);
      },
  };
  return service_cli_main(args, ports);
}
