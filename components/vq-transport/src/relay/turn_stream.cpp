/*
 * Runs a TURN connection over TCP, or over TLS on TCP, on a thread of its own. The owner's handle
 * puts messages in a locked queue and signals an eventfd; the thread moves them into a
 * size-limited backlog, sends them, cuts received bytes back into whole TURN messages and passes
 * each to the deliver callback. Connect and handshake must succeed before the first pass, and a
 * failure at any step ends the run, after which the closed callback is called. The handle and the
 * thread share just the queue, the stop flag and the wake descriptor.
 */
#include "vq-transport/relay/turn_stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <vector>

#include "vq-core/thread_names.hpp"

namespace vq::transport {

// ---------------------------------------------------------------------------
// Framing and the write backlog

FrameStatus take_frame(Bytes& buffer, Bytes& message) {
  // Both kinds of message carry their length in bytes 2 and 3, so nothing can be decided on fewer
  // than four bytes. The buffer is left untouched unless a whole message is taken.
  if (buffer.size() < 4) return FrameStatus::need_more;
  const std::uint8_t first = buffer[0];
  const std::size_t length = (std::size_t{buffer[2]} << 8) | buffer[3];
  std::size_t whole = 0;
  if (first <= 0x03) {
    // A STUN length does not count the 20-byte header, so a length of 8 makes a message of 28
    // bytes.
    whole = 20 + length;
  } else if (first >= 0x40 && first <= 0x4F) {
    // ChannelData is padded to a multiple of four on a stream, and the length field leaves the
    // padding out: a length of 5 gives (5 + 3) & ~3 = 8, so 12 bytes are taken with the header.
    // Without the rounding the next message would be read from inside the padding.
    whole = 4 + ((length + 3) & ~std::size_t{3});
  } else {
    return FrameStatus::not_turn;
  }
  if (buffer.size() < whole) return FrameStatus::need_more;
  message.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(whole));
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(whole));
  return FrameStatus::complete;
}

// Relayed media gets a limit of its own, separate from requests and other messages. The class of a
// STUN message sits in bit 0 of the first byte and bit 4 of the second; an indication has them as
// 0 and 1. Type 0x0016 thus falls under kDataLimit, while the request type 0x0003 falls under
// kOtherLimit.
std::size_t WriteBacklog::limit_for(ByteView message) {
  if (message.size() >= 2) {
    const std::uint8_t top = message[0] >> 6;
    const bool channel_data = top == 1;
    const bool indication = top == 0 && (message[0] & 0x01) == 0 && (message[1] & 0x10) != 0;
    if (channel_data || indication) return kDataLimit;
  }
  return kOtherLimit;
}

bool WriteBacklog::offer(Bytes message) {
  // The total covers messages of both kinds, so each kind is admitted according to how full the
  // whole backlog is. A refused message leaves the backlog unchanged.
  if (total_ + message.size() > limit_for(message)) return false;
  total_ += message.size();
  messages_.push_back(std::move(message));
  return true;
}

ByteView WriteBacklog::unsent() const {
  if (messages_.empty()) return {};
  return ByteView(messages_.front()).subspan(offset_);
}

void WriteBacklog::advance(std::size_t n) {
  // Counts a partial send within the front message. total_ keeps the full size of that message
  // until pop() removes it, so the limits see it as whole until its last byte has left.
  offset_ += n;
  if (!messages_.empty() && offset_ >= messages_.front().size()) pop();
}

// The backlog must not be empty here. The offset belongs to the front message alone, so it goes
// back to zero for the next one.
Bytes WriteBacklog::pop() {
  Bytes front = std::move(messages_.front());
  messages_.pop_front();
  total_ -= front.size();
  offset_ = 0;
  return front;
}

// ---------------------------------------------------------------------------
// Server names and TLS settings

