// A test stand-in for the service's session loop: follows the console session with the real
// launch code and the real vq-helper, keeps the helper's gate fresh, and prints what happens:
//   started <pid> <session>   exited <pid> <code|none>   event <kind>   failed <log line>
// Usage: vq-helper-step-service <vq-helper> <seconds> [viewer,...]
// Standard input: "stop" ends the helper's session with StopSession; end of input ends the run.
// It follows the sessions the service follows; VQ_STEP_SECURE_DESKTOP set stands for a policy
// that allows the secure desktop.
// With VQ_STEP_SIGNAL_URL, VQ_STEP_SESSION_ID, VQ_STEP_DEVICE_ID and VQ_STEP_DEVICE_SEED (the
// device key's seed, 64 hex digits) it first joins that session on the organization server as
// the device and relays signals both ways between the helper and the session's participants:
//   signal <participant>   relayed <from>   (and "failed signal <error>" when it cannot join)
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>

#include "console_follower.hpp"
#include "console_session.hpp"
#include "followed_sessions.hpp"
#include "helper_launch.hpp"
#include "vq-agent/helper_link.hpp"
#include "vq-proto/constants.hpp"
#include "vq-signal/signal_client.hpp"

namespace {

using namespace vq::service;
namespace agent = ::velmarquin::agent::v1;
std::mutex print_mutex;

void say(const std::string& line) {
  std::lock_guard lock(print_mutex);
  std::cout << line << std::endl;
}

struct PrintLog final : DecisionSink {
  void log_decision_event(const DecisionEvent& e) override {
    const auto text = decision_event_text(e);
    if (text.rfind("helper_failed", 0) == 0) say("failed " + text);
  }
};

std::optional<vq::core::DeviceKey> key_from_hex(const std::string& hex) {
  vq::core::Ed25519Seed seed{};
  if (hex.size() != 2 * seed.size()) return std::nullopt;
  for (std::size_t i = 0; i < seed.size(); ++i) {
    const auto byte = hex.substr(2 * i, 2);
    if (byte.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
    seed[i] = static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16));
  }
  return vq::core::DeviceKey::from_seed(seed);
}

// The device's signalling connection in the session, when the environment names one.
struct DeviceSignal {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard = boost::asio::make_work_guard(io);
  std::thread thread;
  std::optional<vq::signal::SignalHandle> handle;

