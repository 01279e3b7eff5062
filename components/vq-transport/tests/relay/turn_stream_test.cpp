#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <mutex>
#include <thread>

#include "../../../vq-signal/tests/test_ca.hpp"
#include "vq-transport/relay/turn_stream.hpp"

namespace vq::transport {
namespace {

using namespace std::chrono_literals;

Bytes channel_data(std::uint16_t length, std::uint8_t fill = 0xAB) {
  Bytes b = {0x40, 0x00, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  b.insert(b.end(), length, fill);
  while (b.size() % 4 != 0) b.push_back(0);
  return b;
}
Bytes stun_message(std::uint16_t type, std::uint16_t length) {
  Bytes b = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
             static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
             0x21, 0x12, 0xA4, 0x42};
  b.resize(20 + length, 0x11);
  return b;
}
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(TurnFraming, CutsWholeMessages) {
  // ChannelData of length 5 occupies 12 bytes and is delivered with its padding.
  Bytes buffer = join({channel_data(5), channel_data(0), stun_message(0x0103, 0)});
  Bytes message;
  ASSERT_EQ(take_frame(buffer, message), FrameStatus::complete);
  EXPECT_EQ(message.size(), 12u);
  ASSERT_EQ(take_frame(buffer, message), FrameStatus::complete);
  EXPECT_EQ(message, (Bytes{0x40, 0x00, 0x00, 0x00}));
  ASSERT_EQ(take_frame(buffer, message), FrameStatus::complete);
  EXPECT_EQ(message.size(), 20u);
  EXPECT_EQ(take_frame(buffer, message), FrameStatus::need_more);

  // A partial message waits for the rest.
  Bytes whole = stun_message(0x0113, 8);
  Bytes part(whole.begin(), whole.begin() + 10);
  EXPECT_EQ(take_frame(part, message), FrameStatus::need_more);
  part.insert(part.end(), whole.begin() + 10, whole.end());
  ASSERT_EQ(take_frame(part, message), FrameStatus::complete);
  EXPECT_EQ(message, whole);

  for (std::uint8_t first : {0x04, 0x3F, 0x50, 0xFF}) {
    Bytes bad = {first, 0, 0, 0};
    EXPECT_EQ(take_frame(bad, message), FrameStatus::not_turn) << int(first);
  }
}

TEST(TurnBacklog, LimitsByKind) {
  EXPECT_EQ(WriteBacklog::limit_for(channel_data(4)), WriteBacklog::kDataLimit);
  EXPECT_EQ(WriteBacklog::limit_for(stun_message(0x0016, 0)), WriteBacklog::kDataLimit);  // Send indication
  EXPECT_EQ(WriteBacklog::limit_for(stun_message(0x0004, 0)), WriteBacklog::kOtherLimit); // Refresh request
  EXPECT_EQ(WriteBacklog::limit_for(Bytes{0x40}), WriteBacklog::kOtherLimit);            // too short to tell

  WriteBacklog backlog;
  ASSERT_TRUE(backlog.offer(Bytes(131072 - 20, 0x40)));  // data up to exactly its limit
  EXPECT_TRUE(backlog.offer(stun_message(0x0016, 0)));
  EXPECT_EQ(backlog.total(), 131072u);
  EXPECT_FALSE(backlog.offer(stun_message(0x0016, 0)));  // one more indication: discarded
  EXPECT_TRUE(backlog.offer(stun_message(0x0004, 0)));   // a request of the same size still fits

  // A partly sent message keeps its rest before anything later.
  WriteBacklog order;
  order.offer(Bytes{0x40, 0, 0, 4, 1, 2, 3, 4});
  order.offer(Bytes{0x40, 0, 0, 0});
  order.advance(3);
  EXPECT_EQ(order.unsent().size(), 5u);
  EXPECT_EQ(order.unsent()[0], 4);
  order.advance(5);
  EXPECT_EQ(order.unsent().size(), 4u);
  EXPECT_EQ(order.total(), 4u);
}

TEST(TurnTls, ServerNames) {
  struct Case {
    const char* host;
    const char* name;  // nullptr: none
  };
  const Case cases[] = {
      {"turn.example.org", "turn.example.org"},
      {"turn.example.org.", "turn.example.org."},
      {"relay_1.example", "relay_1.example"},
      {"127.0.0.1", "127.0.0.1"},
      {"2001:db8::1", "2001:db8::1"},
      {"-bad.example", nullptr},
      {"bad-.example", nullptr},
      {"a..b", nullptr},
      {"1.2.3.999", nullptr},     // digits-only last label, and not an address
      {"host name", nullptr},
      {"//192.0.2.1", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto name = tls_server_name(c.host);
    if (c.name) {
      ASSERT_TRUE(name.has_value());
      EXPECT_EQ(*name, c.name);
    } else {
      EXPECT_FALSE(name.has_value());
    }
  }
  EXPECT_FALSE(tls_server_name(std::string(64, 'a') + ".example").has_value());
}

// Collects what a stream delivers, and whether it closed. The stream thread
// holds it too, since it may still be finishing when a test ends.
struct Sink : std::enable_shared_from_this<Sink> {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Bytes> messages;
  int closed = 0;

  StreamCallbacks callbacks() {
    auto self = shared_from_this();
    return {[self](Bytes b) {
              std::lock_guard lock(self->mutex);
              self->messages.push_back(std::move(b));
              self->cv.notify_all();
              return true;
            },
            [self] {
              std::lock_guard lock(self->mutex);
              ++self->closed;
              self->cv.notify_all();
            }};
  }
  bool wait_messages(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return messages.size() >= n; });
  }
  bool wait_closed() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return closed > 0; });
  }
};

