/*
 * Sends and receives frames over a stream descriptor: a four-byte big-endian length, then the
 * body. Reading blocks in the caller, while writing goes through a bounded queue drained by a
 * thread, so send() does not wait for the peer. The writer and its thread share one state object,
 * whose mutex guards the queue and the flags and is let go around the actual write. Overflow, a
 * failed write and closing meet in end_link(), after which nothing more is queued.
 */
#include "vq-os/frame_link.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vq-core/thread_names.hpp"

namespace vq::os {

std::string FrameError::describe() const {
  switch (kind) {
    case Kind::closed: return "the stream ended";
    case Kind::torn: return "the stream ended inside a frame";
    case Kind::too_large:
      return "frame of " + std::to_string(announced) + " bytes exceeds " + std::to_string(kMaxFrameBytes);
    case Kind::io: break;
  }
  return std::string("pipe error: ") + std::strerror(system_error);
}

namespace {

// Reads exactly n bytes; the count read before the end of the stream, or -errno.
long read_exact(int fd, std::uint8_t* to, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(fd, to + done, n - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // The short count lets read_frame() tell a stream that ended between frames (0) from one cut
    // inside a frame.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<long>(done);
}

bool write_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE, but send() works on
    // sockets alone; a pipe answers ENOTSOCK and is written with write().
    ssize_t put = ::send(fd, data, n, MSG_NOSIGNAL);
    if (put < 0 && errno == ENOTSOCK) put = ::write(fd, data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (put == 0) return false;
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

Result<std::vector<std::uint8_t>, FrameError> read_frame(int fd) {
  std::uint8_t header[4];
  const long got = read_exact(fd, header, sizeof header);
  if (got < 0) return err(FrameError{FrameError::Kind::io, 0, static_cast<int>(-got)});
  if (got == 0) return err(FrameError{FrameError::Kind::closed});
  if (got < 4) return err(FrameError{FrameError::Kind::torn});
  // Each byte is widened before the shift: 0, 0, 1, 44 give 256 + 44 = 300.
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // Checked before the body is allocated, so a header alone cannot make us reserve up to 4 GiB.
  if (length > kMaxFrameBytes) return err(FrameError{FrameError::Kind::too_large, length});
  std::vector<std::uint8_t> body(length);
  if (length > 0) {
    const long n = read_exact(fd, body.data(), length);
    if (n < 0) return err(FrameError{FrameError::Kind::io, 0, static_cast<int>(-n)});
    // Once a header has arrived, even a body of zero received bytes counts as torn, not closed.
    if (static_cast<std::uint32_t>(n) < length) return err(FrameError{FrameError::Kind::torn});
  }
  return body;
}

std::optional<std::vector<std::uint8_t>> encode_frame(std::span<const std::uint8_t> body) {
  if (body.size() > kMaxFrameBytes) return std::nullopt;
  const auto n = static_cast<std::uint32_t>(body.size());
  std::vector<std::uint8_t> frame;
  frame.reserve(4 + body.size());
  frame.push_back(static_cast<std::uint8_t>(n >> 24));
  frame.push_back(static_cast<std::uint8_t>(n >> 16));
  frame.push_back(static_cast<std::uint8_t>(n >> 8));
  frame.push_back(static_cast<std::uint8_t>(n));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

struct FrameWriter::State {
  int fd = -1;
  Limits limits;
  std::mutex mutex;
  std::condition_variable wake;     // the writer thread: something queued, or closing
  std::condition_variable drained;  // close(): the queue ran empty
  std::condition_variable room;     // wait_for_room(): a frame went out, or the link ended
  std::deque<std::vector<std::uint8_t>> queue;
  std::size_t queued_bytes = 0;
  // True while the thread holds a frame it took from the queue; an empty queue alone does not mean
  // that everything went out.
  bool writing = false;
  bool closing = false;
  bool ended = false;
  std::thread thread;

  // Ends the link (lock held): nothing more is written, and both readers see the end.
  void end_link() {
    // close() can get here twice, and after a failed write too; the later calls do nothing.
    if (ended) return;
    ended = true;
    // Frames still waiting are dropped. The one being written is a local of run(), so clearing the
    // queue does not pull it from under the write.
    queue.clear();
    queued_bytes = 0;
    ::shutdown(fd, SHUT_RDWR);
    wake.notify_all();
    drained.notify_all();
    room.notify_all();
  }

  void run() {
    core::name_this_thread(core::thread_name::kFrameWriter);
    std::unique_lock lock(mutex);
    for (;;) {
      // Closing does not stop the loop by itself: frames already queued are still written, and the
      // thread leaves once the queue is empty or the link has ended.
      wake.wait(lock, [&] { return ended || closing || !queue.empty(); });
      if (ended) return;
      if (queue.empty()) {  // closing with nothing left
        drained.notify_all();
        return;
      }
      std::vector<std::uint8_t> frame = std::move(queue.front());
      queue.pop_front();
      // From here the limits no longer count this frame, though it may still be in the write.
      queued_bytes -= frame.size();
      writing = true;
      lock.unlock();
      const bool ok = write_all(fd, frame.data(), frame.size());
      lock.lock();
      writing = false;
      if (!ok) end_link();
      room.notify_all();
      if (queue.empty()) drained.notify_all();
    }
  }
};

FrameWriter::FrameWriter(int fd, Limits limits) : state_(std::make_shared<State>()) {
  // A duplicate of our own, numbered 3 or higher, so the writer's descriptor lives on whatever the
  // caller does with its own.
  state_->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  state_->limits = limits;
  // Without a descriptor no thread starts: send() answers ended and close() returns at once.
  if (state_->fd < 0) {
    state_->ended = true;
    return;
  }
  state_->thread = std::thread([s = state_] { s->run(); });
}

FrameWriter::~FrameWriter() { close(); }

FrameWriter::Sent FrameWriter::send(std::span<const std::uint8_t> body) {
  auto frame = encode_frame(body);
  if (!frame) return Sent::too_large;
  std::lock_guard lock(state_->mutex);
  if (state_->ended || state_->closing) return Sent::ended;
  // Overflow ends the link instead of waiting or skipping a frame. The four header bytes count
  // too: a body of 100 bytes adds 104.
  if (state_->queue.size() >= state_->limits.max_frames ||
      state_->queued_bytes + frame->size() > state_->limits.max_bytes) {
    state_->end_link();
    return Sent::ended;
  }
  state_->queued_bytes += frame->size();
  state_->queue.push_back(std::move(*frame));
  state_->wake.notify_all();
  return Sent::queued;
}

bool FrameWriter::wait_for_room(std::size_t bytes, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  // Room means under half of both limits, or an empty queue whatever the size asked for. With
  // max_frames at 8, three queued frames may leave room and four do not.
  const auto fits = [&] {
    return state_->queue.empty() || (state_->queue.size() < state_->limits.max_frames / 2 &&
                                     state_->queued_bytes + bytes <= state_->limits.max_bytes / 2);
  };
  state_->room.wait_for(lock, limit, [&] { return state_->ended || state_->closing || fits(); });
  return !state_->ended && !state_->closing && fits();
}

bool FrameWriter::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

void FrameWriter::close(std::chrono::milliseconds grace) {
  {
    std::unique_lock lock(state_->mutex);
    // A second close, such as the destructor's after an explicit one, finds the descriptor gone
    // and returns.
    if (state_->fd < 0) return;
    state_->closing = true;
    state_->wake.notify_all();
    if (!state_->drained.wait_for(lock, grace, [&] {
          return state_->ended || (state_->queue.empty() && !state_->writing);
        })) {
      state_->end_link();  // a stalled peer: shutting the socket down frees the blocked write
    }
    // The link ends with this end: shutting the socket down (not only closing our descriptor)
    // ends it for every descriptor of it, so a reader on our side sees the end even while
    // another process holds a copy of the peer's end.
    state_->end_link();
  }
  // Joined with the lock released, since run() needs the mutex to finish, and before the
  // descriptor is closed, so the thread cannot write to a number that has since been reused.
  if (state_->thread.joinable()) state_->thread.join();
  std::lock_guard lock(state_->mutex);
  ::close(state_->fd);
  state_->fd = -1;
  state_->ended = true;
}

std::optional<PeerCredentials> peer_credentials(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

}  // namespace vq::os
