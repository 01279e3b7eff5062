// Starting the session helper as the console user: a fresh socketpair whose helper end becomes
// descriptor 3, the user's groups and ids, no new privileges, no capabilities, no other
// descriptors, the default signal mask and dispositions, and the session's own environment (never
// the service's). Each started helper is watched through a pidfd on "vq-helper-exit"; starting
// another ends the previous one. A helper is ended by asking it first: it gets a short, bounded
// time to end itself before it is killed.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "console_session.hpp"
#include "decision_log.hpp"
#include "vq-core/ending_thread.hpp"

namespace vq::service {

// The names kept from the session leader's environment. In a Wayland session DISPLAY and
// XAUTHORITY are those of the compositor's X server (XWayland), where the helper's windows go.
inline constexpr std::string_view kSessionEnvironment[] = {
    "DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "HOME", "LANG", "WAYLAND_DISPLAY",
    "XDG_CURRENT_DESKTOP"};
inline constexpr std::chrono::seconds kHelperStartLimit{20};
// How long a helper asked to stop may take to end itself (its windows closed, the keys and
// buttons the technician held released, its key mappings undone) before it is killed.
inline constexpr std::chrono::milliseconds kHelperStopGrace{3000};

// What a development build also passes on from the session: the helper's test control.
inline constexpr std::string_view kDevelopmentSessionEnvironment[] = {"VQ_HELPER_CONTROL", "VQ_HELPER_CONTROL_LOG"};

// NUL-separated NAME=value entries (/proc/PID/environ): only the session's names, in table order,
// then those of `also` in its order.
std::vector<std::string> session_environment(std::string_view environ_bytes, std::span<const std::string_view> also = {});

// The helper's whole environment: `from_leader` (session_environment's answer) completed with
// what the session itself tells: XDG_SESSION_TYPE always logind's type; DISPLAY from logind
// when the leader has none; HOME from the user's entry; the user's standard places under
// /run/user/UID for a runtime folder and bus the leader does not name, and in a Wayland session
// for the compositor's socket; and a fixed PATH.
std::vector<std::string> helper_environment(std::vector<std::string> from_leader, const ConsoleSession& session,
                                            uid_t uid, const std::string& home);

// The logind session a process belongs to: sd-login's answer, or a test's stand-in.
using SessionOfProcess = std::function<std::optional<std::string>(pid_t)>;

struct HelperUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // the user's groups, looked up before the fork
  std::string home;
};

// The session leader's environment (NUL-separated, as PROC/PID/environ holds it), taken only
// from a process of the session's own user in that session: its real, effective, saved and
// file-system uids (PROC/PID/status) all the session's, and logind counting it in the session.
// The leader is held through a pidfd while it is read, and what was read counts only while that
// process still runs: a leader that ended meanwhile (its pid free for any other process) gives
// none. The environment is opened with `reader`'s file-system ids and groups (the session's
// user: the kernel lets the user's own process be read by them, so the service needs no power
// over other processes' memory); a leader whose ids are not all the user's (a set-group-id
// program) is then unreadable. None for anything unreadable; the helper then takes the user's
// standard places.
std::optional<std::string> leader_environ(const ConsoleSession& session, const std::filesystem::path& proc,
                                          const SessionOfProcess& session_of, const HelperUser& reader);

// The steps that turn the forked child into the user. Only async-signal-safe calls: the child of
// a threaded service may do nothing else. Each returns 0 or an errno value.
class CredentialSteps {
 public:
  virtual ~CredentialSteps() = default;
  virtual int set_groups(const std::vector<gid_t>& groups) = 0;
  virtual int set_gid(gid_t gid) = 0;
  virtual int drop_bounding_capabilities() = 0;
  virtual int clear_ambient_capabilities() = 0;
  virtual int set_uid(uid_t uid) = 0;
  virtual int no_new_privileges() = 0;
  // Root again must be impossible: 0 when the ids stayed the user's.
  virtual int check_cannot_regain(uid_t uid, gid_t gid) = 0;
};
class LinuxCredentialSteps final : public CredentialSteps {
 public:
  int set_groups(const std::vector<gid_t>& groups) override;
  int set_gid(gid_t gid) override;
  int drop_bounding_capabilities() override;
  int clear_ambient_capabilities() override;
  int set_uid(uid_t uid) override;
  int no_new_privileges() override;
  int check_cannot_regain(uid_t uid, gid_t gid) override;
};

// In order: groups, gid, capability bounding set, ambient set, uid, no new privileges, the
// check. The first failing step's name ("groups", "gid", "bounding", "ambient", "uid",
// "no_new_privs", "regain") or none.
const char* become_user(CredentialSteps& steps, const HelperUser& user);

std::optional<HelperUser> look_up_user(uid_t uid);

struct HelperLaunchOptions {
  std::filesystem::path program;  // vq-helper
  std::filesystem::path proc = "/proc";
  std::shared_ptr<ConsoleSessions> sessions;
  std::shared_ptr<DecisionSink> log;
  std::function<std::unique_ptr<CredentialSteps>()> credentials = [] {
    return std::make_unique<LinuxCredentialSteps>();
  };
  std::chrono::milliseconds stop_grace{kHelperStopGrace};
  SessionOfProcess session_of = logind_session_of;
  // Each started helper comes with a pidfd of its own (StartedHelper::pidfd), for a caller that
  // hands the helper on and must learn its end elsewhere.
  bool hand_pidfd = false;
};

struct StartedHelper {
  int link_fd = -1;  // the service's end; the caller owns it
  pid_t pid = 0;
  ConsoleSession session;
  int pidfd = -1;  // with HelperLaunchOptions::hand_pidfd only; the caller owns it
};

class HelperLauncher {
 public:
  explicit HelperLauncher(HelperLaunchOptions options);
  ~HelperLauncher();  // ends the current helper and joins the watchers

  // Ends the previous helper, then starts one in the console session. Blocks until the helper
  // program runs (at most 20 s): call it from a thread of its own, never the session loop's.
  std::optional<StartedHelper> start_helper();
  // The same on a thread of its own; `done` gets the result there.
  void start_helper_async(std::function<void(std::optional<StartedHelper>)> done);
  // Ends the current helper, if any: asked to stop (SIGTERM through its pidfd), killed only
  // when it has not ended within the stop grace. Blocks for that long at most.
  void stop_helper();
  // Ends the helper `pid` only while it is the current one (never one started later).
  void stop_helper_if(pid_t pid);
  std::optional<pid_t> current_pid() const;
  // Called on "vq-helper-exit" when a helper ends.
  void on_exit(std::function<void(pid_t, std::optional<int>)> exited);

 private:
  struct Current {
    pid_t pid = 0;
    int pidfd = -1;
  };
  void fail(std::string_view step);
  void watch(pid_t pid, int pidfd);
  // Lock held: finished starts and watchers are joined.
  void reap();

  HelperLaunchOptions options_;
  int stop_fd_ = -1;  // an eventfd: the launcher goes, nothing waits any more
  mutable std::mutex mutex_;
  std::optional<Current> current_;
  std::vector<core::EndingThread> threads_;
  std::function<void(pid_t, std::optional<int>)> exited_;
};

}  // namespace vq::service
