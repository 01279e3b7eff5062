// vq-service: the unattended service, its installer steps and an administrator's tool.
#include <csignal>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include "acting_as_user.hpp"
#include "cli.hpp"
#include "consent.hpp"
#include "dialog_process.hpp"
#include "privileged_channel.hpp"
#include "privileged_part.hpp"
#include "run_service.hpp"
#include "serve_device.hpp"
#include "service_config.hpp"
#include "service_identity.hpp"
#include "service_version.hpp"
#include "unit_file.hpp"
#include "vq-core/ceiling.hpp"
#include "vq-core/state_file.hpp"
#include "vq-os/process_list.hpp"
#include "vq-os/run_program.hpp"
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

// The network part's own system user, and the privileged part's socket (its folder only root
// writes: the removal request lies beside it).
constexpr const char* kNetworkUser = "velmarquin";
constexpr const char* kPrivilegedSocket = "/run/velmarquin-root/socket";

void journal_line(std::string_view line) {
  static std::mutex one_line_at_a_time;
  std::lock_guard lock(one_line_at_a_time);
  std::string text = "vq-service: ";
  text += line;
  text += '\n';
  (void)!write(2, text.data(), text.size());
}

struct NetworkUser {
  uid_t uid;
  gid_t gid;
};

// The network part's user when it exists, else nobody.
std::optional<NetworkUser> network_user(bool nobody_if_none) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwnam_r(kNetworkUser, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr && pw.pw_uid != 0)
    return NetworkUser{pw.pw_uid, pw.pw_gid};
  if (nobody_if_none) return NetworkUser{kActingUid, kActingGid};
  return std::nullopt;
}

// The removal, as the service manager runs it: only the uninstaller beside this program, from a
// place only root writes to.
vq::Result<void, std::string> ask_for_removal() {
  const auto own = own_file();
  if (!own) return vq::err(std::string("this program's place is unknown"));
  const fs::path uninstaller = own->parent_path() / "uninstall";
  if (!vq::os::installed_where_only_root_writes(uninstaller))
    return vq::err(uninstaller.string() + " is not where only root writes");
  auto started = service_manager()->start_uninstaller(uninstaller);
  if (started.ok()) return {};
  journal_line("the removal's unit cannot be asked (" + started.error() + "); the uninstaller starts here");
  if (!vq::os::spawn_detached({uninstaller.string(), "/S"})) return vq::err("cannot start " + uninstaller.string());
  return {};
}

// The service user's declaration: the package's, else the one this installation writes among
// the local administrator's (which its removal takes away with the user).
constexpr const char* kPackagedUserFile = "/usr/lib/sysusers.d/velmarquin.conf";
constexpr const char* kOwnUserFile = "/usr/local/lib/sysusers.d/velmarquin.conf";
constexpr std::string_view kUserDeclaration =
    "# Velmarquin Unattended: the system user its part that talks to the network runs as\n"
    "u velmarquin - \"Velmarquin Unattended\" /var/lib/velmarquin\n";

std::optional<std::pair<uid_t, gid_t>> make_service_user() {
  // The stand-in service manager of tests changes nothing of the system's.
  if (development_setting("VQ_SERVICE_MANAGER_DIR")) return std::nullopt;
  std::error_code ec;
  fs::path declaration = kPackagedUserFile;
  if (!fs::exists(declaration, ec)) {
    declaration = kOwnUserFile;
    fs::create_directories(declaration.parent_path(), ec);
    if (!vq::core::write_file_atomic(declaration, kUserDeclaration).ok()) return std::nullopt;
    ::chmod(declaration.c_str(), 0644);
  }
  if (!network_user(false)) {
    const auto made = vq::os::run_program({"systemd-sysusers", declaration.string()}, std::chrono::seconds(60));
    if (made.status != 0)
      journal_line("the service's user cannot be made (systemd-sysusers " + declaration.string() + ")" +
                   (made.said.empty() ? "" : ": " + made.said));
  }
  const auto user = network_user(false);
  if (!user) return std::nullopt;
  return std::pair(user->uid, user->gid);
}

