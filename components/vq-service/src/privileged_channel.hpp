// The privileged part's side of its socket, and the network part's: one request datagram, one
// answer datagram, a descriptor beside an answer where the request calls for one (the helper
// link's end, a received file opened as the person). The privileged part checks its peer once
// (SO_PEERCRED), takes no descriptor from it, and ends the connection at the first datagram
// that is not one of its requests; every refusal is told to its journal with the reason.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "privileged_request.hpp"
#include "vq-core/result.hpp"

namespace vq::service {

// What the privileged part does for each request; its own checks (the console's person, the
// helper it started, the handles it made) are inside. A descriptor returned is handed over and
// then closed here.
class PrivilegedActs {
 public:
  struct Outcome {
    PrivilegedStatus status = PrivilegedStatus::refused;
    std::uint32_t value = 0;
    std::string name;
    int fd = -1;  // handed to the peer with the answer; closed here afterwards
    int second_fd = -1;  // the same, after `fd` (start_helper: a pidfd of the helper)
  };
  virtual ~PrivilegedActs() = default;
  virtual Outcome start_helper() = 0;
  virtual Outcome stop_helper(std::uint32_t pid) = 0;
  virtual Outcome create_file(std::uint32_t handle, const std::string& name) = 0;
  virtual Outcome finish_file(std::uint32_t handle) = 0;
  virtual Outcome abort_file(std::uint32_t handle) = 0;
  virtual Outcome withdraw() = 0;
  virtual Outcome helper_ended(std::uint32_t pid) = 0;
};

// Who may ask: the network part's user, and (when set) a check of its process id.
struct PrivilegedPeer {
  uid_t uid = 0;
  std::function<bool(pid_t)> pid_ok;
};

// Serves one connection until the peer closes it or sends what is not a request. False when
// the peer was refused at once (another user, or another process).
bool serve_privileged_connection(int fd, const PrivilegedPeer& peer, PrivilegedActs& acts,
                                 const std::function<void(std::string_view)>& journal);

// One datagram and the descriptors that came with it (received close-on-exec; the caller owns
// them). None at the connection's end or on an error.
struct Datagram {
  std::vector<std::uint8_t> bytes;
  std::vector<int> fds;
  bool truncated = false;  // longer than kPrivilegedMessageMax, or descriptors cut off
};
std::optional<Datagram> receive_datagram(int fd);
// Sends the bytes, with the descriptors that are not -1 (in order). False on an error.
bool send_datagram(int fd, std::span<const std::uint8_t> bytes, int pass_fd = -1, int second_fd = -1);

// The network part's side: one request at a time, from any thread.
class PrivilegedClient {
 public:
  struct Reply {
    PrivilegedAnswer answer;
    int fd = -1;         // the caller owns it
    int second_fd = -1;  // start_helper's pidfd of the helper; the caller owns it
  };
  explicit PrivilegedClient(int fd) : fd_(fd) {}
  // A failure text when the privileged part cannot be reached or answered what was not asked.
  Result<Reply, std::string> ask(const PrivilegedRequest& request);

 private:
  std::mutex mutex_;
  int fd_;
};

}  // namespace vq::service