// A TCP socket listening on a free loopback port, with the given backlog.
int loopback_listener(int backlog, std::uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, backlog);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// One loopback server connection, plain or TLS.
class LoopbackServer {
 public:
  explicit LoopbackServer(SSL_CTX* tls = nullptr) : tls_(tls) {
    listen_fd_ = loopback_listener(4, port_);
  }
  ~LoopbackServer() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    close(listen_fd_);
  }
  SocketAddr address() const { return *SocketAddr::parse_ip("127.0.0.1", port_); }

  // Accepts (and for TLS, completes the handshake); false when the client gave up.
  bool accept_one() {
    timeval tv{10, 0};
    setsockopt(listen_fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    fd_ = accept(listen_fd_, nullptr, nullptr);
    if (fd_ < 0) return false;
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!tls_) return true;
    ssl_ = SSL_new(tls_);
    SSL_set_fd(ssl_, fd_);
    return SSL_accept(ssl_) == 1;
  }
  void write(const Bytes& b) {
    if (ssl_) {
      SSL_write(ssl_, b.data(), static_cast<int>(b.size()));
    } else {
      ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
    }
  }
  Bytes read_exactly(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      const int r = ssl_ ? SSL_read(ssl_, out.data() + got, static_cast<int>(n - got))
                         : static_cast<int>(::recv(fd_, out.data() + got, n - got, 0));
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  void hang_up() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  }

 private:
  SSL_CTX* tls_;
  int listen_fd_ = -1;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::uint16_t port_ = 0;
};

TEST(TurnStream, CarriesMessagesBothWaysOverTcp) {
  LoopbackServer server;
  auto sink_ptr = std::make_shared<Sink>();
  Sink& sink = *sink_ptr;
  auto handle = start_turn_stream(server.address(), std::nullopt, sink.callbacks());
  // Queued while still connecting: taken in by the first pass.
  const Bytes allocate = stun_message(0x0003, 8);
  const Bytes data = channel_data(5);
  handle->send(allocate);
  handle->send(data);
  ASSERT_TRUE(server.accept_one());
  EXPECT_EQ(server.read_exactly(allocate.size() + data.size()), join({allocate, data}));

  // Three messages in one write, then one message split over two writes.
  server.write(join({stun_message(0x0103, 4), channel_data(1), channel_data(8)}));
  const Bytes split = stun_message(0x0113, 12);
  server.write(Bytes(split.begin(), split.begin() + 7));
  ASSERT_TRUE(sink.wait_messages(3));
  std::this_thread::sleep_for(50ms);  // let the stream see the partial message first
  server.write(Bytes(split.begin() + 7, split.end()));
  ASSERT_TRUE(sink.wait_messages(4));
  EXPECT_EQ(sink.messages[1], channel_data(1));
  EXPECT_EQ(sink.messages[3], split);

  // Something that is not TURN ends the stream, and `closed` follows once.
  server.write(Bytes{0x05, 0, 0, 0});
  ASSERT_TRUE(sink.wait_closed());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sink.closed, 1);
}

