// A real TURN server for tests: Debian's coturn on 127.0.0.1 with long-term
// credentials user/pass, TLS with a test certificate, loopback peers allowed;
// and a UDP echo peer to reach through it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../../vq-signal/tests/test_ca.hpp"
#include "vq-transport/relay/turn_client.hpp"

namespace vq::transport::testing {

using namespace std::chrono_literals;

inline constexpr const char* kTurnServer = "/usr/bin/turnserver";

inline int udp_socket(std::uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Two free ports in a row of nothing else: good enough on a quiet loopback.
inline std::uint16_t free_port() {
  std::uint16_t port = 0;
  const int fd = udp_socket(&port);
  close(fd);
  return port;
}

inline bool tcp_accepts(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

class Coturn {
 public:
  Coturn(const std::filesystem::path& folder, const signal::testing::TestCertificates& certs)
      : folder_(folder), certs_(certs), port_(free_port()), tls_port_(free_port()) {}
  ~Coturn() { stop(); }

  bool start() {
    const std::string relay_min = std::to_string(40000 + (getpid() % 200) * 100);
    const std::string relay_max = std::to_string(40000 + (getpid() % 200) * 100 + 99);
    std::vector<std::string> args = {
        kTurnServer, "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
        "--listening-port=" + std::to_string(port_), "--tls-listening-port=" + std::to_string(tls_port_),
        "--cert=" + certs_.server_cert.string(), "--pkey=" + certs_.server_key.string(), "--lt-cred-mech",
        "--user=user:pass", "--realm=example.org", "--allow-loopback-peers", "--no-cli", "--no-dtls",
        "--min-port=" + relay_min, "--max-port=" + relay_max, "--log-file=" + (folder_ / "turn.log").string(),
        "--simple-log", "--no-stdout-log", "--pidfile=" + (folder_ / "turn.pid").string(),
        "--userdb=" + (folder_ / "turndb").string()};
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execv(kTurnServer, argv.data());
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      if (tcp_accepts(port_) && tcp_accepts(tls_port_)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  SocketAddr address(RelayTransport transport) const {
    return *SocketAddr::parse_ip("127.0.0.1", transport == RelayTransport::tls ? tls_port_ : port_);
  }

 private:
  std::filesystem::path folder_;
  signal::testing::TestCertificates certs_;
  std::uint16_t port_;
  std::uint16_t tls_port_;
  pid_t pid_ = -1;
};

// A UDP peer that sends back whatever it receives.
class EchoPeer {
 public:
  EchoPeer() : fd_(udp_socket(&port_)), thread_([this] { run(); }) {}
  ~EchoPeer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  SocketAddr address() const { return *SocketAddr::parse_ip("127.0.0.1", port_); }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      std::uint8_t buffer[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) sendto(fd_, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  std::uint16_t port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A fresh coturn for each test, with its own folder and test certificates, reached over the
// transport the test's parameter names. Skips when coturn is not installed.
class CoturnTest : public ::testing::TestWithParam<RelayTransport> {
 protected:
  explicit CoturnTest(std::string folder_prefix) : folder_prefix_(std::move(folder_prefix)) {}
  void SetUp() override {
    if (access(kTurnServer, X_OK) != 0) GTEST_SKIP() << "coturn is not installed";
    folder_ = std::filesystem::temp_directory_path() / (folder_prefix_ + std::to_string(getpid()) + "-" +
                                                       std::to_string(static_cast<int>(GetParam())));
    std::filesystem::create_directories(folder_);
    certs_ = signal::testing::make_test_certificates(folder_);
    // The ports were free a moment ago; on a busy machine another program may take one
    // first, so a server that does not come up is tried again on fresh ports.
    for (int attempt = 0; attempt < 3 && !coturn_; ++attempt) {
      coturn_ = std::make_unique<Coturn>(folder_, certs_);
      if (!coturn_->start()) coturn_.reset();
    }
    ASSERT_TRUE(coturn_) << "coturn did not start";
  }
  void TearDown() override {
    coturn_.reset();
    std::filesystem::remove_all(folder_);
  }

  std::string folder_prefix_;
  std::filesystem::path folder_;
  signal::testing::TestCertificates certs_;
  std::unique_ptr<Coturn> coturn_;
};

}  // namespace vq::transport::testing
