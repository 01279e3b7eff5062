// A one-request-at-a-time HTTP server on 127.0.0.1 that answers with scripted
// raw bytes and records what it received.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vq::signal::testing {

struct ReceivedRequest {
  std::string head;  // request line and headers
  std::string body;
};

// The test's thread and the serving thread share reply_ and requests_, so both are touched only
// under mu_; the socket and port are settled before the thread starts. A scripted reply stays in
// force for later requests until reply() replaces it.
class HttpStub {
 public:
  // Listens on 127.0.0.1, or on ::1 alone when asked.
  explicit HttpStub(bool ipv6_only = false) : ipv6_(ipv6_only) {
    sockaddr_storage a{};
    socklen_t len = 0;
    if (ipv6_) {
      fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      auto* six = reinterpret_cast<sockaddr_in6*>(&a);
      six->sin6_family = AF_INET6;
      six->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    } else {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      auto* four = reinterpret_cast<sockaddr_in*>(&a);
      four->sin_family = AF_INET;
      four->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    }
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The address was zeroed, so bind() asked for port 0 and the kernel picked a free one;
    // getsockname() has just read it back.
    port_ = ntohs(ipv6_ ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpStub() {
    // The serving thread polls fd_, so it has to be gone before the socket is closed. It notices
    // stop_ after at most one 50 ms poll while it waits.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string base_url() const {
    return (ipv6_ ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port_);
  }

  // The raw reply for the following requests; empty means never answer.
  void reply(std::string raw) {
    std::lock_guard lock(mu_);
    reply_ = std::move(raw);
  }
  void reply_status(int status, const std::string& body = "",
                    const std::string& type = "application/json") {
    std::string raw = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
    if (!body.empty()) raw += "Content-Type: " + type + "\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    reply(std::move(raw));
  }

  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void serve() {
    while (wait_readable(fd_)) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    std::string in;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    std::size_t need = 0;
    while (wait_readable(c)) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
      // The search covers all bytes received so far, so a blank line split over two reads is still
      // found. With head_end 100 and a Content-Length of 5, the loop reads on until 109 bytes are
      // in; without that header the body counts as empty.
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        const auto cl = in.find("Content-Length: ");
        need = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
      }
      if (head_end != std::string::npos && in.size() >= head_end + 4 + need) break;
    }
    if (head_end == std::string::npos) return;
    std::string raw;
    {
      std::lock_guard lock(mu_);
      // The head keeps the line break after its last header, so a search for a full header line
      // works there too.
      requests_.push_back({in.substr(0, head_end + 2), in.substr(head_end + 4)});
      // Copied so that the send below runs without the lock.
      raw = reply_;
    }
    if (raw.empty()) {
      // Holds the connection open and discards input until the client hangs up or the stub stops,
      // so the client meets silence and not a close.
      while (wait_readable(c)) {
        if (::recv(c, buf, sizeof buf, 0) <= 0) return;
      }
      return;
    }
    std::size_t sent = 0;
    while (sent < raw.size()) {
      // A client that has already left gives an error here, where a plain send would raise SIGPIPE
      // and kill the test process.
      const ssize_t n = ::send(c, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  bool ipv6_ = false;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::string reply_;
  std::vector<ReceivedRequest> requests_;
  std::thread thread_;
};

}  // namespace vq::signal::testing
