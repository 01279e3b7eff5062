/*
 * Starts the helper process as the console user and follows it to its end. start_helper does its
 * lookups and builds the argument arrays before the fork; the child then only rearranges
 * descriptors, becomes the user and execs, reporting a failed step over a pipe. watch records the
 * running helper in current_ and leaves a thread waiting on a pidfd, which reaps the process, logs
 * the exit and calls the callback. current_, threads_ and exited_ are shared under mutex_, while
 * stop_fd_ wakes the waits for a start or an exit when the launcher goes.
 */
#include "helper_launch.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <grp.h>
#include <sys/eventfd.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "acting_as_user.hpp"
#include "vq-core/thread_names.hpp"
#include "vq-os/helper_link_name.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace vq::service {

std::vector<std::string> session_environment(std::string_view bytes, std::span<const std::string_view> also) {
  std::vector<std::string_view> names(std::begin(kSessionEnvironment), std::end(kSessionEnvironment));
  names.insert(names.end(), also.begin(), also.end());
  // One slot per wanted name, so the result follows the table and not the input: given LANG=C
  // before DISPLAY=:0, DISPLAY=:0 still comes out first.
  std::vector<std::string> found(names.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t end = bytes.find('\0', at);
    // A last entry without its NUL still counts; `at` then passes the size and ends the loop.
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view entry = bytes.substr(at, end - at);
    at = end + 1;
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (entry.substr(0, eq) == names[i]) found[i] = std::string(entry);  // the last one counts
    }
  }
  std::vector<std::string> out;
  for (auto& f : found) {
    if (!f.empty()) out.push_back(std::move(f));
  }
  return out;
}

std::vector<std::string> helper_environment(std::vector<std::string> env, const ConsoleSession& session, uid_t uid,
                                            const std::string& home) {
  // The '=' must follow the name directly, so HOMEDIR=/x does not count as HOME. An empty value,
  // as in "DISPLAY=", does count, and no default is added then.
  auto has = [&](std::string_view key) {
    for (const auto& e : env) {
      if (e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=') return true;
    }
    return false;
  };
  if (!has("DISPLAY") && !session.display.empty()) env.push_back("DISPLAY=" + session.display);
  if (!has("HOME")) env.push_back("HOME=" + home);
  // For uid 1000 this is /run/user/1000, and the bus address becomes unix:path=/run/user/1000/bus.
  const std::string runtime = "/run/user/" + std::to_string(uid);
  if (!has("XDG_RUNTIME_DIR")) env.push_back("XDG_RUNTIME_DIR=" + runtime);
  if (!has("DBUS_SESSION_BUS_ADDRESS")) env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
  if (session.type == "wayland" && !has("WAYLAND_DISPLAY")) env.push_back("WAYLAND_DISPLAY=wayland-0");
  // These two are added without asking has(): session_environment keeps neither name, so its
  // answer cannot already hold one.
  env.push_back("XDG_SESSION_TYPE=" + session.type);
  env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  return env;
}

namespace {

// A file that cannot be opened gives an empty text, the same as an empty file. The result is cut
// to 1 MiB.
std::string read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > 1 << 20) text.resize(1 << 20);
  return text;
}

// Whether the "Uid:" line of a status text names `uid` four times (real, effective, saved, file
// system).
bool runs_as(const std::string& status, uid_t uid) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream ids(line.substr(4));
    int count = 0;
    for (unsigned long long id = 0; ids >> id; ++count) {
      if (id != uid) return false;
    }
    // The loop also stops at text that is no number, which eof() tells apart from the end of the
    // line. "1000 1000 1000" leaves count at 3 and fails too.
    return count == 4 && ids.eof();
  }
  return false;
}

}  // namespace

