// The lock of the helper's own session as the presence rule reads it: on X the screen saver of
// the person's display, and logind's lock hint of the session where the system bus answers.
#include <mutex>

#include "vq-capture/logind_lock.hpp"
#include "vq-capture/session_lock.hpp"
#include "vq-helper/console_presence.hpp"

namespace vq::helper {

namespace {

class SessionLockSource final : public ConsoleLockSource {
 public:
  explicit SessionLockSource(std::unique_ptr<media::SessionLock> lock) : lock_(std::move(lock)) {}
  ConsoleLock lock_state(const std::string& session_id) override {
    if (!session_id.empty()) return ConsoleLock::unknown;
    std::lock_guard guard(mutex_);
    switch (lock_->lock_state()) {
      case media::LockState::Unlocked: return ConsoleLock::unlocked;
      case media::LockState::Locked: return ConsoleLock::locked;
      case media::LockState::Unknown: break;
    }
    return ConsoleLock::unknown;
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<media::SessionLock> lock_;
};

}  // namespace

std::shared_ptr<ConsoleLockSource> console_lock_of(std::unique_ptr<media::SessionLock> lock) {
  return std::make_shared<SessionLockSource>(std::move(lock));
}

std::shared_ptr<ConsoleLockSource> x11_screen_saver_lock(std::string display_name) {
  return x11_console_lock(std::move(display_name), std::nullopt);
}

std::shared_ptr<ConsoleLockSource> x11_console_lock(std::string display_name,
                                                    std::optional<std::string> logind_session) {
  return console_lock_of(media::x11_session_lock(display_name, std::move(logind_session)));
}

std::optional<std::string> helper_logind_session() { return media::own_logind_session(); }

}  // namespace vq::helper
