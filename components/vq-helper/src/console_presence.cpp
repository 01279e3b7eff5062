/*
 * Decides whether someone counts as being at the console by asking in turn for the active session,
 * its user and its lock; doubt counts as present, while a locked session or an empty user name
 * does not.
 */
#include "vq-helper/console_presence.hpp"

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

}  // namespace vq::helper
