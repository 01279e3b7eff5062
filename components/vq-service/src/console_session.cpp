/*
 * Asks sd-login which session is active on seat0 and collects its details into one value. The id
 * and uid come from a single call; type, class, display and leader are then read one by one for
 * that id. Each of those may fail alone, for instance when the session ends meanwhile, and leaves
 * its field empty or 0 while the session is still returned.
 */
#include "console_session.hpp"

#include <cctype>
#include <cstdlib>
#include <fstream>

#include <systemd/sd-login.h>

namespace vq::service {

namespace {
// Takes ownership of a string that sd-login allocated: copies it, frees it, and turns null into an
// empty string.
std::string take(char* text) {
  std::string s = text ? text : "";
  std::free(text);
  return s;
}
// This libsystemd has no call for the leader: it is the LEADER entry of the session's file under
// /run/systemd/sessions, which sd-login itself reads.
pid_t session_leader(const std::string& id) {
  // The id becomes part of a file path, so any character other than a letter, digit, "_" or "-"
  // gives 0; "/" and "." therefore cannot lead out of the folder.
  for (char c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return 0;
  }
  std::ifstream in("/run/systemd/sessions/" + id);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("LEADER=", 0) != 0) continue;
    try {
      // "LEADER=" is 7 characters, so "LEADER=1234" yields 1234. std::stol throws on text without
      // a number or out of range, which ends as 0, the value for an unknown leader.
      const long pid = std::stol(line.substr(7));
      return pid > 0 ? static_cast<pid_t>(pid) : 0;
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

}  // namespace

std::optional<ConsoleSession> LogindConsoleSessions::active() {
  char* session = nullptr;
  uid_t uid = 0;
  if (sd_seat_get_active("seat0", &session, &uid) < 0 || session == nullptr) {
    std::free(session);
    return std::nullopt;
  }
  ConsoleSession s;
  s.id = take(session);
  s.uid = uid;
  char* text = nullptr;
  if (sd_session_get_type(s.id.c_str(), &text) >= 0) s.type = take(text);
  // take() has freed the old string; the reset keeps a stale pointer out of the next call.
  text = nullptr;
  if (sd_session_get_class(s.id.c_str(), &text) >= 0) s.session_class = take(text);
  text = nullptr;
  if (sd_session_get_display(s.id.c_str(), &text) >= 0) s.display = take(text);
  s.leader = session_leader(s.id);
  return s;
}

std::optional<std::string> logind_session_of(pid_t pid) {
  char* session = nullptr;
  // sd_pid_get_session reads pid 0 as the calling process, so 0 is turned away first rather than
  // answered with this program's own session.
  if (pid <= 0 || sd_pid_get_session(pid, &session) < 0 || session == nullptr) {
    std::free(session);
    return std::nullopt;
  }
  return take(session);
}

}  // namespace vq::service