std::optional<std::string> leader_environ(const ConsoleSession& session, const std::filesystem::path& proc,
                                          const SessionOfProcess& session_of, const HelperUser& reader) {
  if (session.leader <= 0) return std::nullopt;
  // Held from here on: while it runs, its pid names no other process.
  const int held = static_cast<int>(::syscall(SYS_pidfd_open, session.leader, 0));
  if (held < 0) return std::nullopt;
  const auto folder = proc / std::to_string(session.leader);
  std::optional<std::string> environ;
  // Both checks come before the environment is opened; without a session_of it stays unread.
  if (runs_as(read_small_file(folder / "status"), session.uid) && session_of &&
      session_of(session.leader) == session.id) {
    // Opened with the user's file-system ids: the kernel lets a process of that user read it
    // without the power to read any process's memory.
    const ActingAsUser as(reader);
    // When the change of ids failed, the file is left unopened rather than read with the service's
    // own ids.
    if (as.error() == 0) environ = read_small_file(folder / "environ");
  }
  // Signal 0 delivers nothing and only tests that the process is still there. If it is gone, its
  // pid may have named another process during the reads, so the text is dropped.
  if (::syscall(SYS_pidfd_send_signal, held, 0, nullptr, 0) != 0) environ.reset();
  ::close(held);
  return environ;
}

int LinuxCredentialSteps::set_groups(const std::vector<gid_t>& groups) {
  return ::setgroups(groups.size(), groups.data()) == 0 ? 0 : errno;
}
// Real, effective and saved id are all set, since a saved id left behind could be switched back
// to.
int LinuxCredentialSteps::set_gid(gid_t gid) { return ::setresgid(gid, gid, gid) == 0 ? 0 : errno; }
int LinuxCredentialSteps::drop_bounding_capabilities() {
  for (unsigned long cap = 0; cap <= 63; ++cap) {
    if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) < 0) break;  // past the last capability this kernel has
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return errno;
  }
  return 0;
}
int LinuxCredentialSteps::clear_ambient_capabilities() {
  return ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) == 0 ? 0 : errno;
}
int LinuxCredentialSteps::set_uid(uid_t uid) { return ::setresuid(uid, uid, uid) == 0 ? 0 : errno; }
int LinuxCredentialSteps::no_new_privileges() { return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 ? 0 : errno; }
int LinuxCredentialSteps::check_cannot_regain(uid_t uid, gid_t gid) {
  uid_t r = 0, e = 0, s = 0;
  gid_t rg = 0, eg = 0, sg = 0;
  if (::getresuid(&r, &e, &s) != 0 || ::getresgid(&rg, &eg, &sg) != 0) return errno;
  if (r != uid || e != uid || s != uid || rg != gid || eg != gid || sg != gid) return EPERM;
  // The attempt is itself the test: if it works the process is root again, and EPERM makes
  // become_user fail, so run_child exits before exec.
  if (uid != 0 && ::setresuid(0, 0, 0) == 0) return EPERM;
  return 0;
}

// Groups, gid and the bounding set need privileges that the change of uid gives up, so they come
// before it. The first failure ends the sequence, and the child must not go on to exec after it.
const char* become_user(CredentialSteps& steps, const HelperUser& user) {
  if (steps.set_groups(user.groups) != 0) return "groups";
  if (steps.set_gid(user.gid) != 0) return "gid";
  if (steps.drop_bounding_capabilities() != 0) return "bounding";
  if (steps.clear_ambient_capabilities() != 0) return "ambient";
  if (steps.set_uid(user.uid) != 0) return "uid";
  if (steps.no_new_privileges() != 0) return "no_new_privs";
  if (steps.check_cannot_regain(user.uid, user.gid) != 0) return "regain";
  return nullptr;
}

std::optional<HelperUser> look_up_user(uid_t uid) {
  // The strings in `pw` point into this buffer, so they are copied into `user` before it goes. An
  // entry too large for it ends in none, as does an unknown uid, for which the call succeeds but
  // `found` stays null.
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  HelperUser user;
  user.name = pw.pw_name;
  user.uid = pw.pw_uid;
  user.gid = pw.pw_gid;
  user.home = pw.pw_dir ? pw.pw_dir : "/";
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // When the array is too small the call fails and puts the needed number in `count`: a user in 70
  // groups fails at 64, then fits at 70. With 5 groups the array is cut to 5 afterwards.
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return std::nullopt;
  }
  groups.resize(static_cast<std::size_t>(count));
  user.groups = std::move(groups);
  return user;
}

