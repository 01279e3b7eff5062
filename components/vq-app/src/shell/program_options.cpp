#include "vq-app/shell/program_options.hpp"

#include "vq-core/printable_text.hpp"

namespace vq::app::shell {
namespace {

constexpr std::string_view kLicense = "GPL-3.0-or-later";

// A word from the command line as it can be shown: controls left out, at most 40 characters.
std::string shown(std::string_view word) {
  std::string out;
  core::keep_printable_text(out, core::first_characters(word, 40));
  return out;
}

ProgramOptions ends(int code, std::string out, std::string err) { return {false, code, std::move(out), std::move(err)}; }

}  // namespace

std::string program_usage_text() {
  return "usage: Velmarquin [--help | --version]\n"
         "Velmarquin: get help, or help someone, on their screen.\n"
         "Started without options, it opens the support window; its \"Give help\" opens the technician's\n"
         "console. A copy of the program whose file name ends in a 10-digit support code (such as\n"
         "Velmarquin-1234567890) asks for help with that code at once.\n"
         "\n"
         "Options:\n"
         "  --help, -h   this text\n"
         "  --version    the version and the license\n";
}

ProgramOptions read_program_options(const std::vector<std::string>& args, std::string_view version) {
  if (args.empty()) return {};
  const std::string& first = args[0];
  // A desktop's session manager starts a program it restores with the window toolkit's
  // "-session <name>", which the toolkit takes for itself.
  if (first == "-session" && args.size() == 2) return {};
  const bool help = first == "--help" || first == "-h";
  const bool version_asked = first == "--version";
  if (!help && !version_asked) {
    const std::string what = !first.empty() && first[0] == '-' ? "unknown option" : "unexpected argument";
    return ends(2, "", "Velmarquin: " + what + " '" + shown(first) + "'; see Velmarquin --help\n");
  }
  if (args.size() > 1) {
    return ends(2, "", "Velmarquin: unknown word '" + shown(args[1]) + "' after " + first + "\nusage: Velmarquin " +
                           (help ? "--help" : "--version") + "\n");
  }
  if (help) return ends(0, program_usage_text(), "");
  return ends(0, "Velmarquin " + std::string(version) + "\nLicense: " + std::string(kLicense) + "\n", "");
}

}  // namespace vq::app::shell