TEST(TurnStream, EndsWhenAskedWhenRefusedAndWhenTheServerHangsUp) {
  {
    LoopbackServer server;
    auto sink_ptr = std::make_shared<Sink>();
    Sink& sink = *sink_ptr;
    auto handle = start_turn_stream(server.address(), std::nullopt, sink.callbacks());
    ASSERT_TRUE(server.accept_one());
    handle.reset();  // an idle stream ends once asked
    EXPECT_TRUE(sink.wait_closed());
  }
  {
    SocketAddr nobody;
    {
      LoopbackServer gone;  // a port that was just free again
      nobody = gone.address();
    }
    auto sink_ptr = std::make_shared<Sink>();
    Sink& sink = *sink_ptr;
    auto handle = start_turn_stream(nobody, std::nullopt, sink.callbacks());
    EXPECT_TRUE(sink.wait_closed());
    handle->send(Bytes{0x40, 0, 0, 0});  // discarded, never blocks
  }
  {
    LoopbackServer server;
    auto sink_ptr = std::make_shared<Sink>();
    Sink& sink = *sink_ptr;
    auto handle = start_turn_stream(server.address(), std::nullopt, sink.callbacks());
    ASSERT_TRUE(server.accept_one());
    server.hang_up();
    EXPECT_TRUE(sink.wait_closed());
  }
}

class TurnStreamTls : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("vq-turn-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    certs_ = signal::testing::make_test_certificates(folder_);
    server_ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(server_ctx_, certs_.server_cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(server_ctx_, certs_.server_key.c_str(), SSL_FILETYPE_PEM);
  }
  void TearDown() override {
    SSL_CTX_free(server_ctx_);
    std::filesystem::remove_all(folder_);
  }
  std::filesystem::path folder_;
  signal::testing::TestCertificates certs_;
  SSL_CTX* server_ctx_ = nullptr;
};

TEST_F(TurnStreamTls, CarriesMessagesWithTheTestCaOnly) {
  auto trusted = make_turn_tls_config(certs_.ca_cert.string());
  ASSERT_NE(trusted, nullptr);
  {
    LoopbackServer server(server_ctx_);
    auto sink_ptr = std::make_shared<Sink>();
    Sink& sink = *sink_ptr;
    auto handle = start_turn_stream(server.address(), TlsStreamSettings{trusted, "127.0.0.1"}, sink.callbacks());
    handle->send(stun_message(0x0003, 8));
    ASSERT_TRUE(server.accept_one());
    EXPECT_EQ(server.read_exactly(28), stun_message(0x0003, 8));
    server.write(join({stun_message(0x0103, 0), channel_data(3)}));
    ASSERT_TRUE(sink.wait_messages(2));
    EXPECT_EQ(sink.messages[1], channel_data(3));
    EXPECT_EQ(sink.closed, 0);
  }
  // The system store alone does not know the test CA; a name the certificate
  // does not carry fails too.
  const std::pair<std::shared_ptr<const TurnTlsConfig>, std::string> refused[] = {
      {make_turn_tls_config(std::nullopt), "127.0.0.1"},
      {trusted, "localhost"},
  };
  for (const auto& [config, name] : refused) {
    SCOPED_TRACE(name);
    LoopbackServer server(server_ctx_);
    auto sink_ptr = std::make_shared<Sink>();
    Sink& sink = *sink_ptr;
    auto handle = start_turn_stream(server.address(), TlsStreamSettings{config, name}, sink.callbacks());
    handle->send(stun_message(0x0003, 8));
    EXPECT_FALSE(server.accept_one());
    EXPECT_TRUE(sink.wait_closed());
    EXPECT_TRUE(sink.messages.empty());
  }
}

TEST_F(TurnStreamTls, ASilentServerEndsTheHandshakeAtItsLimit) {
  auto trusted = make_turn_tls_config(certs_.ca_cert.string());
  LoopbackServer silent;  // accepts, then never speaks TLS
  auto sink_ptr = std::make_shared<Sink>();
  Sink& sink = *sink_ptr;
  StreamTimings timings;
  timings.handshake_read_timeout = 300ms;
  auto handle = start_turn_stream(silent.address(), TlsStreamSettings{trusted, "127.0.0.1"}, sink.callbacks(), timings);
  ASSERT_TRUE(silent.accept_one());
  EXPECT_TRUE(sink.wait_closed());
  EXPECT_TRUE(sink.messages.empty());
}

