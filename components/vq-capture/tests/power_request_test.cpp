// The sleep inhibitor against a stand-in for logind on a private bus, and without any bus.
#include "vq-capture/power_request.hpp"

#include "private_bus.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vq::media {
namespace {

using testing::PrivateBus;
using testing::SystemBusAddress;

// Owns org.freedesktop.login1 on the bus and answers Inhibit with the write end of a pipe,
// keeping the read end: it sees the inhibitor end when every copy of the write end is closed.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address) {
    thread_ = std::thread([this, address] { serve(address); });
    for (int i = 0; i < 500 && !ready_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~FakeLogind() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) close(fd);
  }
  bool ready() const { return ready_; }
  std::vector<std::string> last_call() {
    std::lock_guard lock(mutex_);
    return call_;
  }
  // Whether the last inhibitor handed out was ended (every copy of it closed) within `ms`.
  // The bus closes its own copy on its own time, so an end is waited for.
  bool last_released_within(int ms) {
    int fd;
    {
      std::lock_guard lock(mutex_);
      if (held_.empty()) return false;
      fd = held_.back();
    }
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }

 private:
  static int inhibit(sd_bus_message* m, void* self_ptr, sd_bus_error*) {
    auto* self = static_cast<FakeLogind*>(self_ptr);
    const char *what, *who, *why, *mode;
    if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
    int fds[2];
    if (pipe(fds) != 0) return -errno;
    {
      std::lock_guard lock(self->mutex_);
      self->call_ = {what, who, why, mode};
      self->held_.push_back(fds[0]);
    }
    int r = sd_bus_reply_method_return(m, "h", fds[1]);
    close(fds[1]);
    return r;
  }

  void serve(const std::string& address) {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_new(&bus) < 0) return;
    bool ok = sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
              sd_bus_negotiate_fds(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
              sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                       vtable, this) >= 0 &&
              sd_bus_request_name(bus, "org.freedesktop.login1", 0) >= 0;
    ready_ = ok;
    while (ok && !stop_) {
      int r = sd_bus_process(bus, nullptr);
      if (r < 0) break;
      if (r == 0) sd_bus_wait(bus, 20'000);
    }
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
  }

  std::thread thread_;
  std::atomic<bool> ready_{false}, stop_{false};
  std::mutex mutex_;
  std::vector<std::string> call_;
  std::vector<int> held_;
};

TEST(LogindPowerRequests, HoldsASleepInhibitorUntilDropped) {
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon to run a private bus";
  FakeLogind logind(bus.address());
  ASSERT_TRUE(logind.ready());
  SystemBusAddress on(bus.address());

  auto requests = logind_power_requests();
  auto held = requests->system_required(kPowerRequestReason);
  ASSERT_TRUE(held);
  EXPECT_EQ(logind.last_call(),
            (std::vector<std::string>{"sleep", "Velmarquin", "Velmarquin: a technician is connected", "block"}));
  EXPECT_FALSE(logind.last_released_within(300)) << "held while the request lives";
  held.reset();
  EXPECT_TRUE(logind.last_released_within(5000)) << "dropping the request ends the inhibitor";

  auto again = requests->system_required(kPowerRequestReason);
  ASSERT_TRUE(again);
  EXPECT_FALSE(logind.last_released_within(300));
}

// Without a system bus (or without logind on it) no request is made; the first failure is
// reported once and every later one is silent.
TEST(LogindPowerRequests, WithoutABusGoesOnAndReportsOnce) {
  SystemBusAddress nowhere("unix:path=/nonexistent/velmarquin-test/system_bus_socket");
  auto requests = logind_power_requests();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(requests->system_required(kPowerRequestReason));
  EXPECT_FALSE(requests->system_required(kPowerRequestReason));
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
  EXPECT_NE(written.find("sleep inhibitor"), std::string::npos) << written;

  PrivateBus bus;  // a bus on which no one answers for logind
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon to run a private bus";
  SystemBusAddress on(bus.address());
  auto other = logind_power_requests();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(other->system_required(kPowerRequestReason));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Inhibit"), std::string::npos);
}

}  // namespace
}  // namespace vq::media
