// Whether a person is taken to be present at the console when a technician asks to connect:
// somebody is signed in at the active console session and it is not locked. Doubt counts as
// present, so a policy that asks only when somebody is there asks rather than connects silently.
#pragma once

#include <optional>
#include <string>

#include "console_session.hpp"

namespace vq::service {

// What logind tells of the active console session; none where it could not be read.
struct ConsolePresenceFacts {
  bool session = false;               // a console session is active
  std::optional<std::string> user;    // its user's name
  std::optional<std::string> kind;    // its class: user, greeter, lock-screen, ...
  std::optional<bool> locked;         // logind's LockedHint
};

// The rule: no console session, or facts that cannot be read, count as present; a locked session
// (the hint, or a lock-screen session in front) or one without a signed-in person (a greeter, no
// user name) does not.
bool console_user_present(const ConsolePresenceFacts& facts);

// logind's LockedHint of a session over the system bus ($DBUS_SYSTEM_BUS_ADDRESS when set),
// waiting at most `timeout_ms`; none when it cannot be read.
std::optional<bool> read_locked_hint(const std::string& session_id, int timeout_ms = 1000);

// The facts of the active session on seat0 through sd-login and the bus.
ConsolePresenceFacts logind_presence_facts(ConsoleSessions& consoles);

}  // namespace vq::service
