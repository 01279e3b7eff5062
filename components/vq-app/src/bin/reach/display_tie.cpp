/*
 * Opens an idle connection to each reachable display named in the environment and reports from a
 * background thread when one drops. connect_displays makes the lines; DisplayWatch owns them and
 * polls their descriptors beside a pipe its destructor writes to. The thread reads lines_ without
 * a lock, which works because the list is fixed before the thread starts and outlives it.
 */
#include "display_tie.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vq::reach {

namespace {

// The compositor's socket, connected and never spoken on: a compositor that ends closes it.
class WaylandLine final : public DisplayLine {
 public:
  explicit WaylandLine(int fd) : fd_(fd) {}
  ~WaylandLine() override { ::close(fd_); }
  int fd() const override { return fd_; }
  bool gone() override {
    char buffer[256];
    for (;;) {
      // The socket itself is blocking, so MSG_DONTWAIT keeps the watch thread from hanging once
      // the input is drained.
      const auto got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) continue;
      if (got < 0 && errno == EINTR) continue;
      // Only "nothing to read now" means the line still stands; a read of 0 bytes (closed by the
      // peer) or another error counts as gone.
      return !(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
  }

 private:
  int fd_;
};

// A connection to the X server that asks for no events: what arrives is taken in and dropped.
class XLine final : public DisplayLine {
 public:
  explicit XLine(xcb_connection_t* c) : c_(c) {}
  ~XLine() override { xcb_disconnect(c_); }
  int fd() const override { return xcb_get_file_descriptor(c_); }
  bool gone() override {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) std::free(event);
    // xcb_poll_for_event returns null both for an empty queue and for a broken connection, so the
    // error state is asked separately.
    return xcb_connection_has_error(c_) != 0;
  }

 private:
  xcb_connection_t* c_;
};

std::unique_ptr<DisplayLine> connect_wayland(const std::string& name, const std::optional<std::string>& runtime) {
  std::string path = name;
  if (!name.starts_with('/')) {
    if (!runtime || runtime->empty()) return nullptr;
    // For example, wayland-0 with /run/user/1000 gives /run/user/1000/wayland-0.
    path = *runtime + "/" + name;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal length is refused too: the zeroed address must keep one byte to end the path.
  if (path.size() >= sizeof address.sun_path) return nullptr;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<WaylandLine>(fd);
}

std::unique_ptr<DisplayLine> connect_x(const std::string& name) {
  xcb_connection_t* c = xcb_connect(name.c_str(), nullptr);
  // xcb_connect returns an object even on failure, and that object must still be disconnected to
  // free it.
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return nullptr;
  }
  return std::make_unique<XLine>(c);
}

}  // namespace

std::vector<std::unique_ptr<DisplayLine>> connect_displays(const EnvLookup& env) {
  std::vector<std::unique_ptr<DisplayLine>> out;
  if (const auto wayland = env("WAYLAND_DISPLAY"); wayland && !wayland->empty()) {
    if (auto line = connect_wayland(*wayland, env("XDG_RUNTIME_DIR"))) out.push_back(std::move(line));
  }
  if (const auto x = env("DISPLAY"); x && !x->empty()) {
    if (auto line = connect_x(*x)) out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::unique_ptr<DisplayLine>> connect_displays() {
  return connect_displays([](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  });
}

DisplayWatch::DisplayWatch(std::vector<std::unique_ptr<DisplayLine>> lines, std::function<void()> ended)
    : lines_(std::move(lines)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    wake_[0] = wake_[1] = -1;
    return;  // nothing to stop a watch with: none is kept
  }
  thread_ = std::thread([this, ended = std::move(ended)] {
    std::vector<pollfd> fds;
    fds.push_back({wake_[0], POLLIN, 0});
    // Slot 0 is the pipe, so line i sits at fds[i + 1].
    for (const auto& line : lines_) fds.push_back({line->fd(), POLLIN, 0});
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the lines, so a stop wins over a display lost in the same poll.
      if (fds[0].revents != 0) return;  // the owner stops watching
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if ((fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) || lines_[i - 1]->gone()) {
          // Runs on this thread, so it must not destroy the watch, whose destructor joins the
          // thread.
          ended();
          return;
        }
      }
    }
  });
}

DisplayWatch::~DisplayWatch() {
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  // Joined before the pipe is closed, so the thread never polls a closed descriptor.
  if (thread_.joinable()) thread_.join();
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

}  // namespace vq::reach