HelperLauncher::HelperLauncher(HelperLaunchOptions options)
    : options_(std::move(options)), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

HelperLauncher::~HelperLauncher() {
  stop_helper();
  std::vector<core::EndingThread> threads;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but joined without it: a watcher locks mutex_ before it ends, so
    // joining it with the lock held would not finish.
    threads.swap(threads_);
  }
  // The killed helper's watcher logs its end; after a moment nothing waits any more (a start
  // under way gives up, a watcher stops watching).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // All threads share the one deadline: if the first takes 1.5 s, the next has 0.5 s left.
  for (auto& t : threads) {
    (void)t.join_for(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())));
  }
  // Nobody reads the eventfd back, so after this write it stays readable and wakes every thread
  // polling it, not just one.
  const std::uint64_t one = 1;
  if (stop_fd_ >= 0) (void)!::write(stop_fd_, &one, sizeof one);
  for (auto& t : threads) (void)t.join_for(std::chrono::hours(1));
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void HelperLauncher::reap() {
  // A wait of zero does not block: threads still running stay in the list, finished ones leave it,
  // so it does not grow with each start.
  std::erase_if(threads_, [](core::EndingThread& t) { return t.join_for(std::chrono::milliseconds(0)); });
}

void HelperLauncher::fail(std::string_view step) {
  if (options_.log) options_.log->log_decision_event(event::HelperFailed{std::string(step)});
}

void HelperLauncher::on_exit(std::function<void(pid_t, std::optional<int>)> exited) {
  std::lock_guard lock(mutex_);
  // The watcher fetches this when the helper ends, so a callback set now also covers a helper
  // already running.
  exited_ = std::move(exited);
}

std::optional<pid_t> HelperLauncher::current_pid() const {
  std::lock_guard lock(mutex_);
  if (!current_) return std::nullopt;
  return current_->pid;
}