std::optional<std::string> tls_server_name(std::string_view host) {
  auto is_dns_name = [](std::string_view name) {
    // One trailing dot marks a fully qualified name and is ignored for the checks, but the host is
    // returned with it. That is why the caller admits 254 characters against a limit of 253 here.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::string_view last;
    while (true) {
      const auto dot = name.find('.');
      const std::string_view label = name.substr(0, dot);
      if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
      for (char c : label) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
      }
      last = label;
      if (dot == std::string_view::npos) break;
      name.remove_prefix(dot + 1);
    }
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && c >= '0' && c <= '9';
    // A last label of digits alone means an address rather than a name. Text like "12.34"
    // therefore fails here, and inet_pton refuses it as well, so the result is empty.
    return !all_digits;
  };
  if (host.size() <= 254 && is_dns_name(host)) return std::string(host);
  const std::string text(host);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1) return text;
  return std::nullopt;
}

// Takes over the context it is given and frees it at the end. Streams hold it through a shared
// pointer, so it outlives every connection made from it.
class TurnTlsConfig {
 public:
  explicit TurnTlsConfig(SSL_CTX* ctx) : ctx_(ctx) {}
  ~TurnTlsConfig() { SSL_CTX_free(ctx_); }
  SSL_CTX* ctx() const { return ctx_; }

 private:
  SSL_CTX* ctx_;
};

std::shared_ptr<const TurnTlsConfig> make_turn_tls_config(const std::optional<std::string>& extra_ca_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // With peer verification on, a client handshake fails when the server's certificate chain does
  // not check out. The name or address is tied to the certificate separately, for each connection,
  // in handshake().
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The extra CA file adds to the system's trust store and does not replace it. If either fails to
  // load there is no configuration at all, instead of one that trusts less than was asked for.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1 ||
      (extra_ca_file && SSL_CTX_load_verify_locations(ctx, extra_ca_file->c_str(), nullptr) != 1)) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return std::make_shared<const TurnTlsConfig>(ctx);
}

// ---------------------------------------------------------------------------
// The stream thread

struct StreamShared {
  std::mutex mutex;
  std::deque<Bytes> outgoing;
  std::atomic<bool> stop{false};
  int wake_fd = -1;  // readable when there is something to take or to stop for

  StreamShared() : wake_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~StreamShared() {
    if (wake_fd >= 0) close(wake_fd);
  }
  void wake() {
    if (wake_fd < 0) return;
    const std::uint64_t one = 1;
    // The eventfd adds up its writes, so several wakes before one drain merge into one. The result
    // can be ignored: a counter too full to add to is already readable.
    [[maybe_unused]] auto n = write(wake_fd, &one, sizeof one);
  }
  void drain_wake() {
    std::uint64_t value = 0;
    [[maybe_unused]] auto n = read(wake_fd, &value, sizeof value);
  }
};

namespace {

// Raised before a thread is created and lowered as its last step, or at once if creation fails.
std::atomic<std::size_t> live_streams{0};

class ThreadStreamHandle final : public StreamHandle {
 public:
  explicit ThreadStreamHandle(std::shared_ptr<StreamShared> shared) : shared_(std::move(shared)) {}
  ~ThreadStreamHandle() override {
    // The flag must be set before the wake; otherwise the thread could wake, find no stop and go
    // back to waiting.
    shared_->stop.store(true);
    shared_->wake();
    if (!thread_.joinable()) return;
    // Every wait of the thread also watches the wake descriptor, so it sees the
    // stop at once and the join is short.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // dropped from its own callback: it ends when that returns
    } else {
      thread_.join();
    }
  }
  void attach(std::thread thread) { thread_ = std::move(thread); }
  void send(Bytes message) override {
    // A stream that failed to start has the flag set too, so messages are dropped and do not pile
    // up with no thread to take them.
    if (shared_->stop.load()) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->outgoing.push_back(std::move(message));
    }
    // The wake comes after the push, so a thread that drains the descriptor and then takes the
    // queue finds the message.
    shared_->wake();
  }

 private:
  std::shared_ptr<StreamShared> shared_;
  std::thread thread_;
};

}  // namespace