  // False when the environment names a session that cannot be joined.
  bool join() {
    const char* url = std::getenv("VQ_STEP_SIGNAL_URL");
    if (!url) return true;
    const char* session = std::getenv("VQ_STEP_SESSION_ID");
    const char* device = std::getenv("VQ_STEP_DEVICE_ID");
    const char* seed = std::getenv("VQ_STEP_DEVICE_SEED");
    auto key = key_from_hex(seed ? seed : "");
    if (!session || !device || !key) {
      say("failed signal: the session, device or key is missing");
      return false;
    }
    thread = std::thread([this] { io.run(); });
    vq::signal::AuthenticateParams params;
    params.url = url;
    params.session_id = session;
    params.client_version = std::string(vq::constants::kServiceClientVersion);
    params.credential = vq::signal::DeviceCredential{device, *key};
    params.limit = std::chrono::seconds(15);
    using Outcome = vq::Result<vq::signal::SignalHandle, vq::signal::SignalError>;
    std::promise<Outcome> promise;
    auto joined = promise.get_future();
    vq::signal::connect_and_authenticate(io, std::move(params), [&](Outcome o) { promise.set_value(std::move(o)); });
    auto outcome = joined.get();
    if (!outcome.ok()) {
      say("failed signal " + outcome.error().describe());
      return false;
    }
    handle.emplace(std::move(outcome).value());
    say("signal " + handle->participant_id);
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  // As the service does: its threads take SIGTERM and SIGINT through one waiting thread, so
  // every thread (and every child forked from one) starts with them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  const std::string program = argv[1];
  const auto seconds = std::chrono::seconds(std::stoi(argv[2]));
  std::vector<std::string> viewers;
  if (argc > 3) {
    std::stringstream list(argv[3]);
    for (std::string id; std::getline(list, id, ',');) viewers.push_back(id);
  }
  DeviceSignal device;
  if (!device.join()) return 1;
  auto sessions = std::make_shared<FollowedConsoleSessions>(std::make_shared<LogindConsoleSessions>(),
                                                            [] { return std::getenv("VQ_STEP_SECURE_DESKTOP") != nullptr; });
  HelperLauncher launcher({program, "/proc", sessions, std::make_shared<PrintLog>()});
  vq::agent::HelperLink link;
  ConsoleFollower follower;
  std::mutex mutex;
  std::vector<FollowEvent> reports;
  std::vector<std::thread> readers;
  launcher.on_exit([&](pid_t pid, std::optional<int> code) {
    say("exited " + std::to_string(pid) + " " + (code ? std::to_string(*code) : "none"));
    std::lock_guard lock(mutex);
    reports.push_back({FollowEvent::Kind::ended, {}, std::chrono::steady_clock::now()});
  });
  auto gate = [&] {
    agent::ToHelper m;
    auto& g = m.message.emplace<agent::GateState>();
    g.session_id = "step";
    g.viewers = viewers;
    g.input_policy.value = 1;
    return m;
  };
  std::atomic<bool> stop_line{false}, input_done{false};
  std::thread input([&] {
    for (std::string line; std::getline(std::cin, line);) {
      if (line == "stop") stop_line = true;
    }
    input_done = true;
  });
  input.detach();
  // The participants' signals to the helper.
  std::atomic<bool> finished{false};
  std::thread relay_in;
  if (device.handle) {
    relay_in = std::thread([&] {
      while (!finished) {
        auto event = device.handle->events.next_for(std::chrono::milliseconds(200));
        if (!event) {
          if (device.handle->events.ended()) break;
          continue;
        }
        if (auto* s = std::get_if<vq::signal::event::Signal>(&*event)) {
          say("relayed " + s->signal.from_participant_id);
          agent::ToHelper m;
          m.message.emplace<::velmarquin::session::v1::Signal>(std::move(s->signal));
          link.send(m);
        }
      }
    });
  }
  const auto end = std::chrono::steady_clock::now() + seconds;
  auto next_poll = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end && !input_done) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<FollowEvent> events;
    {
      std::lock_guard lock(mutex);
      events.swap(reports);
    }
    if (now >= next_poll) {
      next_poll = now + kConsolePollInterval;
      const auto s = sessions->active();
      events.push_back(s ? FollowEvent{FollowEvent::Kind::console, s->id, now} : FollowEvent{FollowEvent::Kind::no_console, {}, now});
    }
    for (const auto& e : events) {
      for (const auto& action : follower.pace_follow_restart(e)) {
        if (action.kind == FollowAction::Kind::stop) {
          agent::ToHelper m;
          m.message.emplace<agent::StopSession>();
          link.send(m);
          launcher.stop_helper();
          continue;
        }
        launcher.start_helper_async([&](std::optional<StartedHelper> started) {
          std::lock_guard lock(mutex);
          if (!started) {
            reports.push_back({FollowEvent::Kind::ended, {}, std::chrono::steady_clock::now()});
            return;
          }
          const int reader_fd = fcntl(started->link_fd, F_DUPFD_CLOEXEC, 3);
          link.replace(started->link_fd);
          close(started->link_fd);
          link.send(gate());
          auto [tx, rx] = vq::transport::unbounded_channel<vq::agent::HelperEvent>();
          std::optional<vq::signal::OutgoingSender> to_server;
          if (device.handle) to_server = device.handle->outgoing;
          readers.emplace_back([rx = std::move(rx), to_server]() mutable {
            vq::agent::HelperEvent got;
            while (rx.recv_until(std::chrono::steady_clock::time_point::max(), got) == vq::transport::RecvStatus::Item) {
              if (auto* gone = std::get_if<vq::agent::HelperGone>(&got.what)) {
                say("event gone " + gone->detail);
                break;
              }
              auto& from_helper = std::get<vq::agent::FromHelper>(got.what);
              say("event " + std::to_string(from_helper.message.index()));
              if (auto* signal = std::get_if<::velmarquin::session::v1::Signal>(&from_helper.message); signal && to_server) {
                to_server->send(vq::signal::Payload(std::move(*signal)));
              }
            }
          });
          vq::agent::spawn_helper_reader(reader_fd, tx, std::nullopt).let_go();
          say("started " + std::to_string(started->pid) + " " + started->session.id);
          reports.push_back({FollowEvent::Kind::started, started->session.id, std::chrono::steady_clock::now()});
        });
      }
    }
    if (stop_line.exchange(false)) {
      agent::ToHelper m;
      m.message.emplace<agent::StopSession>();
      link.send(m);
    } else {
      link.send(gate());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  agent::ToHelper m;
  m.message.emplace<agent::StopSession>();
  link.send(m);
  link.drop();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  launcher.stop_helper();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  finished = true;
  if (relay_in.joinable()) relay_in.join();
  if (device.handle) device.handle->outgoing.close();
  std::lock_guard lock(mutex);
  for (auto& r : readers) r.detach();
  std::_Exit(0);
}
