// logind's lock hint of a login session: LockedHint of org.freedesktop.login1.Session, read over
// the system bus and followed through its PropertiesChanged signal. Screen lockers tell logind
// even where they do not raise the X screen saver, so a capture asks both.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "vq-capture/session_lock.hpp"

namespace vq::media {

// This process's logind session: sd_pid_get_session, else $XDG_SESSION_ID, else seat0's active
// session when it is this user's (a process started for the session from outside it); none
// otherwise.
std::optional<std::string> own_logind_session();

// Follows one session's LockedHint. Nothing ever waits on the bus: connecting, the first read and
// every change are taken in by lock_state(), which reads what has arrived and returns.
// The hint is Unknown without a session, without a system bus, until logind has answered, when
// logind does not know the session, and from the moment logind leaves the bus until it is back
// (then the hint is read again). A lost or missing bus is tried again at most every 2 s, on a
// call to lock_state().
// A session whose logind class is not "user" (a greeter, a lock screen) is Locked whatever the
// hint says.
// Not thread-safe: one thread uses an object (each capture or injector makes its own).
class LogindLockHint final : public SessionLock {
 public:
  explicit LogindLockHint(std::optional<std::string> session);
  ~LogindLockHint() override;
  LogindLockHint(const LogindLockHint&) = delete;
  LogindLockHint& operator=(const LogindLockHint&) = delete;

  LockState lock_state() override;

  // For a poll loop: the bus descriptor (-1 while there is no connection) and the poll events
  // to wait for; call lock_state() when it is ready, and at least every 2 s while fd() is -1.
  int fd() const;
  short events() const;

 private:
  struct Bus;
  void connect();
  void drop();

  std::optional<std::string> session_;
  std::optional<std::string> session_class_;
  std::unique_ptr<Bus> bus_;
  std::chrono::steady_clock::time_point next_try_{};
};

// Locked when either source says locked; otherwise what `screen` says, so that a hint that is
// unknown or unlocked leaves the decision to the screen.
std::unique_ptr<SessionLock> locked_if_either(std::unique_ptr<SessionLock> screen,
                                              std::unique_ptr<SessionLock> hint);

}  // namespace vq::media
