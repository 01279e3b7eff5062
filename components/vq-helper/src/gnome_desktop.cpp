/*
 * Asks the GNOME desktop over the D-Bus session bus how long the person has been idle and whether
 * the screen is locked. Both readers go through one small wrapper that makes a blocking call,
 * hands back the raw reply and reconnects after the bus went away. An unanswered idle query
 * becomes an empty value and an unanswered lock query becomes Unknown, except that a missing
 * screen saver service counts as unlocked. The factories at the end hand the readers out, the lock
 * one optionally joined with a logind session's lock hint.
 */
#include "vq-helper/gnome_desktop.hpp"

#include <systemd/sd-bus.h>

#include <chrono>
#include <mutex>

#include "vq-capture/logind_lock.hpp"
#include "vq-capture/session_lock.hpp"

namespace vq::helper {

namespace {

using Clock = std::chrono::steady_clock;
// In microseconds, as sd_bus_call takes it: a hung desktop service holds the caller for about half
// a second at most.
constexpr std::uint64_t kCallTimeoutUs = 500'000;
constexpr auto kRetry = std::chrono::seconds(2);

// One method call without arguments on the session bus, connected on first use and again after
// it went away.
class SessionBus {
 public:
  ~SessionBus() { drop(); }

  // The reply (the caller unrefs it), or none; `unknown_service` tells that nobody owns the name.
  sd_bus_message* call(const char* destination, const char* path, const char* interface, const char* method,
                       bool* unknown_service = nullptr) {
    const auto now = Clock::now();
    if (bus_ && sd_bus_is_open(bus_) <= 0) drop();
    if (!bus_) {
      if (now < next_try_) return nullptr;
      // Set before the attempt, so a failed open has to wait too: after a failure at 10 s, calls
      // before 12 s return null at once.
      next_try_ = now + kRetry;
      if (sd_bus_open_user(&bus_) < 0) {
        bus_ = nullptr;
        return nullptr;
      }
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, destination, path, interface, method);
    if (r >= 0) r = sd_bus_call(bus_, m, kCallTimeoutUs, &error, &reply);
    sd_bus_message_unref(m);
    // Written only on failure, so the caller must initialise the flag.
    if (r < 0 && unknown_service) {
      *unknown_service = sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                         sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
    }
    sd_bus_error_free(&error);
    return r >= 0 ? reply : nullptr;
  }

 private:
  void drop() {
    if (bus_) sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }
  sd_bus* bus_ = nullptr;
  Clock::time_point next_try_{};
};

class MutterIdleInput final : public LocalInputSource {
 public:
  HelperUiSink::Idle idle_info() override {
    std::lock_guard lock(mutex_);
    std::optional<std::uint64_t> idle;
    if (sd_bus_message* reply = bus_.call("org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                                          "org.gnome.Mutter.IdleMonitor", "GetIdletime")) {
      std::uint64_t ms = 0;
      if (sd_bus_message_read(reply, "t", &ms) >= 0) idle = ms;
      sd_bus_message_unref(reply);
    }
    return drops_.update(idle);
  }

 private:
  std::mutex mutex_;
  SessionBus bus_;
  IdleDrops drops_;
};

class GnomeScreenSaver final : public media::SessionLock {
 public:
  media::LockState lock_state() override {
    const auto now = Clock::now();
    // Failed answers are kept for the second too, so frequent polling does not turn into frequent
    // blocking calls.
    if (read_at_ && now - *read_at_ < std::chrono::seconds(1)) return state_;
    bool unknown_service = false;
    state_ = media::LockState::Unknown;
    if (sd_bus_message* reply = bus_.call("org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver",
                                          "GetActive", &unknown_service)) {
      // sd-bus stores a D-Bus boolean as an int; a bool here would be too small for the write.
      int active = 0;
      if (sd_bus_message_read(reply, "b", &active) >= 0)
        state_ = active ? media::LockState::Locked : media::LockState::Unlocked;
      sd_bus_message_unref(reply);
    } else if (unknown_service) {
      // With no owner of the name, no GNOME screen saver runs that could have locked the screen; a
      // timeout or another error stays Unknown.
      state_ = media::LockState::Unlocked;
    }
    read_at_ = now;
    return state_;
  }

 private:
  SessionBus bus_;
  std::optional<Clock::time_point> read_at_;
  media::LockState state_ = media::LockState::Unknown;
};

}  // namespace

std::shared_ptr<LocalInputSource> gnome_local_input() { return std::make_shared<MutterIdleInput>(); }

std::shared_ptr<ConsoleLockSource> gnome_console_lock(std::optional<std::string> logind_session) {
  auto screen = std::make_unique<GnomeScreenSaver>();
  if (!logind_session) return console_lock_of(std::move(screen));
  return console_lock_of(
      media::locked_if_either(std::move(screen), std::make_unique<media::LogindLockHint>(std::move(logind_session))));
}

}  // namespace vq::helper
