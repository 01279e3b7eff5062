/*
 * Keeps the computer from sleeping by taking an inhibitor lock from logind over the system bus.
 * Each successful request yields a file descriptor wrapped in an object, and the lock lasts as
 * long as that object. Failure gives a null pointer and one message on stderr, so the caller can
 * carry on without the lock.
 */
#include "vq-capture/power_request.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vq::media {

namespace {

// logind answers at once; a bus that does not is not waited for long (the media thread opens
// captures).
constexpr std::uint64_t kCallTimeoutUsec = 1'000'000;

class HeldInhibitor final : public PowerRequest {
 public:
  explicit HeldInhibitor(int fd) : fd_(fd) {}
  // logind ends the inhibitor once the last copy of its descriptor is closed.
  ~HeldInhibitor() override { ::close(fd_); }

 private:
  int fd_;
};

class LogindPowerRequests final : public PowerRequests {
 public:
  std::unique_ptr<PowerRequest> system_required(std::string_view reason) override {
    std::string failed_step;
    int error = 0;
    int fd = inhibit(std::string(reason), failed_step, error);
    if (fd >= 0) return std::make_unique<HeldInhibitor>(fd);
    // The exchange lets just the first failure of this object print, even when several threads ask
    // at once.
    if (!reported_.exchange(true)) {
      std::fprintf(stderr, "velmarquin: no sleep inhibitor (%s: %s); the computer may sleep during the session\n",
                   failed_step.c_str(), std::strerror(error));
    }
    return nullptr;
  }

 private:
  // Returns a descriptor the caller owns, or -1 with `step` and `error` (a positive errno) filled
  // in. Each step runs only if r is still not negative, so the first failure falls through to the
  // shared cleanup.
  static int inhibit(const std::string& reason, std::string& step, int& error) {
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
      step = "system bus";
      error = -r;
      return -1;
    }
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error bus_error = SD_BUS_ERROR_NULL;
    int fd = -1;
    r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", "Inhibit");
    if (r >= 0) r = sd_bus_message_append(call, "ssss", "sleep", "Velmarquin", reason.c_str(), "block");
    if (r >= 0) r = sd_bus_call(bus, call, kCallTimeoutUsec, &bus_error, &reply);
    int received = -1;
    if (r >= 0) r = sd_bus_message_read(reply, "h", &received);
    // The descriptor belongs to the reply; keep a copy of our own.
    if (r >= 0) {
      // Numbers from 3 up stay clear of the standard streams. Close-on-exec keeps a started
      // program from inheriting the copy and prolonging the lock.
      fd = ::fcntl(received, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) r = -errno;
    }
    if (r < 0) {
      step = bus_error.name ? std::string("Inhibit: ") + bus_error.name : std::string("Inhibit");
      error = -r;
    }
    // Freed only now, since `received` lives as long as the reply and the error name was copied
    // into `step`. Messages never created are still null, which unref accepts.
    sd_bus_error_free(&bus_error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
    return fd;
  }

  std::atomic<bool> reported_{false};
};

}  // namespace

std::shared_ptr<PowerRequests> logind_power_requests() { return std::make_shared<LogindPowerRequests>(); }

}  // namespace vq::media
