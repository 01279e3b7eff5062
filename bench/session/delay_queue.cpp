// A delaying queue for the shaped-link bench: every packet that iptables hands to NFQUEUE number
// <queue> is let through <delay_ms> after it came, in the order it came. (This kernel has no
// netem.) Runs until SIGTERM or SIGINT; prints "ready" once bound, and on leaving the number of
// packets passed; on stderr, how late the verdicts came after they were due (this program runs
// on the loaded machine too: what it adds to the delay is the link's, for every sender alike).
// It asks for a real-time policy (the bench runs as root) so that the link keeps its delay
// however busy the senders' machine is; refused, it runs as before and says so.
// Usage: vq-bench-delay-queue <queue> <delay_ms>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stopping = 0;
void on_signal(int) { stopping = 1; }

struct Held {
  std::uint32_t id;
  Clock::time_point due;
};

struct State {
  std::deque<Held> held;
  std::chrono::milliseconds delay{0};
  std::uint64_t passed = 0;
  std::vector<float> late_ms;  // per verdict
};

int on_packet(nfq_q_handle*, nfgenmsg*, nfq_data* data, void* context) {
  auto* state = static_cast<State*>(context);
  const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
  if (header) state->held.push_back({ntohl(header->packet_id), Clock::now() + state->delay});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <queue> <delay_ms>\n", argv[0]);
    return 2;
  }
  const int queue = std::atoi(argv[1]);
  State state;
  state.delay = std::chrono::milliseconds(std::atoi(argv[2]));

  nfq_handle* handle = nfq_open();
  if (!handle) {
    std::perror("nfq_open");
    return 1;
  }
  nfq_q_handle* q = nfq_create_queue(handle, static_cast<std::uint16_t>(queue), &on_packet, &state);
  if (!q) {
    std::perror("nfq_create_queue");
    return 1;
  }
  // Only the packet's id travels to us: its verdict is all we give.
  nfq_set_mode(q, NFQNL_COPY_META, 0);
  nfq_set_queue_maxlen(q, 20000);
  // Should this program fall behind, the kernel lets packets pass rather than drop them.
  nfq_set_queue_flags(q, NFQA_CFG_F_FAIL_OPEN, NFQA_CFG_F_FAIL_OPEN);
  const int fd = nfq_fd(handle);
  int size = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  sched_param priority{};
  priority.sched_priority = 10;
  if (sched_setscheduler(0, SCHED_FIFO, &priority) != 0) std::perror("delay queue: no real-time policy (sched_setscheduler)");
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  std::printf("ready\n");
  std::fflush(stdout);

  alignas(8) char buffer[65536];
  while (!stopping) {
    int wait_ms = 100;
    if (!state.held.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(state.held.front().due - Clock::now()).count();
      wait_ms = left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) > 0) {
      // Take everything waiting before giving verdicts.
      while (true) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        nfq_handle_packet(handle, buffer, static_cast<int>(n));
      }
    }
    const auto now = Clock::now();
    while (!state.held.empty() && state.held.front().due <= now) {
      state.late_ms.push_back(std::chrono::duration<float, std::milli>(now - state.held.front().due).count());
      nfq_set_verdict(q, state.held.front().id, NF_ACCEPT, 0, nullptr);
      state.held.pop_front();
      ++state.passed;
    }
  }
  for (const auto& h : state.held) nfq_set_verdict(q, h.id, NF_ACCEPT, 0, nullptr);
  nfq_destroy_queue(q);
  nfq_close(handle);
  std::printf("passed %llu\n", static_cast<unsigned long long>(state.passed));
  auto& late = state.late_ms;
  if (!late.empty()) {
    std::sort(late.begin(), late.end());
    const auto at = [&](double p) { return late[std::min(late.size() - 1, static_cast<std::size_t>(p * late.size()))]; };
    const auto over = late.end() - std::upper_bound(late.begin(), late.end(), 20.0f);
    std::fprintf(stderr, "delay queue: %zu verdicts late by median %.1f ms, p95 %.1f, p99 %.1f, most %.1f; %td over 20 ms\n",
                 late.size(), at(0.5), at(0.95), at(0.99), late.back(), over);
  }
  return 0;
}
