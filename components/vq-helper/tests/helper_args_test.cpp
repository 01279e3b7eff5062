// The helper's one argument and the link checks of the program itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vq-helper/helper_args.hpp"

namespace {

using vq::helper::link_name_from_arguments;
using vq::helper::link_name_valid;

// 32 hex digits that mix lower and upper case, so one name shows that both are accepted. Cutting
// it to 31 digits or adding one gives the lengths just outside the rule.
const std::string kDigits = "0123456789abcdefABCDEF0123456789";

TEST(HelperArgs, NameTable) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The rows ending in "g" and in a space keep the full length of a good name, so a length check
  // alone would let them through and only the check of each character refuses them.
  const std::vector<Case> cases = {
      {"velmarquin-helper-" + kDigits, true},
      {"velmarquin-helper-" + std::string(32, 'f'), true},
      {"velmarquin-helper-" + kDigits.substr(0, 31), false},
      {"velmarquin-helper-" + kDigits + "0", false},
      {"velmarquin-helper-" + kDigits.substr(0, 31) + "g", false},
      {"Velmarquin-helper-" + kDigits, false},
      {"velmarquin_helper-" + kDigits, false},
      {"\"velmarquin-helper-" + kDigits.substr(0, 31) + "\"", false},
      {"velmarquin-helper-" + kDigits.substr(0, 31) + " ", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(link_name_valid(c.name), c.valid);
  }
}

TEST(HelperArgs, ExactlyOneArgument) {
  const std::string good = "velmarquin-helper-" + kDigits;
  const char* none[] = {"vq-helper", nullptr};
  const char* one[] = {"vq-helper", good.c_str(), nullptr};
  // Both arguments are good names, so only their number can be the reason for refusal.
  const char* two[] = {"vq-helper", good.c_str(), good.c_str(), nullptr};
  EXPECT_FALSE(link_name_from_arguments(1, none));
  // The count includes the program's own name, so 2 means one argument.
  EXPECT_EQ(link_name_from_arguments(2, one), good);
  EXPECT_FALSE(link_name_from_arguments(3, two));
  auto made = vq::helper::make_link_name();
  ASSERT_TRUE(made);
  EXPECT_TRUE(link_name_valid(*made));
  EXPECT_NE(*made, *vq::helper::make_link_name());
}

// Runs the program with the given arguments and, when given, `link` as descriptor 3.
int run_program(const std::vector<std::string>& args, int link) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(VQ_HELPER_PROGRAM));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The sockets are opened close-on-exec, but a descriptor made by dup2 is not, so the copy at 3
  // stays open in the program.
  if (link >= 0) posix_spawn_file_actions_adddup2(&actions, link, 3);
  else posix_spawn_file_actions_addclose(&actions, 3);
  pid_t pid = 0;
  // An empty environment keeps the test runner's variables from changing the result.
  char* env[] = {nullptr};
  EXPECT_EQ(posix_spawn(&pid, VQ_HELPER_PROGRAM, &actions, nullptr, argv.data(), env), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  // A death by signal is moved above 128, so a crash (signal 11 gives 139) is not taken for the
  // refusal's exit code 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(HelperProgram, RefusesBadArgumentsAndALinkThatIsNotASocket) {
  const std::string good = "velmarquin-helper-" + kDigits;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // This link is a real socket, so the first three refusals come from the arguments alone.
  EXPECT_EQ(run_program({}, fds[1]), 1);
  EXPECT_EQ(run_program({good, good}, fds[1]), 1);
  EXPECT_EQ(run_program({"velmarquin-helper-" + kDigits.substr(1)}, fds[1]), 1);
  EXPECT_EQ(run_program({good}, -1), 1);  // no descriptor 3
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(run_program({good}, p[0]), 1);  // a pipe is not the link
  close(p[0]);
  close(p[1]);
  close(fds[1]);
}

}  // namespace
