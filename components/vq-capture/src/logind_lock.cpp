#include "vq-capture/logind_lock.hpp"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace vq::media {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kHint = "LockedHint";
constexpr std::chrono::seconds kRetry{2};

class EitherLocked final : public SessionLock {
 public:
  EitherLocked(std::unique_ptr<SessionLock> screen, std::unique_ptr<SessionLock> hint)
      : screen_(std::move(screen)), hint_(std::move(hint)) {}
  LockState lock_state() override {
    // Both are asked every time, so that the hint keeps taking in what its bus delivers.
    const LockState hint = hint_->lock_state();
    const LockState screen = screen_->lock_state();
    return hint == LockState::Locked ? LockState::Locked : screen;
  }

 private:
  std::unique_ptr<SessionLock> screen_;
  std::unique_ptr<SessionLock> hint_;
};

}  // namespace

std::optional<std::string> own_logind_session() {
  char* session = nullptr;
  if (sd_pid_get_session(0, &session) >= 0 && session) {
    std::string id(session);
    std::free(session);
    if (!id.empty()) return id;
  }
  const char* from_environment = std::getenv("XDG_SESSION_ID");
  if (from_environment && *from_environment) return std::string(from_environment);
  // A process started for the session from outside it (the unattended service's helper): the
  // session in front on seat0, when it is this user's.
  char* active = nullptr;
  uid_t uid = 0;
  std::optional<std::string> out;
  if (sd_seat_get_active("seat0", &active, &uid) >= 0 && active && *active && uid == ::getuid())
    out = std::string(active);
  std::free(active);
  return out;
}

// One connection to the system bus and what it waits for. Its callbacks only write `state` and
// ask for a read; they never call back into the owner.
struct LogindLockHint::Bus {
  sd_bus* bus = nullptr;
  sd_bus_slot* changes = nullptr;
  sd_bus_slot* owner = nullptr;
  sd_bus_slot* read = nullptr;
  std::string path;
  LockState state = LockState::Unknown;

  ~Bus() {
    sd_bus_slot_unref(read);
    sd_bus_slot_unref(owner);
    sd_bus_slot_unref(changes);
    sd_bus_flush_close_unref(bus);
  }

  // Asks for the hint (a read already on its way is dropped).
  void ask() {
    read = sd_bus_slot_unref(read);
    if (sd_bus_call_method_async(bus, &read, kLogind, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                 &Bus::on_read, this, "ss", kSessionInterface, kHint) < 0)
      state = LockState::Unknown;
  }

  static LockState from_variant(sd_bus_message* m) {
    int locked = 0;
    if (sd_bus_message_read(m, "v", "b", &locked) < 0) return LockState::Unknown;
    return locked ? LockState::Locked : LockState::Unlocked;
  }

  static int on_read(sd_bus_message* m, void* self_ptr, sd_bus_error*) {
    auto* self = static_cast<Bus*>(self_ptr);
    self->read = sd_bus_slot_unref(self->read);
    // An error (no logind, no such session, no such property) leaves the hint unknown.
    self->state = sd_bus_message_is_method_error(m, nullptr) ? LockState::Unknown : from_variant(m);
    return 0;
  }

