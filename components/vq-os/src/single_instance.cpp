/*
 * Decides whether this process is the first of its user for a given server URL, by taking an flock
 * on a file in a private runtime folder. The process that gets the lock binds a Unix socket and
 * writes a pid record beside it. One that finds the lock taken connects to that socket, sends the
 * show message and waits for the shown message. The owner's waiter thread accepts such starts and
 * gives the callback a ShownAnswer, whose done() sends the reply. The lock guards the socket and
 * pid names, so the owner unlinks both before releasing it.
 */
#include "vq-os/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "vq-os/instance_names.hpp"

namespace vq::os {
namespace {

// Owns one descriptor, with -1 as the empty state. Declaring the moves removes the copies, so two
// objects cannot close the same descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

using Clock = std::chrono::steady_clock;

// A folder we may keep our objects in: a directory of this user that group and others
// cannot enter.
bool is_private_folder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // The mask 077 covers all group and other bits: 0700 & 077 is 0 and passes, 0750 & 077 is 050
  // and fails. The check works on an open descriptor, so it holds for the folder used afterwards
  // even if the path is renamed.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

struct InstanceFolder {
  std::string path;  // for the socket address
  UniqueFd fd;
};

// A given runtime_dir wins over the environment even when it is empty; it then yields no folder
// rather than falling back to XDG_RUNTIME_DIR.
std::optional<InstanceFolder> open_instance_folder(const std::optional<std::string>& runtime_dir) {
  std::string base;
  if (runtime_dir) {
    base = *runtime_dir;
  } else if (const char* value = std::getenv("XDG_RUNTIME_DIR")) {
    base = value;
  }
  if (base.empty() || base.front() != '/') return std::nullopt;
  UniqueFd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base_fd.valid() || !is_private_folder(base_fd.get())) return std::nullopt;
  const std::string name(kInstanceFolderName);
  // An existing entry is accepted here, whatever it is; the open and the folder check below decide
  // whether it can be used.
  if (::mkdirat(base_fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  UniqueFd fd(::openat(base_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() || !is_private_folder(fd.get())) return std::nullopt;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return InstanceFolder{base + "/" + name, std::move(fd)};
}

std::optional<sockaddr_un> socket_address(const std::string& folder, const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = folder + "/" + name;
  // The terminating zero must fit too. With the 108 bytes Linux gives sun_path, a path of 107
  // characters passes and one of 108 is refused.
  if (path.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// True when the process at the other end of the socket runs as this user.
bool peer_is_same_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  // The kernel recorded these credentials when the connection or the listener was set up; they do
  // not come from data the peer sends.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return size == sizeof(credentials) && credentials.uid == ::geteuid();
}

// Mismatch also covers a closed connection and a failed poll or recv. Stopped can occur only when
// a stop_fd was passed.
enum class ReadEnd { complete, mismatch, timed_out, stopped };

// Reads exactly `expected` from the socket before the deadline. A stop_fd that becomes
// readable ends the wait.
ReadEnd read_message(int fd, std::string_view expected, Clock::time_point deadline, int stop_fd = -1) {
  std::string received;
  while (received.size() < expected.size()) {
    // Recomputed on each pass, so a peer that sends byte by byte cannot stretch the deadline.
    // Rounding up turns 0.4 ms left into 1 ms instead of an early timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ReadEnd::timed_out;
    std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}}};
    const int ready = ::poll(fds.data(), stop_fd >= 0 ? 2 : 1, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ReadEnd::mismatch;
    }
    if (ready == 0) return ReadEnd::timed_out;
    // Checked before the data, so a stop wins when both descriptors are ready.
    if (stop_fd >= 0 && (fds[1].revents & POLLIN) != 0) return ReadEnd::stopped;
    std::array<char, 8> buffer{};
    const std::size_t want = std::min(buffer.size(), expected.size() - received.size());
    // The owner's accepted sockets are blocking, so without MSG_DONTWAIT a poll that woke for
    // nothing could leave recv waiting past the deadline.
    const ssize_t n = ::recv(fd, buffer.data(), want, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return ReadEnd::mismatch;
    received.append(buffer.data(), static_cast<std::size_t>(n));
    // Ends at the first wrong byte: with "abcd" expected, "abx" fails here instead of waiting for
    // a fourth byte.
    if (expected.substr(0, received.size()) != received) return ReadEnd::mismatch;
  }
  return ReadEnd::complete;
}

bool send_all(int fd, std::string_view message) {
  while (!message.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE could end
    // the process.
    const ssize_t n = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    message.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool write_pid_record(int folder_fd, const std::string& name) {
  UniqueFd fd(::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  const auto pid = static_cast<std::uint32_t>(::getpid());
  // Lowest byte first, whatever the machine's own order: pid 4660 (0x1234) is stored as 34 12 00
  // 00, and read_pid_record() puts it together the same way.
  const std::array<unsigned char, 4> bytes{static_cast<unsigned char>(pid), static_cast<unsigned char>(pid >> 8),
                                           static_cast<unsigned char>(pid >> 16),
                                           static_cast<unsigned char>(pid >> 24)};
  if (::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ::unlinkat(folder_fd, name.c_str(), 0);
    return false;
  }
  return true;
}

std::optional<std::uint32_t> read_pid_record(int folder_fd, const std::string& name) {
  // O_NONBLOCK keeps the open from hanging if the name is a FIFO; the regular-file check below
  // then rejects it.
  UniqueFd fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::array<unsigned char, 4> bytes{};
  if (::read(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return std::nullopt;
  // The top byte is cast before the shift because a byte promotes to int, where 0x80 << 24 would
  // not fit.
  const std::uint32_t pid = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
  if (pid == 0) return std::nullopt;
  return pid;
}

// The later start's side. It reports HandedOver only once the whole shown message has arrived; a
// missing pid record does not count as a failure.
InstanceOutcome hand_over(const InstanceFolder& folder, const std::optional<std::string>& api_url) {
  const auto address = socket_address(folder.path, make_instance_show_name(api_url));
  if (!address) return NoInstanceObjects{NoInstanceReason::failed};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return NoInstanceObjects{NoInstanceReason::failed};
  // A Unix stream connect either completes at once or fails (EAGAIN: the owner's
  // backlog is full); there is no connection in progress to wait for.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    return NoInstanceObjects{NoInstanceReason::failed};
  }
  if (!peer_is_same_user(fd.get())) return NoInstanceObjects{NoInstanceReason::failed};
  // For information only: X11 has no way to let another process take the foreground.
  const auto owner_pid = read_pid_record(folder.fd.get(), make_instance_pid_name(api_url));
  if (!send_all(fd.get(), kShowMessage)) return NoInstanceObjects{NoInstanceReason::failed};
  switch (read_message(fd.get(), kShownMessage, Clock::now() + kHandOverLimit)) {
    case ReadEnd::complete:
      return HandedOver{owner_pid};
    case ReadEnd::timed_out:
      return NoInstanceObjects{NoInstanceReason::timed_out};
    case ReadEnd::mismatch:
    case ReadEnd::stopped:
      break;
  }
  return NoInstanceObjects{NoInstanceReason::failed};
}

}  // namespace

std::string_view describe(NoInstanceReason reason) noexcept {
  switch (reason) {
    case NoInstanceReason::support_code: return "started with a support code";
    case NoInstanceReason::elevated: return "running elevated";
    case NoInstanceReason::no_folder: return "no private runtime folder";
    case NoInstanceReason::failed: return "an instance object failed";
    case NoInstanceReason::timed_out: return "the running instance did not answer";
  }
  return "unknown";
}

// Shared state behind a ShownAnswer. When the last reference goes without done(), the socket
// closes, and a later start still waiting reads the end of the stream and gives up at once instead
// of waiting out its limit.
struct ShownAnswer::Connection {
  explicit Connection(UniqueFd socket) : fd(std::move(socket)) {}
  UniqueFd fd;
  std::once_flag once;
};

void ShownAnswer::done() {
  if (!connection_) return;
  // The later start may have given up already; then the send fails and nothing else happens.
  std::call_once(connection_->once, [&] { send_all(connection_->fd.get(), kShownMessage); });
}

// Lives on the heap because the waiter thread refers to it by address, so the thread must be
// joined before this is destroyed. A valid lock marks the instance objects as still held.
struct InstanceHandles::Held {
  InstanceFolder folder;
  UniqueFd lock;
  UniqueFd listener;
  std::string socket_name;
  std::string pid_name;
  bool holds_pid = false;
  UniqueFd stop;  // eventfd: readable once the waiter is to end
  std::thread waiter;
  bool waiter_started = false;
};

namespace {

// Removes the socket and the pid record while the lock is still held, so that no later
// owner's objects go, then releases the lock. Safe to call twice.
void close_instance_handles(InstanceHandles::Held& held) noexcept {
  // The emptied lock marks the work as done. The waiter may have come here after a failure, and
  // the destructor calls again only after joining it, so the two calls do not overlap.
  if (!held.lock.valid()) return;
  held.listener.reset();
  ::unlinkat(held.folder.fd.get(), held.socket_name.c_str(), 0);
  if (held.holds_pid) ::unlinkat(held.folder.fd.get(), held.pid_name.c_str(), 0);
  held.lock.reset();
}

enum class WaitEnd { stopped, failed };

// Accepts later starts until asked to stop or the socket fails.
WaitEnd wait_for_activation(InstanceHandles::Held& held, const ActivationCallback& on_show) {
  for (;;) {
    std::array<pollfd, 2> fds{{{held.listener.get(), POLLIN, 0}, {held.stop.get(), POLLIN, 0}}};
    const int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return WaitEnd::failed;
    }
    // The eventfd is never read, so it stays readable once written: the stop is noticed whether
    // the thread is in this poll or in the one inside read_message().
    if ((fds[1].revents & POLLIN) != 0) return WaitEnd::stopped;
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return WaitEnd::failed;
    if ((fds[0].revents & POLLIN) == 0) continue;
    UniqueFd connection(::accept4(held.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) {
      // These errors concern one connection or an interrupted call, such as a start that left
      // before it was accepted; the listener itself still works.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
      return WaitEnd::failed;
    }
    // Only a start of the same user may bring us forward.
    if (!peer_is_same_user(connection.get())) continue;
    // Starts are served one at a time, so a silent one holds up the others for at most
    // kHandOverLimit. Passing the stop descriptor keeps shutdown from waiting that long.
    const auto end = read_message(connection.get(), kShowMessage, Clock::now() + kHandOverLimit, held.stop.get());
    if (end == ReadEnd::stopped) return WaitEnd::stopped;
    if (end != ReadEnd::complete) continue;
    try {
      // The callback runs on this thread, so the time it takes delays the next start and the join
      // in drop_activation_waiter().
      on_show(ShownAnswer(std::make_shared<ShownAnswer::Connection>(std::move(connection))));
    } catch (...) {
      // The app's job could not be posted; the later start then runs on by itself.
    }
  }
}

// Body of the thread "vq-app-single". When waiting fails, the instance objects are given
// up, so that later starts do not wait on an owner that no longer listens.
void activation_thread_main(InstanceHandles::Held& held, const ActivationCallback& on_show) {
  core::name_this_thread(core::thread_name::kAppSingle);
  if (wait_for_activation(held, on_show) == WaitEnd::failed) close_instance_handles(held);
}

}  // namespace

InstanceHandles::InstanceHandles(std::unique_ptr<Held> held) : held_(std::move(held)) {}

InstanceHandles::~InstanceHandles() {
  // The thread uses *held_ and may itself close the handles, so it must have ended before they are
  // closed here.
  drop_activation_waiter();
  close_instance_handles(*held_);
}

bool InstanceHandles::holds_pid_record() const noexcept { return held_->holds_pid; }

vq::Result<void, std::string> InstanceHandles::start_activation_waiter(ActivationCallback on_show) {
  if (held_->waiter_started) return vq::err(std::string("the activation waiter was started before"));
  if (!on_show) return vq::err(std::string("no activation callback"));
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop.valid()) return vq::err(std::string("eventfd: ") + std::strerror(errno));
  // Must be in place before the thread starts, since the waiter polls it from its first pass.
  held_->stop = std::move(stop);
  try {
    held_->waiter = std::thread([held = held_.get(), callback = std::move(on_show)] {
      activation_thread_main(*held, callback);
    });
  } catch (const std::exception& e) {
    held_->stop.reset();
    return vq::err(std::string("cannot start the activation waiter: ") + e.what());
  }
  // Set only after success, so a failed start may be tried again. It stays set after a drop, so a
  // waiter cannot be started a second time.
  held_->waiter_started = true;
  return {};
}

// Does nothing if no waiter runs. It waits for a callback in progress and must not be called from
// one: a thread joining itself throws, and leaving a noexcept function that way ends the process.
void InstanceHandles::drop_activation_waiter() noexcept {
  if (!held_->waiter.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(held_->stop.get(), &one, sizeof(one));
  held_->waiter.join();
}

InstanceOutcome settle_single_instance(const InstanceRequest& request) {
  if (request.has_support_code) return NoInstanceObjects{NoInstanceReason::support_code};
  if (request.elevated) return NoInstanceObjects{NoInstanceReason::elevated};
  auto folder = open_instance_folder(request.runtime_dir);
  if (!folder) return NoInstanceObjects{NoInstanceReason::no_folder};

  const std::string lock_name = make_instance_lock_name(request.api_url);
  // The file's existence means nothing; only the flock does, and the kernel drops that when the
  // owner dies. The file is left in place on purpose of the lock: after an unlink, two processes
  // could each lock a different file under the same name.
  UniqueFd lock(::openat(folder->fd.get(), lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) return NoInstanceObjects{NoInstanceReason::failed};
  struct stat st {};
  if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return NoInstanceObjects{NoInstanceReason::failed};
  }
  int locked = -1;
  do {
    locked = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    // Another open of the file holds the lock, so an owner exists and this start turns to it.
    if (errno == EWOULDBLOCK) return hand_over(*folder, request.api_url);
    return NoInstanceObjects{NoInstanceReason::failed};
  }

  // We own the instance. A socket file left by an owner that died is in the way: remove
  // it and listen anew.
  auto held = std::make_unique<InstanceHandles::Held>();
  held->socket_name = make_instance_show_name(request.api_url);
  held->pid_name = make_instance_pid_name(request.api_url);
  const auto address = socket_address(folder->path, held->socket_name);
  if (!address) return NoInstanceObjects{NoInstanceReason::failed};
  if (::unlinkat(folder->fd.get(), held->socket_name.c_str(), 0) != 0 && errno != ENOENT) {
    return NoInstanceObjects{NoInstanceReason::failed};
  }
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.valid() ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    return NoInstanceObjects{NoInstanceReason::failed};
  }
  // From here on later starts can connect and queue, even before the waiter runs; they time out if
  // it does not answer within their limit.
  if (::listen(listener.get(), 8) != 0) {
    ::unlinkat(folder->fd.get(), held->socket_name.c_str(), 0);
    return NoInstanceObjects{NoInstanceReason::failed};
  }
  // Not being able to write the record does not cost the ownership, as the pid is only
  // informative.
  held->holds_pid = write_pid_record(folder->fd.get(), held->pid_name);
  held->folder = std::move(*folder);
  held->lock = std::move(lock);
  held->listener = std::move(listener);
  return FirstInstance{std::make_unique<InstanceHandles>(std::move(held))};
}

}  // namespace vq::os