namespace {

// Asks the helper to stop (SIGTERM: it ends its session as at the end of its link, its input
// injector's clean-up included), gives it `grace` to exit, and kills it only then. Owns `pidfd`.
void end_helper(int pidfd, std::chrono::milliseconds grace) {
  if (::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) == 0) {
    // A pidfd becomes readable when its process ends, even before anyone has reaped it.
    pollfd exited{pidfd, POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + grace;
    for (;;) {
      // Worked out anew in each round, so a signal does not lengthen the grace: interrupted after
      // 1000 of 3000 ms, the next poll waits 2000.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const int ready = ::poll(&exited, 1, static_cast<int>(left.count()));
      if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    }
    // No event means the grace ran out or poll failed; in both cases the helper may still be
    // running.
    if (exited.revents == 0) (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  } else {
    (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  }
  ::close(pidfd);
}

}  // namespace

void HelperLauncher::stop_helper() {
  std::optional<Current> current;
  {
    std::lock_guard lock(mutex_);
    // Taking current_ out makes this call the one owner of its pidfd: the watcher then finds no
    // current_ and does not close it a second time. The wait for the helper runs after the lock is
    // released.
    current = std::exchange(current_, std::nullopt);
  }
  if (!current) return;
  end_helper(current->pidfd, options_.stop_grace);
}

void HelperLauncher::stop_helper_if(pid_t pid) {
  std::optional<Current> current;
  {
    std::lock_guard lock(mutex_);
    // Compared and taken under one lock, so a newer helper cannot become current in between.
    if (!current_ || current_->pid != pid) return;
    current = std::exchange(current_, std::nullopt);
  }
  end_helper(current->pidfd, options_.stop_grace);
}

void HelperLauncher::start_helper_async(std::function<void(std::optional<StartedHelper>)> done) {
  std::lock_guard lock(mutex_);
  reap();
  // The new thread soon locks mutex_ itself, in stop_helper, and so waits there until this method
  // has returned.
  threads_.emplace_back([this, done = std::move(done)] { done(start_helper()); });
}

namespace {

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void run_child(int helper_end, int status_fd, const char* program, char* const argv[], char* const envp[],
                            CredentialSteps& steps, const HelperUser& user, const char* home) {
  // _exit rather than exit, which would run the service's exit handlers and flush its copied
  // buffers in the child.
  auto die = [&](const char* step) {
    (void)!::write(status_fd, step, std::strlen(step));
    ::_exit(127);
  };
  // The service blocks the signals it waits for and ignores some; the helper starts with none
  // blocked or ignored (exec keeps both).
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &default_action, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) ::_exit(127);
  ::setsid();
  // The link goes to 3 and the status pipe to 4; everything else closes. Both are first moved
  // above any descriptor they could land on.
  const int high_link = ::fcntl(helper_end, F_DUPFD, 100);
  const int high_status = ::fcntl(status_fd, F_DUPFD_CLOEXEC, 100);
  if (high_link < 0 || high_status < 0) ::_exit(127);
  // 4 is close-on-exec, so a successful exec closes it and the parent reads end of file; dup2
  // leaves that flag off 3, so the link stays open in the helper.
  if (::dup3(high_status, 4, O_CLOEXEC) < 0) ::_exit(127);
  status_fd = 4;
  if (::dup2(high_link, 3) < 0) die("start");
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) die("start");
  // This also closes the copies made at 100 or above. A failure is fatal, because descriptors of
  // the service could otherwise pass to the helper.
  if (::syscall(SYS_close_range, 5u, ~0u, 0u) != 0) die("start");
  if (const char* step = become_user(steps, user)) die(step);
  // Done with the user's own rights, so a home this user cannot enter falls back to the root
  // folder.
  if (::chdir(home) != 0 && ::chdir("/") != 0) die("start");
  ::execve(program, argv, envp);
  die("exec");
  ::_exit(127);
}

}  // namespace

