// Whether the person's session is locked: no picture is delivered while it is, or while
// that cannot be told.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vq::media {

enum class LockState : uint8_t { Unlocked, Locked, Unknown };

class SessionLock {
 public:
  virtual ~SessionLock() = default;
  virtual LockState lock_state() = 0;
};

// Locked unless the state is known to be unlocked.
inline bool is_session_locked(SessionLock& lock) { return lock.lock_state() != LockState::Unlocked; }

// The X screen saver's state on the display (empty name: $DISPLAY), where active (or cycling)
// counts as locked and a display or screen-saver extension that does not answer as unknown;
// and logind's lock hint of this process's session (logind_lock.hpp). Either one locked is
// locked; a hint that cannot be read leaves the decision to the screen saver.
std::unique_ptr<SessionLock> x11_session_lock(const std::string& display_name);
// The same with the logind session named (none: the screen saver alone).
std::unique_ptr<SessionLock> x11_session_lock(const std::string& display_name,
                                              std::optional<std::string> logind_session);

}  // namespace vq::media