void remove_service_user() {
  if (development_setting("VQ_SERVICE_MANAGER_DIR")) return;
  std::error_code ec;
  if (!fs::exists(kOwnUserFile, ec)) return;  // the package's user goes with the package
  fs::remove(kOwnUserFile, ec);
  if (network_user(false)) (void)vq::os::run_program({"userdel", kNetworkUser}, std::chrono::seconds(60));
}

PrivilegedPartOptions privileged_options() {
  PrivilegedPartOptions options;
  options.helper_program = helper_program();
  options.sessions = std::make_shared<LogindConsoleSessions>();
  options.withdraw = ask_for_removal;
  options.journal = journal_line;
  return options;
}

int run_body(StopSignal& stop, std::shared_ptr<PrivilegedClient> privileged = nullptr) {
  ServiceEnvironment env;
  if (privileged) {
    env.privileged = privileged;
    env.withdraw = [privileged]() -> vq::Result<void, std::string> {
      auto reply = privileged->ask(privileged::Withdraw{});
      if (!reply.ok()) return vq::err(reply.error());
      if (reply->answer.status != PrivilegedStatus::done) return vq::err(std::string("refused"));
      return {};
    };
  }
  env.load_config = load_service_config;
  env.data_folder = data_folder();
  env.serving_file = serving_file();
  if (auto own = own_file()) env.program_folder = own->parent_path();
  env.clock = [] { return std::chrono::system_clock::now(); };
  env.serve_device = development_setting("VQ_SERVICE_BODY_FAILS") == std::optional<std::string>("1") ? wait_for_stop : serve_device;
  env.ready = [] { sd_notify(0, "READY=1"); };
  env.start_uninstaller = [](const fs::path& uninstaller) { return service_manager()->start_uninstaller(uninstaller); };
  // Under systemd, standard error is the journal: one line an event, as the decision log has it.
  env.journal = journal_line;
  return run_service(stop, env);
}

// The network part under systemd: its unit runs it as its own user; it reaches the privileged
// part on that part's socket.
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
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, kPrivilegedSocket, sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    journal_line(std::string("the privileged part cannot be reached on ") + kPrivilegedSocket + ": " +
                 std::strerror(errno));
    return 1;
  }
  static StopSignal stop;
  watch_stop_signals(stop);
  return run_body(stop, std::make_shared<PrivilegedClient>(fd));
}

// The privileged part under systemd: the socket unit's listening socket, one connection at a
// time, each peer the network part's user and the network unit's process.
int run_privileged() {
  if (::geteuid() != 0) {
    std::cerr << "vq-service: the privileged part runs as root, started by systemd\n";
    return 2;
  }
  if (sd_listen_fds(1) != 1) {
    std::cerr << "vq-service: the privileged part is started by its socket unit (velmarquin-unattended-root.socket)\n";
    return 2;
  }
  const int listening = SD_LISTEN_FDS_START;
  const auto user = network_user(false);
  if (!user) {
    journal_line(std::string("privileged part: no user ") + kNetworkUser + "; nobody may ask anything");
    return 1;
  }
  PrivilegedPeer peer{user->uid, [](pid_t pid) {
                        char* unit = nullptr;
                        const bool ours = sd_pid_get_unit(pid, &unit) >= 0 && unit != nullptr &&
                                          std::string_view(unit) == vq::os::kServiceUnitName;
                        std::free(unit);
                        return ours;
                      }};
  std::signal(SIGPIPE, SIG_IGN);
  PrivilegedPart part(privileged_options());
  // It ends once the network part it served is gone (its socket starts it again for the next):
  // a service stopped or removed in any way leaves no privileged part behind. A peer refused
  // at once is no reason to end.
  for (;;) {
    const int connection = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      journal_line(std::string("privileged part: its socket failed: ") + std::strerror(errno));
      return 1;
    }
    const bool served = serve_privileged_connection(connection, peer, part, journal_line);
    part.connection_ended();
    ::close(connection);
    if (served) return 0;
  }
}

