// An agent outside any login ends with its display: the watch sees a Wayland compositor (a
// listening socket standing in for it) and an X server (a private Xvfb) go away, stays quiet
// while they stand, and leaves out displays it cannot reach.
#include "display_tie.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <map>

#include "xvfb.hpp"

namespace vq::reach {
namespace {

using namespace std::chrono_literals;

EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// A compositor's socket in a folder of its own: it accepts, and ends by closing everything.
struct FakeCompositor {
  std::filesystem::path runtime;
  int listener = -1;
  std::vector<int> clients;
  FakeCompositor() {
    char name[] = "/tmp/vq-display-tie-XXXXXX";
    runtime = ::mkdtemp(name);
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto path = (runtime / "wayland-7").string();
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0) {
      ::close(listener);
      listener = -1;
    }
  }
  void accept_one() { clients.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)); }
  void end() {
    for (int fd : clients) ::close(fd);
    clients.clear();
    if (listener >= 0) ::close(listener);
    listener = -1;
  }
  ~FakeCompositor() {
    end();
    std::filesystem::remove_all(runtime);
  }
};

struct Ended {
  std::promise<void> promise;
  std::future<void> future = promise.get_future();
  std::function<void()> callback() {
    return [this] { promise.set_value(); };
  }
};

TEST(DisplayTie, EndsWhenItsWaylandCompositorGoes) {
  FakeCompositor compositor;
  ASSERT_GE(compositor.listener, 0);
  // A name relative to the runtime folder and the same as an absolute path.
  for (const auto& name : {std::string("wayland-7"), (compositor.runtime / "wayland-7").string()}) {
    auto lines = connect_displays(env_of({{"WAYLAND_DISPLAY", name}, {"XDG_RUNTIME_DIR", compositor.runtime.string()}}));
    ASSERT_EQ(lines.size(), 1u) << name;
    compositor.accept_one();
  }
  auto lines = connect_displays(env_of({{"WAYLAND_DISPLAY", "wayland-7"}, {"XDG_RUNTIME_DIR", compositor.runtime.string()}}));
  compositor.accept_one();
  Ended ended;
  DisplayWatch watch(std::move(lines), ended.callback());
  EXPECT_EQ(ended.future.wait_for(100ms), std::future_status::timeout);  // the compositor stands
  compositor.end();
  EXPECT_EQ(ended.future.wait_for(10s), std::future_status::ready);
}

TEST(DisplayTie, EndsWhenItsXServerGoes) {
  media::testing::Xvfb xvfb(64, 64);
  ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
  auto lines = connect_displays(env_of({{"DISPLAY", xvfb.name()}}));
  ASSERT_EQ(lines.size(), 1u);
  Ended ended;
  DisplayWatch watch(std::move(lines), ended.callback());
  EXPECT_EQ(ended.future.wait_for(100ms), std::future_status::timeout);
  xvfb.stop(SIGTERM);
  EXPECT_EQ(ended.future.wait_for(10s), std::future_status::ready);
}

TEST(DisplayTie, LeavesOutDisplaysItCannotReachAndStopsQuietly) {
  FakeCompositor compositor;
  const struct {
    const char* what;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"nothing named", {}},
      {"a Wayland name without a runtime folder", {{"WAYLAND_DISPLAY", "wayland-7"}}},
      {"a Wayland socket nobody listens on", {{"WAYLAND_DISPLAY", "wayland-9"}, {"XDG_RUNTIME_DIR", compositor.runtime.string()}}},
      {"an X display that is not there", {{"DISPLAY", ":4711"}}},
  };
  for (const auto& c : cases) EXPECT_TRUE(connect_displays(env_of(c.env)).empty()) << c.what;

  // Destroyed while its display stands: no call.
  auto lines = connect_displays(env_of({{"WAYLAND_DISPLAY", "wayland-7"}, {"XDG_RUNTIME_DIR", compositor.runtime.string()}}));
  ASSERT_EQ(lines.size(), 1u);
  compositor.accept_one();
  bool called = false;
  { DisplayWatch watch(std::move(lines), [&] { called = true; }); }
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace vq::reach