namespace {

using Ms = std::chrono::milliseconds;

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ETIMEDOUT; }

// One connection, used by its thread alone, so its fields need no lock; only shared_ is seen by
// the handle. The bool methods return false when the stream must end.
class Stream {
 public:
  Stream(SocketAddr server, std::optional<TlsStreamSettings> tls, StreamCallbacks callbacks, StreamTimings timings,
         std::shared_ptr<StreamShared> shared)
      : server_(server), tls_(std::move(tls)), callbacks_(std::move(callbacks)), timings_(timings),
        shared_(std::move(shared)) {}

  ~Stream() {
    // Freeing the SSL object also frees both memory BIOs, which it owns since SSL_set_bio.
    if (ssl_ != nullptr) SSL_free(ssl_);  // no closing alert
    if (fd_ >= 0) close(fd_);
  }

  void run() {
    if (!connect_socket()) return;
    if (tls_ && !handshake()) return;
    if (shared_->stop.load()) return;
    while (pass()) {
      if (shared_->stop.load()) return;
    }
  }

 private:
  // Waits for the socket (and the wake descriptor) up to the limit; false on timeout.
  bool wait_socket(short events, Ms limit) {
    pollfd fds[2] = {{fd_, events, 0}, {shared_->wake_fd, POLLIN, 0}};
    // The deadline is fixed once, so interruptions and wakes from send() shorten the remaining
    // wait and do not restart it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const int n = poll(fds, 2, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      // Errors and hang-ups count as ready as well; the caller learns the real outcome from its
      // next socket call.
      if (fds[0].revents != 0) return true;
      // A drained wake loses no message: it stays in the shared queue, which the first pass takes
      // without waiting for a signal.
      if (fds[1].revents != 0) shared_->drain_wake();
      if (shared_->stop.load()) return false;  // no need to finish connecting for nobody
    }
  }

  bool connect_socket() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_.port);
    std::memcpy(&address.sin_addr, server_.ip.data(), 4);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (errno != EINPROGRESS) return false;
      if (!wait_socket(POLLOUT, timings_.connect_timeout)) return false;
      // Writable only means that the connection attempt is over. SO_ERROR tells whether it
      // succeeded.
      int error = 0;
      socklen_t len = sizeof error;
      if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return false;
    }
    // Turns off Nagle's algorithm, so small messages are not held back to be merged with later
    // ones.
    const int one = 1;
    return setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
  }

  // Sends what the TLS connection has encrypted; false when the stream must end.
  // `wrote` tells whether any byte left.
  bool flush_tls(bool& wrote, bool blocking_until_done) {
    while (BIO_ctrl_pending(wbio_) > 0) {
      char* data = nullptr;
      // This only looks at the BIO's memory and consumes nothing. If 5000 bytes are pending and
      // the socket takes 3000, those are read out below and the next round sends the other 2000.
      const long pending = BIO_get_mem_data(wbio_, &data);
      const ssize_t n = ::send(fd_, data, static_cast<std::size_t>(pending), MSG_NOSIGNAL);
      if (n > 0) {
        wrote = true;
        // Drop the bytes the socket took from the front of the memory BIO.
        std::vector<char> discard(static_cast<std::size_t>(n));
        BIO_read(wbio_, discard.data(), static_cast<int>(n));
        continue;
      }
      if (n == 0) return false;
      if (!would_block(errno)) return false;
      if (!blocking_until_done) return true;
      if (!wait_socket(POLLOUT, timings_.handshake_read_timeout)) return false;
    }
    return true;
  }

  // OpenSSL works on two memory BIOs and does not touch the socket: received bytes are written
  // into rbio_, and what it wants to send is collected from wbio_. All waiting thus stays in
  // wait_socket, which also watches for a stop.
  bool handshake() {
    ssl_ = SSL_new(tls_->config->ctx());
    if (ssl_ == nullptr) return false;
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    if (rbio_ == nullptr || wbio_ == nullptr) {
      // The BIOs belong to this method until SSL_set_bio hands them over, so a half-made pair is
      // freed here.
      BIO_free(rbio_);
      BIO_free(wbio_);
      rbio_ = wbio_ = nullptr;
      return false;
    }
    // An empty BIO has to mean "try again later". Reported as end of file, it would look like a
    // closed connection instead of SSL_ERROR_WANT_READ.
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
    const std::string& name = tls_->server_name;
    in_addr v4{};
    in6_addr v6{};
    const bool is_ip = inet_pton(AF_INET, name.c_str(), &v4) == 1 || inet_pton(AF_INET6, name.c_str(), &v6) == 1;
    // An address is matched against the certificate's IP entries and no server name is sent, since
    // SNI carries only host names. For a name, both the SNI and the host check are set.
    if (is_ip) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str()) != 1) return false;
    } else {
      if (SSL_set_tlsext_host_name(ssl_, name.c_str()) != 1 || SSL_set1_host(ssl_, name.c_str()) != 1) return false;
    }
    SSL_set_connect_state(ssl_);
    while (true) {
      const int r = SSL_do_handshake(ssl_);
      bool wrote = false;
      // The output goes out before the result is looked at. The server waits for our first flight
      // while we report WANT_READ, and the last flight is still in the BIO when the handshake
      // reports success.
      if (!flush_tls(wrote, true)) return false;
      if (r == 1) return true;
      const int err = SSL_get_error(ssl_, r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
      if (err == SSL_ERROR_WANT_READ) {
        if (!wait_socket(POLLIN, timings_.handshake_read_timeout)) return false;
        std::uint8_t buffer[16384];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n == 0) return false;
        if (n < 0) {
          if (would_block(errno)) continue;
          return false;
        }
        BIO_write(rbio_, buffer, static_cast<int>(n));
      }
    }
  }

  void intake() {
    std::deque<Bytes> taken;
    {
      std::lock_guard lock(shared_->mutex);
      // Swapping keeps the lock short: send() never waits for the backlog's work or for the
      // socket.
      taken.swap(shared_->outgoing);
    }
    for (auto& message : taken) backlog_.offer(std::move(message));  // over its limit: discarded
  }

  bool write(bool& wrote) {
    if (!tls_) {
      while (!backlog_.empty()) {
        const ByteView rest = backlog_.unsent();
        const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n > 0) {
          wrote = true;
          backlog_.advance(static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0) return false;
        // A full socket is no failure; the rest stays in the backlog and pass() waits for POLLOUT.
        return would_block(errno);
      }
      return true;
    }
    while (true) {
      // Encrypted bytes leave before the next message is encrypted. Once encrypted, a message can
      // no longer be counted or refused by the backlog, so the surplus waits there in plain form.
      if (BIO_ctrl_pending(wbio_) > 0) {
        const std::size_t before = BIO_ctrl_pending(wbio_);
        if (!flush_tls(wrote, false)) return false;
        if (BIO_ctrl_pending(wbio_) == before) return true;  // the socket takes nothing more now
        continue;
      }
      if (backlog_.empty()) return true;
      const Bytes message = backlog_.pop();
      // Writing into a memory BIO takes the whole message at once, so a shorter result ends the
      // stream.
      const int n = SSL_write(ssl_, message.data(), static_cast<int>(message.size()));
      if (n <= 0 || static_cast<std::size_t>(n) != message.size()) return false;
    }
  }

  bool read(bool& read_any) {
    std::uint8_t buffer[16384];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0) return false;
    if (n < 0) return would_block(errno);
    read_any = true;
    if (!tls_) {
      pending_.insert(pending_.end(), buffer, buffer + n);
      return true;
    }
    BIO_write(rbio_, buffer, static_cast<int>(n));
    // One recv may bring several TLS records. All are decrypted now, because poll watches the
    // socket and would not report bytes left in rbio_.
    while (true) {
      const int got = SSL_read(ssl_, buffer, sizeof buffer);
      if (got > 0) {
        pending_.insert(pending_.end(), buffer, buffer + got);
        continue;
      }
      const int err = SSL_get_error(ssl_, got);
      if (err == SSL_ERROR_WANT_READ) return true;
      return false;  // a bad record, a failed check, or the server's close notification
    }
  }

  bool frame() {
    Bytes message;
    while (true) {
      // One read can complete several messages or none; an unfinished tail stays in pending_ for
      // the next read.
      switch (take_frame(pending_, message)) {
        case FrameStatus::need_more:
          return true;
        case FrameStatus::not_turn:
          // Without a valid start the next message boundary cannot be found, so the stream ends.
          return false;
        case FrameStatus::complete:
          if (!callbacks_.deliver(std::move(message))) return false;
          message = Bytes();
          break;
      }
    }
  }

  // One pass: take, write, read, frame; then wait until the socket or the
  // owner has something, instead of sleeping.
  bool pass() {
    intake();
    bool wrote = false;
    bool read_any = false;
    if (!write(wrote)) return false;
    if (!read(read_any)) return false;
    if (!frame()) return false;
    // Waits only after a pass that moved nothing. If bytes moved, more may be ready, and the next
    // pass finds out without a poll.
    if (wrote || read_any || shared_->stop.load()) return true;
    // POLLOUT is asked for only with something left to send; an idle socket is nearly always
    // writable and the loop would spin.
    const bool want_write = !backlog_.empty() || (tls_ && BIO_ctrl_pending(wbio_) > 0);
    pollfd fds[2] = {{fd_, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0},
                     {shared_->wake_fd, POLLIN, 0}};
    if (poll(fds, 2, 1000) > 0 && fds[1].revents != 0) shared_->drain_wake();
    return true;
  }

  SocketAddr server_;
  std::optional<TlsStreamSettings> tls_;
  StreamCallbacks callbacks_;
  StreamTimings timings_;
  std::shared_ptr<StreamShared> shared_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  WriteBacklog backlog_;
  // Received bytes, already decrypted under TLS, that do not yet make a whole message.
  Bytes pending_;
};

}  // namespace

