/*
 * Collects what logind reports about the active console session and judges from it whether
 * somebody is at the console. logind_presence_facts gathers the facts and leaves an entry unset
 * where its lookup fails. console_user_present reads only that struct and does no I/O.
 * read_locked_hint opens and closes a bus connection of its own on each call, so no connection is
 * shared between calls.
 */
#include "console_presence.hpp"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <pwd.h>

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

namespace vq::service {

namespace {
// Frees `text` whether or not it is used, so the caller must not touch the pointer afterwards.
std::optional<std::string> take(int result, char* text) {
  std::optional<std::string> out;
  if (result >= 0 && text) out = std::string(text);
  std::free(text);
  return out;
}
}  // namespace

// Unset facts fall through to true: an active session with no hint, class or name counts as
// present. A name that was read but is empty is different from an unset one and gives false.
bool console_user_present(const ConsolePresenceFacts& facts) {
  if (!facts.session) return true;
  if (facts.locked.value_or(false)) return false;
  if (facts.kind && (*facts.kind == "greeter" || *facts.kind == "lock-screen")) return false;
  if (facts.user && facts.user->empty()) return false;
  return true;
}

std::optional<bool> read_locked_hint(const std::string& session_id, int timeout_ms) {
  if (session_id.empty()) return std::nullopt;
  char* path = nullptr;
  // Bus object paths allow few characters, so the id is escaped: session "2" becomes
  // ".../session/_32". The encoded path is allocated here and freed at the end.
  if (sd_bus_path_encode("/org/freedesktop/login1/session", session_id.c_str(), &path) < 0) return std::nullopt;
  std::optional<bool> out;
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) >= 0 &&
      sd_bus_set_method_call_timeout(bus, static_cast<std::uint64_t>(timeout_ms) * 1000) >= 0) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The bus type 'b' is stored through an int pointer; a C++ bool here would be too small for
    // what the call writes.
    int value = 0;
    if (sd_bus_get_property_trivial(bus, "org.freedesktop.login1", path, "org.freedesktop.login1.Session",
                                    "LockedHint", &error, 'b', &value) >= 0)
      out = value != 0;
    sd_bus_error_free(&error);
  }
  // `bus` is still null when opening failed, which this call accepts, so both outcomes share the
  // one clean-up.
  sd_bus_flush_close_unref(bus);
  std::free(path);
  return out;
}

ConsolePresenceFacts logind_presence_facts(ConsoleSessions& consoles) {
  ConsolePresenceFacts facts;
  const auto active = consoles.active();
  if (!active) return facts;
  facts.session = true;
  // This libsystemd has no call for the user's name: the session's uid, looked up.
  uid_t uid = 0;
  if (sd_session_get_uid(active->id.c_str(), &uid) >= 0) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // getpwuid_r returns 0 with `found` null for a uid without an entry, so both are checked. The
    // name points into `buffer` and must be copied before that goes out of scope.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
      facts.user = std::string(found->pw_name);
  }
  char* text = nullptr;
  facts.kind = take(sd_session_get_class(active->id.c_str(), &text), text);
  facts.locked = read_locked_hint(active->id);
  return facts;
}

}  // namespace vq::service
