// A test stand-in for the service's session loop: follows the console session with the real
// launch code and the real vq-helper, keeps the helper's gate fresh, and prints what happens:
//   started <pid> <session>   exited <pid> <code|none>   event <kind>   failed <log line>
// Usage: vq-helper-step-service <vq-helper> <seconds> [viewer,...]
// Standard input: "stop" ends the helper's session with StopSession; end of input ends the run.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "console_follower.hpp"
#include "console_session.hpp"
#include "helper_launch.hpp"
#include "vq-agent/helper_link.hpp"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string program = argv[1];
  const auto seconds = std::chrono::seconds(std::stoi(argv[2]));
  std::vector<std::string> viewers;
  if (argc > 3) {
    std::stringstream list(argv[3]);
    for (std::string id; std::getline(list, id, ',');) viewers.push_back(id);
  }
  auto sessions = std::make_shared<LogindConsoleSessions>();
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
          const int reader_fd = dup(started->link_fd);
          link.replace(started->link_fd);
          close(started->link_fd);
          link.send(gate());
          auto [tx, rx] = vq::transport::unbounded_channel<vq::agent::HelperEvent>();
          readers.emplace_back([rx = std::move(rx)]() mutable {
            vq::agent::HelperEvent got;
            while (rx.recv_until(std::chrono::steady_clock::time_point::max(), got) == vq::transport::RecvStatus::Item) {
              if (auto* gone = std::get_if<vq::agent::HelperGone>(&got.what)) {
                say("event gone " + gone->detail);
                break;
              }
              say("event " + std::to_string(std::get<vq::agent::FromHelper>(got.what).message.index()));
            }
          });
          readers.push_back(vq::agent::spawn_helper_reader(reader_fd, tx, std::nullopt));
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
  std::lock_guard lock(mutex);
  for (auto& r : readers) r.detach();
  std::_Exit(0);
}