// Returns a handle even when no thread could be started; stop is then set and its send() does
// nothing.
std::unique_ptr<StreamHandle> start_turn_stream(SocketAddr server, std::optional<TlsStreamSettings> tls,
                                                StreamCallbacks callbacks, StreamTimings timings) {
  auto shared = std::make_shared<StreamShared>();
  auto handle = std::make_unique<ThreadStreamHandle>(shared);
  if (shared->wake_fd < 0) {  // a thread that could not be woken could not be stopped
    shared->stop.store(true);
    return handle;
  }
  live_streams.fetch_add(1);
  try {
    handle->attach(std::thread([server, tls = std::move(tls), callbacks = std::move(callbacks), timings,
                                shared]() mutable {
      core::name_this_thread(core::thread_name::kTransportTurn);
      {
        // The stream gets a copy of the callbacks, as closed is still needed afterwards. The inner
        // scope closes the socket before closed is called, whether the stream failed or the owner
        // stopped it.
        Stream stream(server, std::move(tls), callbacks, timings, shared);
        stream.run();
      }
      if (callbacks.closed) callbacks.closed();
      callbacks = {};  // what the owner's callbacks hold goes with the thread
      live_streams.fetch_sub(1);
    }));
  } catch (const std::system_error&) {
    live_streams.fetch_sub(1);
    shared->stop.store(true);
  }
  return handle;
}

std::size_t live_turn_streams() { return live_streams.load(); }

}  // namespace vq::transport
