// Development builds: the end-to-end tests' presses through VQ_HELPER_CONTROL, and their log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "vq-helper-ui/helper_windows.hpp"

namespace {

using namespace vq::helper_ui;
using namespace std::chrono_literals;

// Reads the whole file again on each call. A path that can't be opened gives an empty list, so the
// test can poll the log before it exists.
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(PressControlTest, PressesLikeAClickAndLogsEachCommand) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // mkdtemp writes the folder's real name over the X's, so this has to be a writable array and not
  // a pointer to a literal.
  char folder[] = "/tmp/vq-press-control-XXXXXX";
  ASSERT_TRUE(mkdtemp(folder));
  const std::string fifo = std::string(folder) + "/control", log = std::string(folder) + "/log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Both variables are set before start() and taken away right after it, so later windows in this
  // process don't inherit them.
  setenv("VQ_HELPER_CONTROL", fifo.c_str(), 1);
  setenv("VQ_HELPER_CONTROL_LOG", log.c_str(), 1);

  std::mutex mutex;
  std::vector<std::string> answers;
  std::atomic<bool> desktop{false};  // the accept buttons wait until the desktop is in front
  HelperWindowsOptions o;
  // The callbacks hold references to these locals. They are declared before `windows`, so they are
  // destroyed after it.
  o.callbacks.consent_answer = [&](const std::string& id, bool allow, bool control) {
    std::lock_guard lock(mutex);
    answers.push_back(id + (allow ? " allow" : " refuse") + (control ? " control" : ""));
  };
  o.desktop_default = [&] { return desktop.load(); };
  std::string why;
  auto windows = HelperWindows::start(std::move(o), &why);
  unsetenv("VQ_HELPER_CONTROL");
  unsetenv("VQ_HELPER_CONTROL_LOG");
  ASSERT_TRUE(windows) << why;
  ::velmarquin::agent::v1::Prompt prompt;
  prompt.session_id = "s1";
  prompt.technician_name = "Alex";
  prompt.allow_control = true;
  prompt.timeout_ms = 30000;
  windows->show_prompt(prompt);
  ASSERT_EQ(windows->windows().size(), 2u);  // the (hidden) bar and the consent prompt

  auto accept_enabled = [&] {
    for (const auto& w : windows->windows()) {
      for (const auto& b : w.buttons) {
        if (w.role == "consent" && b.id == button::kAllowControl) return b.enabled;
      }
    }
    return false;
  };
  // Each write comes from a writer of its own, as from one `echo` after another.
  struct Step {
    bool enabled;  // the accept buttons enabled first
    const char* write;
    std::vector<std::string> logged;
  };
  // The order matters. The first four steps run while `desktop` is false, which holds the accept
  // button disabled, and the last needs the prompt already answered. An empty line counts as a
  // command and is logged as "bad " with nothing after it.
  const Step steps[] = {
      {false, "press 102\n", {"disabled 102"}},
      {false, "press 105\n", {"absent 105"}},  // on the bar, hidden while nobody is connected
      {false, "press 111\npress 101\n", {"absent 111", "absent 101"}},
      {false, "push 102\npress 1x\n\n", {"bad push 102", "bad press 1x", "bad "}},
      {true, "press 102\n", {"pressed 102"}},
      {true, "press 102\n", {"absent 102"}},  // answered: the prompt is gone
  };
  std::vector<std::string> expected;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.write);
    // exchange() lets only the first enabled step wait. By the second one the prompt is gone, so
    // the wait would run its full 5 s and the assertion would fail.
    if (step.enabled && !desktop.exchange(true)) {
      for (auto until = std::chrono::steady_clock::now() + 5s; !accept_enabled() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(50ms);
      }
      ASSERT_TRUE(accept_enabled());
    }
    // Opening a FIFO for writing blocks until a reader has it open.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string text = step.write;
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    ::close(fd);
    // The expected lines pile up over the steps and the whole log is compared, so a stray line
    // from an earlier step fails too.
    expected.insert(expected.end(), step.logged.begin(), step.logged.end());
    for (auto until = std::chrono::steady_clock::now() + 5s;
         lines_of(log).size() < expected.size() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(lines_of(log), expected);
  }
  // The answer a click on "Allow control" gives.
  std::lock_guard lock(mutex);
  // 102 is pressed three times (disabled, pressed, absent), yet one answer arrives.
  EXPECT_EQ(answers, std::vector<std::string>{"s1 allow control"});
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which let only the owner read
  // and write the log.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::filesystem::remove_all(folder);
}

}  // namespace