// A listener whose queue is full: a further connect to it waits for an answer
// that never comes.
class FullListener {
 public:
  FullListener() {
    listen_fd_ = loopback_listener(0, port_);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    filler_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    connect(filler_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);  // takes the one place
  }
  ~FullListener() {
    close(filler_fd_);
    close(listen_fd_);
  }
  SocketAddr address() const { return *SocketAddr::parse_ip("127.0.0.1", port_); }

  // True once a connect to this listener waits for its answer (SYN_SENT).
  bool wait_connect_pending() const {
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port_);
    for (int i = 0; i < 1000; ++i) {
      std::ifstream table("/proc/net/tcp");
      std::string line;
      std::getline(table, line);  // headings
      while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (remote.ends_with(wanted) && state == "02") return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  int listen_fd_ = -1;
  int filler_fd_ = -1;
  std::uint16_t port_ = 0;
};

// Dropping the handle stops the thread wherever it waits and returns only once
// it has ended, `closed` reported. The limits are an hour: a stop that waited
// for them would hang the test.
TEST_F(TurnStreamTls, DroppingTheHandleEndsTheThreadWhereverItWaits) {
  auto trusted = make_turn_tls_config(certs_.ca_cert.string());
  ASSERT_NE(trusted, nullptr);
  StreamTimings patient;
  patient.connect_timeout = std::chrono::hours(1);
  patient.handshake_read_timeout = std::chrono::hours(1);
  enum class Stage { connecting, handshaking, connected };
  for (const Stage stage : {Stage::connecting, Stage::handshaking, Stage::connected}) {
    SCOPED_TRACE(static_cast<int>(stage));
    auto sink = std::make_shared<Sink>();
    auto start = [&](SocketAddr server) {
      return start_turn_stream(server, TlsStreamSettings{trusted, "127.0.0.1"}, sink->callbacks(), patient);
    };
    if (stage == Stage::connecting) {
      FullListener full;
      auto handle = start(full.address());
      ASSERT_TRUE(full.wait_connect_pending());
      handle.reset();
    } else if (stage == Stage::handshaking) {
      LoopbackServer silent;  // accepts, reads the client's hello, never answers
      auto handle = start(silent.address());
      ASSERT_TRUE(silent.accept_one());
      ASSERT_EQ(silent.read_exactly(5).size(), 5u);
      handle.reset();
    } else {
      LoopbackServer server(server_ctx_);
      auto handle = start(server.address());
      ASSERT_TRUE(server.accept_one());
      handle.reset();
    }
    {
      std::lock_guard lock(sink->mutex);
      EXPECT_EQ(sink->closed, 1);
      EXPECT_TRUE(sink->messages.empty());
    }
    EXPECT_EQ(live_turn_streams(), 0u);
  }
}

// A callback that drops the last hold on its own stream cannot wait for the
// thread it runs on: the thread ends by itself right after and reports
// `closed` once.
TEST(TurnStream, DroppedFromItsOwnCallbackEndsByItself) {
  LoopbackServer server;
  auto sink = std::make_shared<Sink>();
  struct Slot {
    std::mutex mutex;
    std::unique_ptr<StreamHandle> handle;
  };
  auto slot = std::make_shared<Slot>();
  StreamCallbacks callbacks = sink->callbacks();
  callbacks.deliver = [slot, deliver = callbacks.deliver](Bytes message) {
    deliver(std::move(message));
    std::unique_ptr<StreamHandle> last;
    {
      std::lock_guard lock(slot->mutex);
      last = std::move(slot->handle);
    }
    last.reset();  // on the stream thread itself
    return true;
  };
  {
    auto handle = start_turn_stream(server.address(), std::nullopt, callbacks);
    std::lock_guard lock(slot->mutex);
    slot->handle = std::move(handle);
  }
  ASSERT_TRUE(server.accept_one());
  server.write(channel_data(4));
  ASSERT_TRUE(sink->wait_closed());
  for (int i = 0; i < 1000 && live_turn_streams() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(live_turn_streams(), 0u);
  std::lock_guard lock(sink->mutex);
  EXPECT_EQ(sink->closed, 1);
  EXPECT_EQ(sink->messages.size(), 1u);
}

}  // namespace
}  // namespace vq::transport
