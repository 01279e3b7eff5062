#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vq::os {

struct RunResult {
  bool started = false;
  bool timed_out = false;
  int status = -1;   // exit code when it exited
  std::string said;  // what it wrote to standard error (its last 2 KiB at most, on one line)
};

// Runs a program found on PATH with arguments (no shell), standard input and output on
// /dev/null, standard error kept for the caller's message, and waits at most the limit; a
// program still running then is killed.
RunResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace vq::os
