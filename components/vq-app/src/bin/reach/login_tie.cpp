#include "login_tie.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>

namespace vq::reach {

using Clock = std::chrono::steady_clock;

LoginState logind_login_state() {
  return [](const std::string& login) -> std::optional<std::string> {
    char* state = nullptr;
    if (sd_session_get_state(login.c_str(), &state) < 0 || state == nullptr) return std::nullopt;
    std::string out(state);
    std::free(state);
    return out;
  };
}

bool login_stands(const std::optional<std::string>& state) { return state && *state != "closing"; }

namespace {

// The login written by the lock's holder (empty when it wrote none).
std::string holder_login(int fd) {
  char buffer[256];
  const auto got = ::pread(fd, buffer, sizeof buffer, 0);
  if (got <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(got));
}

}  // namespace

int take_reach_lock(const std::filesystem::path& file, const ReachLockOptions& options) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  const auto started = Clock::now();
  bool asked = false;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Unwritten (outside any login), the next login's agent asks this one to give way.
      const std::string own = options.own_login.value_or("");
      (void)!::ftruncate(fd, 0);
      (void)!::pwrite(fd, own.data(), own.size(), 0);
      return fd;
    }
    // The holder is waited for longer only when its login is known, is not ours, and has ended,
    // or when it belongs to no login and ours is known (it is asked to give way).
    const auto holder = holder_login(fd);
    const bool holder_ended = !holder.empty() && holder != options.own_login.value_or("") && options.state &&
                              !login_stands(options.state(holder));
    const bool holder_loginless = holder.empty() && options.own_login && !options.own_login->empty();
    // Asked again until the request is taken (the holder may not listen yet).
    if (holder_loginless && !asked && options.ask_loginless_holder) asked = options.ask_loginless_holder();
    const auto wait = holder_ended || holder_loginless ? options.ended_holder_wait : options.standing_holder_wait;
    if (Clock::now() - started >= wait) {
      ::close(fd);
      return -1;
    }
    std::this_thread::sleep_for(options.retry_every);
  }
}

LoginWatch::LoginWatch(std::string login, LoginState state, std::chrono::milliseconds every,
                       std::function<void()> ended) {
  thread_ = std::thread([this, login = std::move(login), state = std::move(state), every, ended = std::move(ended)] {
    std::unique_lock lock(mutex_);
    for (;;) {
      lock.unlock();
      const bool stands = login_stands(state(login));
      lock.lock();
      if (stopping_) return;
      if (!stands) {
        lock.unlock();
        ended();
        return;
      }
      if (changed_.wait_for(lock, every, [&] { return stopping_; })) return;
    }
  });
}

LoginWatch::~LoginWatch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

}  // namespace vq::reach