std::optional<StartedHelper> HelperLauncher::start_helper() {
  // The previous helper ends first, even if this start then gives up.
  stop_helper();
  auto session = options_.sessions ? options_.sessions->active() : std::nullopt;
  if (!session) {
    fail("no_console_session");
    return std::nullopt;
  }
  // A desktop the helper can show its windows on and take the picture of: X11, or Wayland
  // (whose compositor the helper's engine must know; it ends at once on any other).
  if (session->type != "x11" && session->type != "wayland") {
    fail("no_graphical_session");
    return std::nullopt;
  }
  const auto name = os::make_link_name();
  if (!name) {
    fail("no_randomness");
    return std::nullopt;
  }
  const auto user = look_up_user(session->uid);
  if (!user || user->uid == 0) {  // the helper never runs as root
    fail("start");
    return std::nullopt;
  }
  // The session's environment, from its leader when that is the person's own process in the
  // session; never the service's own.
  std::vector<std::string> env;
  if (const auto from_leader = leader_environ(*session, options_.proc, options_.session_of, *user)) {
#if VQ_DEVELOPMENT_BUILD
    const std::span<const std::string_view> also = kDevelopmentSessionEnvironment;
#else
    const std::span<const std::string_view> also;
#endif
    env = session_environment(*from_leader, also);
  }
  env = helper_environment(std::move(env), *session, user->uid, user->home);

  int link[2];
  // Close-on-exec from the moment of creation, so a program another thread starts meanwhile does
  // not inherit either end.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0) {
    fail("pipe");
    return std::nullopt;
  }
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) {
    ::close(link[0]);
    ::close(link[1]);
    fail("pipe");
    return std::nullopt;
  }
  // Built before the fork, because allocating in the child of a threaded process could wait on a
  // lock whose holder does not exist there. argv and envp point into program, name and env, which
  // must not change until then.
  const std::string program = options_.program.string();
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(name->c_str()), nullptr};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  auto steps = options_.credentials();

  const pid_t pid = ::fork();
  if (pid == 0) run_child(link[1], status[1], program.c_str(), argv.data(), envp.data(), *steps, *user, user->home.c_str());
  ::close(link[1]);
  ::close(status[1]);
  // The parent's write end of the status pipe is closed by now; while it was open, the read
  // further down could not see end of file.
  if (pid < 0) {
    ::close(link[0]);
    ::close(status[0]);
    fail("start");
    return std::nullopt;
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // The child reports a failed step on the status pipe; its closing on exec means it runs.
  std::string failed_step;
  pollfd p[2] = {{status[0], POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  int ready = -1;
  const auto limit = std::chrono::steady_clock::now() + kHelperStartLimit;
  do {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    ready = ::poll(p, 2, static_cast<int>(std::max<std::int64_t>(0, left.count())));
  } while (ready < 0 && errno == EINTR);
  // Given up on a timeout, a poll error, or the launcher going while the pipe is silent. When both
  // descriptors are ready, the pipe's answer counts.
  if (ready <= 0 || (p[0].revents == 0 && p[1].revents != 0)) {
    failed_step = "no_connection";
  } else {
    char text[32];
    const ssize_t n = ::read(status[0], text, sizeof text);
    if (n > 0) failed_step = "start";
  }
  ::close(status[0]);
  // No watcher exists for this child yet, so it is killed and reaped here. A missing pidfd is a
  // failure too, since stopping and watching both depend on it.
  if (!failed_step.empty() || pidfd < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (pidfd >= 0) ::close(pidfd);
    ::close(link[0]);
    fail(failed_step.empty() ? "start" : failed_step);
    return std::nullopt;
  }
  if (options_.log) options_.log->log_decision_event(event::HelperStarted{static_cast<std::uint32_t>(pid)});
  // Duplicated before watch() takes over pidfd, because from then on a stop or the watcher may
  // close it at any time.
  const int handed = options_.hand_pidfd ? ::fcntl(pidfd, F_DUPFD_CLOEXEC, 3) : -1;
  watch(pid, pidfd);
  return StartedHelper{link[0], pid, *session, handed};
}

void HelperLauncher::watch(pid_t pid, int pidfd) {
  // The watcher polls a copy of its own, as stop_helper closes the one in current_ while the
  // watcher may still be waiting.
  const int watch_fd = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 3);
  {
    std::lock_guard lock(mutex_);
    // Set before the watcher starts and under the lock it needs later, so even a helper that ends
    // at once is found in current_ and cleared.
    current_ = Current{pid, pidfd};
    reap();
    threads_.emplace_back([this, pid, watch_fd] {
      core::name_this_thread(core::thread_name::kHelperExit);
      pollfd w[2] = {{watch_fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      while (::poll(w, 2, -1) < 0 && errno == EINTR) {
      }
      if (w[0].revents == 0) {  // the launcher goes first
        ::close(watch_fd);
        return;
      }
      siginfo_t info{};
      std::optional<int> code;
      // This also reaps the process. Only a normal exit has a code: exit(3) gives 3, while a
      // helper ended by SIGKILL gives none.
      if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(watch_fd), &info, WEXITED) == 0 &&
          info.si_code == CLD_EXITED) {
        code = info.si_status;
      }
      ::close(watch_fd);
      if (options_.log) {
        std::optional<std::uint32_t> logged;
        if (code) logged = static_cast<std::uint32_t>(*code);
        options_.log->log_decision_event(event::HelperExited{static_cast<std::uint32_t>(pid), logged});
      }
      std::function<void(pid_t, std::optional<int>)> exited;
      {
        std::lock_guard guard(mutex_);
        // If a stop took current_ out, or a newer helper replaced it, the pidfd there is not this
        // watcher's to close.
        if (current_ && current_->pid == pid) {
          ::close(current_->pidfd);
          current_.reset();
        }
        exited = exited_;
      }
      // Called with the lock released, since current_pid or start_helper_async called from it
      // would lock mutex_ again.
      if (exited) exited(pid, code);
    });
  }
}

}  // namespace vq::service
