#include "vq-helper/console_presence.hpp"

#include <mutex>

#include "vq-capture/session_lock.hpp"

namespace vq::helper {

bool console_user_present(const std::optional<std::string>& session, const std::optional<ConsoleSessionInfo>& info) {
  if (!session || !info) return true;
  // A state the system cannot tell is not a lock.
  return info->lock != ConsoleLock::locked && !info->user_name.empty();
}

bool ConsolePresence::console_user_present() {
  const auto session = active_ ? active_() : std::nullopt;
  std::optional<ConsoleSessionInfo> info;
  if (session) {
    if (auto user = user_ ? user_(*session) : std::nullopt) {
      info = ConsoleSessionInfo{std::move(*user), locks_ ? locks_->lock_state(*session) : ConsoleLock::unknown};
    }
  }
  return helper::console_user_present(session, info);
}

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