// The data folder and the serving value's folder made the network user's, as systemd makes
// the unit's state and runtime folders its user's.
bool hand_folders_to(const NetworkUser& user) {
  std::error_code ec;
  const fs::path data = data_folder();
  if (!fs::exists(fs::symlink_status(data, ec)) && ::mkdir(data.c_str(), 0700) != 0) return false;
  if (const auto given = give_folder_to(data, user.uid, user.gid); !given.empty()) {
    std::cerr << "vq-service: " << data.string() << ": " << given << '\n';
    return false;
  }
  const fs::path serving = serving_file();
  if (serving == fs::path(std::string(vq::os::kServingPath))) {
    const fs::path runtime = serving.parent_path();
    (void)::mkdir(runtime.c_str(), 0755);
    if (!give_folder_to(runtime, user.uid, user.gid).empty()) return false;
  }
  return true;
}

// The foreground mode as root: the privileged part forked first on one end of a socket pair,
// then this process becomes the network part under its own user, as the units run them.
struct ConsoleSplit {
  std::shared_ptr<PrivilegedClient> client;
  int fd = -1;
  pid_t privileged = 0;
};
std::optional<ConsoleSplit> split_for_console() {
  const auto user = network_user(true);
  if (!hand_folders_to(*user)) {
    std::cerr << "vq-service: the data folder cannot be given to the service's user\n";
    return std::nullopt;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
  const pid_t network = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(pair[0]);
    // Ended with the network part: its end of the socket closes, or it dies. The terminal's
    // interrupt is the network part's to take; it then ends the connection.
    (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != network) ::_exit(0);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    {
      PrivilegedPart part(privileged_options());
      // A socket pair's peer is known by its maker as it made it: this process, root, before
      // it became the network part.
      PrivilegedPeer peer{0, [network](pid_t pid) { return pid == network; }};
      (void)serve_privileged_connection(pair[1], peer, part, journal_line);
      part.connection_ended();
    }
    ::_exit(0);
  }
  ::close(pair[1]);
  if (const auto taken = become_network_user(user->uid, user->gid); !taken) {
    std::cerr << "vq-service: cannot become the service's user (" << taken.step << "): " << std::strerror(taken.error)
              << '\n';
    ::close(pair[0]);
    ::waitpid(child, nullptr, 0);
    return std::nullopt;
  }
  return ConsoleSplit{std::make_shared<PrivilegedClient>(pair[0]), pair[0], child};
}

int run_console() {
  // Root splits as the units do; anybody else runs the service as themselves.
  std::optional<ConsoleSplit> split;
  if (::geteuid() == 0) {
    split = split_for_console();
    if (!split) return 1;
  }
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
  const int code = run_body(stop, split ? split->client : nullptr);
  // The privileged part ends its helper and the files left, then itself.
  if (split) {
    ::shutdown(split->fd, SHUT_RDWR);
    while (::waitpid(split->privileged, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return code;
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
      // A folder the service's user holds is kept as it is, as is root's of an earlier version
      // (the installation then gives it to that user).
      .secure_data_folder =
          [](const fs::path& p) {
            const auto user = development_setting("VQ_SERVICE_MANAGER_DIR") ? std::nullopt : network_user(false);
            struct stat st{};
            const bool users = user && ::lstat(p.c_str(), &st) == 0 && st.st_uid == user->uid;
            return vq::os::secure_private_folder(p, users ? user->uid : geteuid());
          },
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
        const auto reader = data_folder_owner(data_folder());
        std::optional<ActingAsUser> as;
        if (reader) as.emplace(*reader);
        // A computer without a device (never enrolled, or told already) has nobody to tell.
        const vq::core::DataProtector protector(data_folder() / "secret.key", vq::constants::kServiceSecretLabel);
        if (!vq::core::read_device_file(data_folder(), protector).ok()) return {};
        auto config = load_service_config();
        if (!config.ok()) return vq::err("the server settings: " + config.error());
        return deregister_before_leaving(data_folder(), config->api_url, protector);
      },
      .run_privileged = run_privileged,
      .service_user = make_service_user,
      .remove_service_user = remove_service_user,
  };
  return service_cli_main(args, ports);
}
