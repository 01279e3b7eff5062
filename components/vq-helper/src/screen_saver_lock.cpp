// The X screen saver of the person's display as the lock of the helper's own session.
#include <mutex>

#include "vq-capture/session_lock.hpp"
#include "vq-helper/console_presence.hpp"

namespace vq::helper {

namespace {

class ScreenSaverLock final : public ConsoleLockSource {
 public:
  explicit ScreenSaverLock(std::string display_name) : lock_(media::x11_session_lock(display_name)) {}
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

std::shared_ptr<ConsoleLockSource> x11_screen_saver_lock(std::string display_name) {
  return std::make_shared<ScreenSaverLock>(std::move(display_name));
}

}  // namespace vq::helper
