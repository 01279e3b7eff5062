/*
 * Carries privileged requests and their answers as single datagrams over a connected socket, with
 * code for both ends. The serving loop checks the peer's credentials, then receives, decodes,
 * passes the request to the acts object and answers, one request at a time. The client sends under
 * its mutex and waits for an answer of the same kind. Both ends use the same two datagram
 * functions, so the length limit and the handling of descriptors match in both directions.
 */
#include "privileged_channel.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>
#include <variant>

namespace vq::service {

namespace {

// More room than the two descriptors an answer may carry, so a few surplus ones still arrive, can
// be counted and get closed.
constexpr std::size_t kMaxFds = 4;

void close_all(const std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
}

// The last branch takes whatever type is left as a withdrawal, so a type added to the request
// variant needs its own branch before it.
PrivilegedActs::Outcome act_on(PrivilegedActs& acts, const PrivilegedRequest& request) {
  return std::visit(
      [&acts](const auto& r) -> PrivilegedActs::Outcome {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, privileged::StartHelper>) return acts.start_helper();
        else if constexpr (std::is_same_v<T, privileged::StopHelper>) return acts.stop_helper(r.pid);
        else if constexpr (std::is_same_v<T, privileged::CreateFile>) return acts.create_file(r.handle, r.name);
        else if constexpr (std::is_same_v<T, privileged::FinishFile>) return acts.finish_file(r.handle);
        else if constexpr (std::is_same_v<T, privileged::AbortFile>) return acts.abort_file(r.handle);
        else if constexpr (std::is_same_v<T, privileged::HelperEnded>) return acts.helper_ended(r.pid);
        else return acts.withdraw();
      },
      request);
}

std::string_view kind_word(PrivilegedKind kind) {
  switch (kind) {
    case PrivilegedKind::start_helper: return "start_helper";
    case PrivilegedKind::stop_helper: return "stop_helper";
    case PrivilegedKind::create_file: return "create_file";
    case PrivilegedKind::finish_file: return "finish_file";
    case PrivilegedKind::abort_file: return "abort_file";
    case PrivilegedKind::helper_ended: return "helper_ended";
    case PrivilegedKind::withdraw: break;
  }
  return "withdraw";
}

}  // namespace

std::optional<Datagram> receive_datagram(int fd) {
  Datagram d;
  // The spare byte tells a datagram of exactly the limit, which is accepted, from one that is a
  // byte longer.
  d.bytes.resize(kPrivilegedMessageMax + 1);
  iovec iov{d.bytes.data(), d.bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  // Close-on-exec is set as the descriptors arrive, leaving no moment in which a program started
  // by another thread could inherit them.
  do n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len counts the header too: with a 16-byte header, two descriptors give 24, and (24 -
    // 16) / 4 = 2.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int received = -1;
      std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      d.fds.push_back(received);
    }
  }
  // Descriptors already collected are returned even when this is set, so the caller must close
  // them on that path too.
  d.truncated = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || static_cast<std::size_t>(n) > kPrivilegedMessageMax;
  d.bytes.resize(std::min(static_cast<std::size_t>(n), kPrivilegedMessageMax + 1));
  return d;
}

bool send_datagram(int fd, std::span<const std::uint8_t> bytes, int pass_fd, int second_fd) {
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  int pass[2];
  std::size_t count = 0;
  // Negative values are skipped, so a second descriptor given alone travels first and arrives as
  // the receiver's first.
  for (int f : {pass_fd, second_fd})
    if (f >= 0) pass[count++] = f;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof pass)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (count > 0) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(c), pass, count * sizeof(int));
  }
  ssize_t n;
  // MSG_NOSIGNAL turns a peer that has gone into a failed send instead of a SIGPIPE, which would
  // by default end the process.
  do n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(bytes.size());
}

// The caller keeps ownership of fd. True means the peer was accepted, even if it asked nothing;
// run_privileged ends on true and accepts another connection on false.
bool serve_privileged_connection(int fd, const PrivilegedPeer& peer, PrivilegedActs& acts,
                                 const std::function<void(std::string_view)>& journal) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    journal("privileged part: the peer cannot be known; refused");
    return false;
  }
  if (cred.uid != peer.uid || (peer.pid_ok && !peer.pid_ok(cred.pid))) {
    journal("privileged part: refused a connection from uid " + std::to_string(cred.uid) + " pid " +
            std::to_string(cred.pid));
    return false;
  }
  for (;;) {
    auto datagram = receive_datagram(fd);
    if (!datagram) return true;
    // Tested before truncation, so a datagram that is both too long and carrying descriptors still
    // has them closed.
    if (!datagram->fds.empty()) {
      close_all(datagram->fds);
      journal("privileged part: refused a request that carried descriptors; connection ended");
      return true;
    }
    if (datagram->truncated) {
      journal("privileged part: refused a request: too_long; connection ended");
      return true;
    }
    const auto request = decode_privileged_request(datagram->bytes);
    if (!request.ok()) {
      journal("privileged part: refused a request: " + std::string(request_fault_word(request.error())) +
              "; connection ended");
      return true;
    }
    const PrivilegedKind kind = privileged_kind(*request);
    auto outcome = act_on(acts, *request);
    // An act that fails is still answered with its status, and the connection goes on; only a
    // malformed request or a failed send ends it.
    if (outcome.status != PrivilegedStatus::done)
      journal("privileged part: " + std::string(kind_word(kind)) + " not done (status " +
              std::to_string(static_cast<int>(outcome.status)) + ")");
    const auto answer = encode_privileged_answer({kind, outcome.status, outcome.value, outcome.name});
    const bool done = outcome.status == PrivilegedStatus::done;
    const bool sent = send_datagram(fd, answer, done ? outcome.fd : -1, done ? outcome.second_fd : -1);
    // A sent descriptor is a duplicate held by the kernel for the peer, so these are closed
    // whether or not the send worked, and also when the status withheld them.
    if (outcome.fd >= 0) ::close(outcome.fd);
    if (outcome.second_fd >= 0) ::close(outcome.second_fd);
    if (!sent) return true;
  }
}

// The lock spans both send and receive, since an answer carries no request number and is matched
// by order and kind; a slow act therefore holds up other threads. A refusal is still a successful
// Result, so callers must check answer.status.
Result<PrivilegedClient::Reply, std::string> PrivilegedClient::ask(const PrivilegedRequest& request) {
  std::lock_guard lock(mutex_);
  if (!send_datagram(fd_, encode_privileged_request(request)))
    return err(std::string("the privileged part cannot be reached: ") + std::strerror(errno));
  auto datagram = receive_datagram(fd_);
  if (!datagram) return err(std::string("the privileged part ended the connection"));
  const auto close_fds = [&] { close_all(datagram->fds); };
  // Two descriptors only with a started helper (its link and its pidfd), else one at most.
  const std::size_t most = std::holds_alternative<privileged::StartHelper>(request) ? 2 : 1;
  if (datagram->truncated || datagram->fds.size() > most) {
    close_fds();
    return err(std::string("the privileged part's answer is not one"));
  }
  auto answer = decode_privileged_answer(datagram->bytes);
  if (!answer.ok() || answer->kind != privileged_kind(request)) {
    close_fds();
    return err(std::string("the privileged part's answer is not one"));
  }
  Reply reply{std::move(*answer), datagram->fds.empty() ? -1 : datagram->fds[0],
              datagram->fds.size() > 1 ? datagram->fds[1] : -1};
  return reply;
}

}  // namespace vq::service
