// A second process for the single-instance tests.
//
//   vq-os-instance-helper own <runtime folder> <api url or -> <answer>
//     settles the instance; prints "owner <pid>" or "none <reason>"; as owner it
//     accepts later starts and prints "callback" for each, then answers as <answer>
//     says: "done" (at once), "sleep:<ms>" (after that many milliseconds) or "drop"
//     (never); it runs until its standard input closes.
//   vq-os-instance-helper second <runtime folder> <api url or ->
//     settles the instance as a later start; prints "handed-over <owner pid or 0>",
//     "owner" or "none <reason>" and ends.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "vq-os/single_instance.hpp"

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  vq::os::InstanceRequest request;
  request.runtime_dir = argv[2];
  if (std::string(argv[3]) != "-") request.api_url = argv[3];
  auto outcome = vq::os::settle_single_instance(request);

  if (auto* none = std::get_if<vq::os::NoInstanceObjects>(&outcome)) {
    say("none " + std::string(vq::os::describe(none->reason)));
    return 0;
  }
  if (auto* handed = std::get_if<vq::os::HandedOver>(&outcome)) {
    say("handed-over " + std::to_string(handed->owner_pid.value_or(0)));
    return 0;
  }
  auto& first = std::get<vq::os::FirstInstance>(outcome);
  if (mode != "own" || argc < 5) {
    say("owner");
    return 0;
  }
  const std::string answer = argv[4];
  auto started = first.handles->start_activation_waiter([answer](vq::os::ShownAnswer shown) {
    say("callback");
    if (answer == "drop") return;
    if (answer.rfind("sleep:", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(answer.substr(6))));
    }
    shown.done();
  });
  if (!started) {
    say("none " + started.error());
    return 1;
  }
  say("owner " + std::to_string(::getpid()));
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}
