/*
 * Runs a separate program for each dialog or display count and talks to it over two pipes. spawn
 * starts it, read_until_end collects its output and passes on a close request, and finish closes
 * the pipes and reaps the process. Every successful spawn must be followed by finish, or
 * descriptors and a zombie process remain. A result is used only when the program exits with
 * status 0.
 */
#include "dialog_process.hpp"

#include "small_text.hpp"

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

extern char** environ;

namespace vq::service {
namespace {

using Json = nlohmann::json;

struct Child {
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // the child's standard output
};

// On success the caller owns both descriptors and the process; on failure everything opened here
// has been closed again.
Result<Child, std::string> spawn(const std::filesystem::path& program, const std::vector<std::string>& extra) {
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0) return err(std::string("pipe"));
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return err(std::string("pipe"));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // O_CLOEXEC closes the original pipe ends when the program starts. The copies made by dup2 do
  // not carry that flag, so the child keeps just its standard input and output of the two pipes.
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  std::vector<std::string> args{program.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must not change or grow from here until
  // posix_spawn has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  const int rc = posix_spawn(&c.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up the child's ends: with the write end of the output pipe still open
  // here, reading would never reach the end.
  close(to_child[0]);
  close(from_child[1]);
  if (rc != 0) {
    close(to_child[1]);
    close(from_child[0]);
    return err(std::string("the dialog program cannot be started"));
  }
  c.in = to_child[1];
  c.out = from_child[0];
  return c;
}

// Reads the child's output until it ends; every 100 ms looks at the close flag.
std::string read_until_end(Child& c, const vq::core::DialogCloseFlag* close_flag) {
  std::string out;
  bool close_sent = false;
  for (;;) {
    // close_sent becomes true only when the write succeeded, so a failed one is tried again in a
    // later round. Reading goes on after "close", because the dialog still sends its result.
    if (close_flag && !close_sent && close_flag->close_requested()) {
      close_sent = write_all(c.in, "close\n");
    }
    pollfd p{c.out, POLLIN, 0};
    // The 100 ms limit lets the loop look at the close flag while the dialog is silent. Output, or
    // the child closing its end, returns sooner.
    const int r = poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;
    char buf[4096];
    const ssize_t n = read(c.out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Waits without a time limit for the process to end. A process killed by a signal gives -1, which
// callers treat like any other status that is not 0.
int finish(Child& c) {
  close(c.in);
  close(c.out);
  int status = 0;
  while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const char* icon_name(DialogIcon i) {
  switch (i) {
    case DialogIcon::information: return "information";
    case DialogIcon::error: return "error";
    case DialogIcon::shield: return "shield";
    case DialogIcon::none: break;
  }
  return "none";
}

}  // namespace

std::string dialog_to_json(const TaskDialog& d) {
  Json j;
  j["title"] = d.title;
  j["instruction"] = d.instruction;
  j["content"] = d.content;
  j["icon"] = icon_name(d.icon);
  j["buttons"] = Json::array();
  for (const auto& b : d.buttons) j["buttons"].push_back({{"id", b.id}, {"text", b.text}});
  j["radios"] = Json::array();
  for (const auto& r : d.radios) j["radios"].push_back({{"id", r.id}, {"text", r.text}});
  if (d.verification) j["verification"] = *d.verification;
  j["common"] = d.common;
  j["defaultButton"] = d.default_button;
  // dump() without an indent writes no line breaks and escapes those inside strings, so the
  // newline added by show marks the end of the description.
  return j.dump();
}

Result<DialogResult, std::string> dialog_result_from_json(std::string_view line) {
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // ends in the error below. "button" is required; the other entries fall back to 0 or false when
  // absent.
  const Json j = Json::parse(line, nullptr, false);
  if (!j.is_object() || !j.contains("button") || !j["button"].is_number_integer())
    return err(std::string("the dialog program gave no result"));
  DialogResult r;
  r.button = j["button"].get<int>();
  r.radio = j.value("radio", 0);
  r.verified = j.value("verified", false);
  r.closed_by_flag = j.value("closed", false);
  return r;
}

Result<DialogResult, std::string> ProcessDialogPort::show(const TaskDialog& dialog,
                                                          const vq::core::DialogCloseFlag* close_flag) {
  auto child = spawn(program_, {});
  if (!child.ok()) return err(std::move(child).error());
  // A dialog that ends before reading its description must not end this program.
  ::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, writing to a dialog that has already ended fails with EPIPE and shows up
  // as `sent` being false. Reading is then skipped, but finish still runs to reap the process.
  const bool sent = write_all(child->in, dialog_to_json(dialog) + "\n");
  const std::string out = sent ? read_until_end(*child, close_flag) : std::string();
  const int status = finish(*child);
  if (!sent || status != 0) return err(std::string("the dialog could not be shown"));
  return dialog_result_from_json(out);
}

// Returns 0 when the program cannot start, exits with another status than 0 or prints no JSON
// object, so a failure looks the same as no display.
int ProcessDialogPort::count_displays() {
  auto child = spawn(program_, {"--count-displays"});
  if (!child.ok()) return 0;
  const std::string out = read_until_end(*child, nullptr);
  if (finish(*child) != 0) return 0;
  const Json j = Json::parse(out, nullptr, false);
  return j.is_object() ? j.value("displays", 0) : 0;
}

}  // namespace vq::service
