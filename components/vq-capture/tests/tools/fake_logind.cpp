// A stand-in for logind on a test bus: owns org.freedesktop.login1 and serves one session object
// with the LockedHint property, announcing each change with PropertiesChanged.
//   vq-fake-logind <bus address> <session id> <0|1>
// Writes "ready" once the name is owned. Each line on standard input is a new hint ("0" or
// "1"), answered with "ok" once the change is sent. It leaves the bus at the end of input.
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int locked_hint = 0;

int get_hint(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "b", locked_hint);
}

const sd_bus_vtable kSession[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("LockedHint", "b", get_hint, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END};

bool flush(sd_bus* bus) { return sd_bus_flush(bus) >= 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: vq-fake-logind <bus address> <session id> <0|1>\n");
    return 2;
  }
  locked_hint = std::string(argv[3]) == "1";
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  char* path = nullptr;
  bool ok = sd_bus_path_encode("/org/freedesktop/login1/session", argv[2], &path) >= 0 && sd_bus_new(&bus) >= 0 &&
            sd_bus_set_address(bus, argv[1]) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
            sd_bus_add_object_vtable(bus, &slot, path, "org.freedesktop.login1.Session", kSession, nullptr) >= 0 &&
            sd_bus_request_name(bus, "org.freedesktop.login1", 0) >= 0;
  if (!ok) {
    std::fprintf(stderr, "vq-fake-logind: cannot serve on %s\n", argv[1]);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::string line;
  for (;;) {
    int r;
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0) break;
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}};
    if (poll(fds, 2, 1000) < 0) break;
    if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
    char buffer[64];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = line.find('\n')) != std::string::npos; line.erase(0, end + 1)) {
      locked_hint = line.compare(0, end, "1") == 0;
      if (sd_bus_emit_properties_changed(bus, path, "org.freedesktop.login1.Session", "LockedHint", nullptr) < 0 ||
          !flush(bus))
        return 1;
      std::printf("ok\n");
      std::fflush(stdout);
    }
  }
  sd_bus_slot_unref(slot);
  sd_bus_flush_close_unref(bus);
  std::free(path);
  return 0;
}
