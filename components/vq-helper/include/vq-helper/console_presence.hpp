// Whether a person is taken to be at the console: someone is signed in at the active console
// session and that session is not locked. Doubt counts as present (no console session, or
// session information that cannot be read), so that a consent rule asks rather than connects
// without asking. The lock state comes from a source of its own: the screen saver of the
// person's display and logind's LockedHint of the session where the system bus answers. Only
// the adapters at the end need more than the standard library (screen_saver_lock.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vq::media {
class SessionLock;
}

namespace vq::helper {

enum class ConsoleLock : std::uint8_t { unlocked, locked, unknown };

class ConsoleLockSource {
 public:
  virtual ~ConsoleLockSource() = default;
  // The lock state of the session `session_id` (empty: the caller's own session); unknown when
  // it cannot be told.
  virtual ConsoleLock lock_state(const std::string& session_id) = 0;
};

// What is known of the active console session.
struct ConsoleSessionInfo {
  std::string user_name;  // empty: nobody is signed in
  ConsoleLock lock = ConsoleLock::unknown;
};

// The rule itself. `session`: the active console session's id, none when there is none;
// `info`: that session's information, none when it cannot be read.
bool console_user_present(const std::optional<std::string>& session,
                          const std::optional<ConsoleSessionInfo>& info);

// The rule over its sources: the active session, its user's name (none when it cannot be read)
// and the lock source.
class ConsolePresence {
 public:
  using ActiveSession = std::function<std::optional<std::string>()>;
  using UserName = std::function<std::optional<std::string>(const std::string& session)>;
  ConsolePresence(ActiveSession active, UserName user, std::shared_ptr<ConsoleLockSource> locks)
      : active_(std::move(active)), user_(std::move(user)), locks_(std::move(locks)) {}
  bool console_user_present();

 private:
  ActiveSession active_;
  UserName user_;
  std::shared_ptr<ConsoleLockSource> locks_;
};

// A session lock of the capture's (locked, unlocked or unknown) as the lock of the caller's own
// session; any other session id is unknown.
std::shared_ptr<ConsoleLockSource> console_lock_of(std::unique_ptr<media::SessionLock> lock);
// The X screen saver of `display_name` (empty: $DISPLAY) as the lock of the caller's own
// session: active counts as locked; a display that does not answer as unknown. Any other
// session id is unknown.
std::shared_ptr<ConsoleLockSource> x11_screen_saver_lock(std::string display_name);
// The same beside logind's lock hint of `logind_session` (none: the screen saver alone): locked
// when either says locked, else what the screen saver says (so both unknown is unknown, and a
// hint that cannot be read leaves the decision to the screen saver).
std::shared_ptr<ConsoleLockSource> x11_console_lock(std::string display_name,
                                                    std::optional<std::string> logind_session);
// The logind session the helper runs for: $XDG_SESSION_ID where its environment has one, else
// seat0's active session when it is the helper's user's (the service starts the helper for that
// one); none otherwise.
std::optional<std::string> helper_logind_session();

}  // namespace vq::helper