  // PropertiesChanged(interface, changed {sv}, invalidated as) of the session.
  static int on_changed(sd_bus_message* m, void* self_ptr, sd_bus_error*) {
    auto* self = static_cast<Bus*>(self_ptr);
    const char* interface = nullptr;
    if (sd_bus_message_read(m, "s", &interface) < 0 || std::strcmp(interface, kSessionInterface) != 0) return 0;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* name = nullptr;
      if (sd_bus_message_read(m, "s", &name) < 0) return 0;
      // Signals and answers come from logind in the order it sent them, so the last one taken
      // in is the newest state.
      if (std::strcmp(name, kHint) == 0) self->state = from_variant(m);
      else if (sd_bus_message_skip(m, "v") < 0) return 0;
      if (sd_bus_message_exit_container(m) < 0) return 0;
    }
    if (sd_bus_message_exit_container(m) < 0) return 0;
    // A property announced as changed without its value is read again.
    if (sd_bus_message_enter_container(m, 'a', "s") < 0) return 0;
    const char* name = nullptr;
    while (sd_bus_message_read(m, "s", &name) > 0) {
      if (std::strcmp(name, kHint) == 0) self->ask();
    }
    return 0;
  }

  // NameOwnerChanged of logind's name: gone, the hint is unknown; back, it is read again.
  static int on_owner(sd_bus_message* m, void* self_ptr, sd_bus_error*) {
    auto* self = static_cast<Bus*>(self_ptr);
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0 || std::strcmp(name, kLogind) != 0) return 0;
    if (after && *after) {
      self->ask();
    } else {
      self->read = sd_bus_slot_unref(self->read);
      self->state = LockState::Unknown;
    }
    return 0;
  }
};

LogindLockHint::LogindLockHint(std::optional<std::string> session) : session_(std::move(session)) {
  if (session_ && session_->empty()) session_.reset();
}

LogindLockHint::~LogindLockHint() = default;

void LogindLockHint::drop() {
  bus_.reset();
  next_try_ = std::chrono::steady_clock::now() + kRetry;
}

// Connecting to a local socket does not wait for the bus; the greeting, the subscriptions and the
// first read are all answered later, to lock_state(). The subscriptions go first, so that a change
// between the read and its answer is not missed.
void LogindLockHint::connect() {
  auto bus = std::make_unique<Bus>();
  char* path = nullptr;
  bool ok = sd_bus_path_encode("/org/freedesktop/login1/session", session_->c_str(), &path) >= 0;
  if (ok) {
    bus->path = path;
    std::free(path);
  }
  ok = ok && sd_bus_open_system(&bus->bus) >= 0;
  ok = ok && sd_bus_match_signal_async(bus->bus, &bus->changes, kLogind, bus->path.c_str(),
                                       "org.freedesktop.DBus.Properties", "PropertiesChanged", &Bus::on_changed,
                                       nullptr, bus.get()) >= 0;
  ok = ok && sd_bus_add_match_async(bus->bus, &bus->owner,
                                    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                    "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                                    "arg0='org.freedesktop.login1'",
                                    &Bus::on_owner, nullptr, bus.get()) >= 0;
  if (!ok) {
    drop();
    return;
  }
  bus->ask();
  bus_ = std::move(bus);
}

LockState LogindLockHint::lock_state() {
  if (!session_) return LockState::Unknown;
  // A session's class never changes: read once it can be.
  if (!session_class_) {
    char* text = nullptr;
    if (sd_session_get_class(session_->c_str(), &text) >= 0 && text) session_class_ = std::string(text);
    std::free(text);
  }
  // A greeter or a lock screen: what is in front is not a person's unlocked desktop.
  if (session_class_ && *session_class_ != "user") return LockState::Locked;
  if (!bus_) {
    if (std::chrono::steady_clock::now() < next_try_) return LockState::Unknown;
    connect();
    if (!bus_) return LockState::Unknown;
  }
  int r;
  do {
    r = sd_bus_process(bus_->bus, nullptr);
  } while (r > 0);
  if (r < 0 || sd_bus_is_open(bus_->bus) <= 0) {
    drop();
    return LockState::Unknown;
  }
  return bus_->state;
}

int LogindLockHint::fd() const { return bus_ ? sd_bus_get_fd(bus_->bus) : -1; }

short LogindLockHint::events() const {
  if (!bus_) return 0;
  const int e = sd_bus_get_events(bus_->bus);
  return e < 0 ? 0 : static_cast<short>(e);
}

std::unique_ptr<SessionLock> locked_if_either(std::unique_ptr<SessionLock> screen, std::unique_ptr<SessionLock> hint) {
  return std::make_unique<EitherLocked>(std::move(screen), std::move(hint));
}

}  // namespace vq::media
