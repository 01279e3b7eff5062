// The system's name and version from os-release and uname; the console user from sd-login.
#include <pwd.h>
#include <sys/utsname.h>
#include <systemd/sd-login.h>

#include <fstream>
#include <sstream>

#include "vq-agent/reports.hpp"

namespace vq::agent {
namespace {

// The first line that begins with the key and has '=' right after it wins. VERSION therefore does
// not pick up VERSION_ID=, nor NAME the line PRETTY_NAME=. One matching pair of quotes is taken
// off; escapes inside stay as written. A missing key gives an empty string.
std::string os_release_value(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=') continue;
    std::string v = line.substr(key.size() + 1);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
  }
  return {};
}

std::string read_small_file(const char* path) {
  std::ifstream in(path);
  std::string text;
  char buffer[4096];
  // The size is checked before each read, so at most 16 reads of 4096 bytes are kept. The last,
  // short read fails the stream, but gcount still tells what it brought. A file that cannot be
  // opened gives empty text.
  while (in && text.size() < 65536) {
    in.read(buffer, sizeof buffer);
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

// Empty when seat0 has no active session or its uid has no readable account entry.
std::string console_user() {
  char* session = nullptr;
  uid_t uid = 0;
  if (sd_seat_get_active("seat0", &session, &uid) < 0) return {};
  // sd-login hands over an allocated string; only the uid is needed.
  free(session);
  passwd pw{}, *found = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr) return {};
  // pw_name points into the local buffer, so the name is copied out on return.
  return found->pw_name;
}

class SystemDeviceInfo final : public DeviceInfoSource {
 public:
  DeviceInformation read_device_info() override {
    std::string os_release = read_small_file("/etc/os-release");
    if (os_release.empty()) os_release = read_small_file("/usr/lib/os-release");
    utsname u{};
    const std::string kernel = uname(&u) == 0 ? u.release : "";
    return {system_version_text(os_release, kernel), console_user()};
  }
};

}  // namespace

// PRETTY_NAME "Foo 12" with kernel 6.1 gives "Foo 12 (kernel 6.1)". Without any name the result is
// empty, even when the kernel is known.
std::string system_version_text(const std::string& os_release, const std::string& kernel_release) {
  std::string name = os_release_value(os_release, "PRETTY_NAME");
  if (name.empty()) {
    name = os_release_value(os_release, "NAME");
    const auto version = os_release_value(os_release, "VERSION");
    if (!name.empty() && !version.empty()) name += " " + version;
  }
  if (name.empty()) return {};
  if (!kernel_release.empty()) name += " (kernel " + kernel_release + ")";
  return name;
}

std::unique_ptr<DeviceInfoSource> make_system_device_info() { return std::make_unique<SystemDeviceInfo>(); }

}  // namespace vq::agent
