/*
 * Starts, stops and watches the background agent of one user and keeps the desktop entry that
 * starts it at sign-in. Whether the agent runs is read from an exclusive lock on a file in the
 * runtime folder, never from a process number. A stop goes through a socket in the same folder: a
 * message asks, or the listener's process is killed, and the lock is then polled until it is free.
 * The startup half is separate and works on files alone, with the user's entry taking precedence
 * over the system ones.
 */
#include "vq-app/shell/reach_agent.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

#include "vq-core/device_file.hpp"
#include "vq-core/state_file.hpp"
#include "vq-core/unique_fd.hpp"
#include "vq-os/server_tag.hpp"
#include "vq-os/single_instance.hpp"

namespace vq::app::shell {

namespace fs = std::filesystem;

// Lock and stop socket carry the same suffix made from api_url, so both lookups for one URL lead
// to the same agent.
std::string reach_lock_name(std::string_view api_url) { return "Velmarquin-reach-" + os::reach_object_suffix(api_url); }
std::string reach_stop_name(std::string_view api_url) {
  return "Velmarquin-reach-stop-" + os::reach_object_suffix(api_url);
}

namespace {

// getenv needs a terminated string, which a string_view does not promise; the value is copied
// because a later change of the environment may overwrite it.
std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

using Fd = core::UniqueFd;

}  // namespace

// Without a runtime folder there is no fallback: an unset and an empty variable both give none.
std::optional<fs::path> reach_objects_folder(const EnvRead& env) {
  const auto runtime = env("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty()) return std::nullopt;
  return fs::path(*runtime) / os::kInstanceFolderName;
}
std::optional<fs::path> reach_objects_folder() { return reach_objects_folder(process_env); }

bool reach_running(const fs::path& objects, std::string_view api_url) {
  // A missing lock file means not running. O_NOFOLLOW makes a symbolic link under this name fail
  // to open, which counts the same.
  const Fd fd(::open((objects / reach_lock_name(api_url)).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return false;
  // A shared lock is had only while no agent holds its exclusive one; it goes with the descriptor.
  return ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

namespace {

// A connection to the agent's stop socket and the process that listens on it, when that process
// is this user's.
struct StopLine {
  std::unique_ptr<Fd> fd;
  pid_t pid = 0;
};
std::optional<StopLine> connect_stop_socket(const fs::path& objects, std::string_view api_url) {
  const auto path = (objects / reach_stop_name(api_url)).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for a closing zero: sun_path has 108 bytes on Linux, so 107
  // characters fit. The zero itself comes from the cleared struct.
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.data(), path.size());
  auto fd = std::make_unique<Fd>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd->get() < 0 || ::connect(fd->get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return std::nullopt;
  ucred peer{};
  socklen_t length = sizeof peer;
  // The kernel supplies these credentials, so the listener cannot misstate its user or process
  // number.
  if (::getsockopt(fd->get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid())
    return std::nullopt;
  return StopLine{std::move(fd), peer.pid};
}

void pause(const ReachStopClock& clock) {
  if (clock.sleep) {
    clock.sleep(std::chrono::milliseconds(100));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

// True means that the whole message was handed to the socket, not that the agent has ended;
// run_reach_stop waits for that. MSG_NOSIGNAL turns a closed peer into a failed send instead of a
// SIGPIPE that would end this program.
bool request_reach_stop(const fs::path& objects, std::string_view api_url) {
  // Only an agent of this user is asked.
  const auto line = connect_stop_socket(objects, api_url);
  return line && ::send(line->fd->get(), kReachStopMessage.data(), kReachStopMessage.size(), MSG_NOSIGNAL) ==
                     ssize_t(kReachStopMessage.size());
}

// The login follows the fixed word directly, with no separator and no closing zero.
bool request_reach_give_way(const fs::path& objects, std::string_view api_url, std::string_view login) {
  const auto line = connect_stop_socket(objects, api_url);
  const std::string message = std::string(kReachGiveWayMessage) + std::string(login);
  return line && ::send(line->fd->get(), message.data(), message.size(), MSG_NOSIGNAL) == ssize_t(message.size());
}

// Kills without asking first, then waits for the lock, which the kernel drops with the process's
// last descriptor for it. Also true when no agent ran; false when the lock is still held after
// kReachEndLimit.
bool end_reach_agent(const fs::path& objects, std::string_view api_url, const ReachStopClock& clock) {
  if (const auto line = connect_stop_socket(objects, api_url); line && line->pid > 0) {
    // The listener may be gone and its number reused: only a process running the agent's
    // program is ended.
    std::error_code ec;
    const auto program = fs::read_symlink("/proc/" + std::to_string(line->pid) + "/exe", ec);
    // A prefix is compared because Linux appends " (deleted)" to this link once the program file
    // has been replaced or removed.
    if (!ec && program.filename().string().starts_with(kReachProgramName)) (void)::kill(line->pid, SIGKILL);
  }
  const auto asked = clock.now();
  while (reach_running(objects, api_url)) {
    if (clock.now() - asked > kReachEndLimit) return false;
    pause(clock);
  }
  return true;
}

std::optional<fs::path> own_program_folder() {
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return std::nullopt;
  return self.parent_path();
}

bool is_packaged(const fs::path& program_folder) {
  std::error_code ec;
  return fs::is_regular_file(program_folder / kPackageManifestName, ec);
}

// True means that the agent's process was created, not that its program runs: a failed execv ends
// it with 127, which nobody collects. The check for the file catches the plain case of a missing
// program beforehand.
bool start_reach_process(const fs::path& program_folder) {
  const auto program = (program_folder / kReachProgramName).string();
  std::error_code ec;
  if (!fs::is_regular_file(program, ec)) return false;
  // Built before the fork: in a child of a process with several threads only async-signal-safe
  // calls are allowed, which rules out allocating.
  char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
  // Detached: a middle child starts a new session, starts the agent and ends at once, so the
  // agent belongs to nobody who would have to wait for it.
  const pid_t middle = ::fork();
  if (middle < 0) return false;
  if (middle == 0) {
    (void)::setsid();
    const pid_t agent = ::fork();
    if (agent == 0) {
      // The signal mask survives fork and exec, so a signal blocked in the calling thread would
      // stay blocked in the agent.
      sigset_t none;
      sigemptyset(&none);
      (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execv(program.c_str(), argv);
      ::_exit(127);
    }
    ::_exit(agent > 0 ? 0 : 1);
  }
  int status = 0;
  // Collects the middle child, which would otherwise stay a zombie; a signal arriving meanwhile
  // only restarts the wait.
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// no_answer covers three cases: no agent runs, its socket cannot be reached, or the lock is still
// held after kReachStopLimit.
StopOutcome run_reach_stop(const fs::path& objects, std::string_view api_url, const fs::path& reach_folder,
                           const ReachStopClock& clock) {
  if (!reach_running(objects, api_url)) return StopOutcome::no_answer;
  if (!request_reach_stop(objects, api_url)) return StopOutcome::no_answer;
  const auto asked = clock.now();
  for (;;) {
    if (!reach_running(objects, api_url)) {
      // Looked up only once the lock is free, so that what the agent did to the file while
      // stopping is counted.
      return device_file_present(reach_folder) ? StopOutcome::stopped_device_kept
                 : StopOutcome::stopped_device_gone;
    }
    if (clock.now() - asked > kReachStopLimit) return StopOutcome::no_answer;
    pause(clock);
  }
}

// ---- the startup entry -------------------------------------------------------------------

std::optional<AutostartPlaces> autostart_places(const EnvRead& env) {
  AutostartPlaces places;
  // A relative XDG_CONFIG_HOME is passed over and HOME decides; with neither there is no place for
  // an entry.
  if (auto config = env("XDG_CONFIG_HOME"); config && fs::path(*config).is_absolute()) {
    places.user = fs::path(*config) / "autostart" / kReachAutostartName;
  } else if (auto home = env("HOME"); home && !home->empty()) {
    places.user = fs::path(*home) / ".config/autostart" / kReachAutostartName;
  } else {
    return std::nullopt;
  }
  std::string dirs = env("XDG_CONFIG_DIRS").value_or("");
  if (dirs.empty()) dirs = "/etc/xdg";
  std::istringstream list(dirs);
  for (std::string dir; std::getline(list, dir, ':');) {
    // The order of the list is kept, as read_startup_state takes the first entry it finds.
    // "/etc/xdg:conf:/opt/xdg" gives two places; the relative "conf" is dropped.
    if (fs::path(dir).is_absolute()) places.system.push_back(fs::path(dir) / "autostart" / kReachAutostartName);
  }
  return places;
}
std::optional<AutostartPlaces> autostart_places() { return autostart_places(process_env); }

namespace {

// Quoted for an Exec line: inside double quotes, '"', '`', '$' and '\' take a backslash, and
// every backslash is doubled once more for the string rules of the key's value.
std::string exec_quoted(const std::string& path) {
  // A percent sign is doubled, since a single one starts a field code in Exec. /opt/50%$x becomes
  // "/opt/50%%\\$x", and one backslash becomes four.
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    if (c == '\\') out += "\\\\\\";
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// An entry that cannot be read counts as absent.
std::optional<std::string> read_entry(const fs::path& file) {
  auto text = core::read_state_file(file);
  if (!text.ok()) return std::nullopt;
  return std::move(text.value());
}

}  // namespace

std::string autostart_entry_text(const fs::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Velmarquin reach\n"
         "Comment=Keeps this computer reachable for your organization while you are signed in\n"
         "Exec=" + exec_quoted(program.string()) + "\n"
         "NoDisplay=true\n"
         "Terminal=false\n"
         "X-Velmarquin-Task=" + std::string(kReachTaskId) + "\n";
}

// Only the [Desktop Entry] group counts, and one disabling line is enough wherever it stands in
// it. "Hidden = true" counts too: the spaces around the equals sign are cut before comparing.
bool autostart_entry_disabled(std::string_view text) {
  bool in_main = false;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      in_main = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (key == "Hidden" && value == "true") return true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return true;
  }
  return false;
}

// The user's file decides alone when it is readable; system entries are looked at only without it.
StartupState read_startup_state(const AutostartPlaces& places) {
  if (auto user = read_entry(places.user))
    return autostart_entry_disabled(*user) ? StartupState::disabled_by_user : StartupState::enabled;
  for (const auto& file : places.system) {
    if (auto system = read_entry(file))
      return autostart_entry_disabled(*system) ? StartupState::disabled_by_policy : StartupState::enabled_by_policy;
  }
  // Never turned on, or turned off by removing the entry.
  return StartupState::disabled_by_user;
}

StartupState enable_startup_task(const AutostartPlaces& places, const fs::path& program) {
  const auto now = read_startup_state(places);
  // A user's own choice to turn it off stays; so does the administrator's.
  if (now == StartupState::disabled_by_policy || now == StartupState::enabled_by_policy) return now;
  // disabled_by_user has two forms: a file that says so is left alone, while a missing file is the
  // case in which the entry is written.
  if (now == StartupState::disabled_by_user && fs::exists(places.user)) return now;
  std::error_code ec;
  fs::create_directories(places.user.parent_path(), ec);
  if (ec || !core::write_file_atomic(places.user, autostart_entry_text(program)).ok()) return StartupState::unknown;
  // Read back from disk, so the caller gets the state that now holds.
  return read_startup_state(places);
}

// With a system entry present, removing the user's file would bring that entry into force, so a
// hidden one is written over it. enable_startup_task later takes that file for the user's choice
// and leaves it.
void disable_startup_task(const AutostartPlaces& places) {
  std::error_code ec;
  bool system_entry = false;
  for (const auto& file : places.system) system_entry = system_entry || fs::exists(file, ec);
  if (!system_entry) {
    fs::remove(places.user, ec);
    return;
  }
  fs::create_directories(places.user.parent_path(), ec);
  (void)core::write_file_atomic(places.user, autostart_entry_text(kReachProgramName) + "Hidden=true\n");
}

}  // namespace vq::app::shell
