// The desktop program's command line, read before anything else starts (no display, no window
// toolkit, no web engine): --help and --version answer and end the program, and a word the
// program does not take is named and refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vq::app::shell {

struct ProgramOptions {
  bool start = true;  // false: the program ends at once with `code`, after printing `out` and `err`
  int code = 0;
  std::string out;    // for standard output
  std::string err;    // for standard error
};

// `args` without the program's own name.
ProgramOptions read_program_options(const std::vector<std::string>& args, std::string_view version);

// What --help prints.
std::string program_usage_text();

}  // namespace vq::app::shell
