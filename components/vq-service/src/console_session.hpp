// The console session: the session logind has active on seat0, whose user the session helper
// runs as. Read through sd-login; a stand-in in tests.
#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

namespace vq::service {

struct ConsoleSession {
  std::string id;
  uid_t uid = 0;
  std::string type;  // x11, wayland, tty, mir, unspecified
  pid_t leader = 0;
  std::string display;  // the X display when logind knows it
  std::string session_class = {};  // user, greeter, lock-screen, background; empty: unreadable
  bool operator==(const ConsoleSession&) const = default;
};

class ConsoleSessions {
 public:
  virtual ~ConsoleSessions() = default;
  virtual std::optional<ConsoleSession> active() = 0;
};

// sd_seat_get_active on "seat0", then the session's type, class, leader and display.
class LogindConsoleSessions final : public ConsoleSessions {
 public:
  std::optional<ConsoleSession> active() override;
};

// The logind session the process `pid` belongs to (sd_pid_get_session), if any.
std::optional<std::string> logind_session_of(pid_t pid);

}  // namespace vq::service
