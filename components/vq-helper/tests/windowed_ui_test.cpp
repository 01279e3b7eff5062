// The helper's windows with the session's host: where the person's answers and presses go.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "vq-helper-ui/helper_windows.hpp"
#include "vq-helper/windowed_ui.hpp"
#include "vq-os/frame_link.hpp"
#include "vq-proto/wire.hpp"

namespace {

using namespace vq::helper;
using namespace std::chrono_literals;
namespace agent = ::velmarquin::agent::v1;
namespace button = vq::helper_ui::button;

// Presses buttons in the helper's windows and checks where each result arrives: at the service's
// end of a socket pair, in one of two command queues, or in the host's own state. The fixture
// gives the host the sending ends and keeps the receiving ends, so the tests stand in for both the
// service and the consumers of the commands. A test shows a view, waits where a button has to
// become enabled, presses it, then reads the results in the order they were sent. The last test
// uses no fixture and covers the start without a display.
class WindowedUiTest : public ::testing::Test {
 protected:
  // Set before any window starts, so these tests need no display.
  static void SetUpTestSuite() { setenv("QT_QPA_PLATFORM", "offscreen", 1); }
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    host->set_pipe(std::make_shared<HelperPipe>(fds[1]));
    auto [tx, rx] = vq::transport::unbounded_channel<FeatureCommand>();
    host->features.fill(std::move(tx));
    features.emplace(std::move(rx));
    auto [ftx, frx] = vq::transport::unbounded_channel<vq::engine::FileCommand>();
    host->file_commands.fill(std::move(ftx));
    files.emplace(std::move(frx));
    WindowedUi::Options o;
    o.kill_hotkey = false;
    std::string why;
    ui = WindowedUi::start(host, o, &why);
    ASSERT_TRUE(ui) << why;
  }
  // The windows are let go before the descriptors that carry their messages are closed.
  void TearDown() override {
    ui.reset();
    close(fds[0]);
    close(fds[1]);
  }
  // Takes exactly one message and blocks until it comes, so a test must read earlier messages
  // before the one it wants.
  FromHelper read_message() {
    auto frame = vq::os::read_frame(fds[0]);
    EXPECT_TRUE(frame.ok());
    auto m = ::vq::proto::decode_message<FromHelper>(frame.value());
    EXPECT_TRUE(m.ok());
    return m.value();
  }
  // Polls every 50 ms for up to 5 s, because a button can be present but not yet enabled. False
  // means no window of that role had it enabled in time.
  bool wait_enabled(const std::string& role, int id) {
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      for (const auto& w : ui->windows().windows()) {
        if (w.role != role) continue;
        for (const auto& b : w.buttons) {
          if (b.id == id && b.enabled) return true;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  template <class T>
  T next(std::optional<vq::transport::Receiver<T>>& rx) {
    T item{};
    EXPECT_EQ(rx->recv_until(std::chrono::steady_clock::now() + 2s, item), vq::transport::RecvStatus::Item);
    return item;
  }

  // If the socket pair cannot be made, TearDown still runs, and closing -1 touches no real
  // descriptor.
  int fds[2] = {-1, -1};
  std::shared_ptr<HelperHost> host = std::make_shared<HelperHost>();
  std::optional<vq::transport::Receiver<FeatureCommand>> features;
  std::optional<vq::transport::Receiver<vq::engine::FileCommand>> files;
  std::shared_ptr<WindowedUi> ui;
};

TEST_F(WindowedUiTest, ConsentShownAndAnsweredOverTheLink) {
  agent::Prompt p;
  p.session_id = "s7";
  p.technician_name = "Alex";
  p.allow_control = true;
  p.timeout_ms = 30000;
  ui->show_prompt(p);
  ASSERT_TRUE(wait_enabled("consent", button::kAllowControl));
  // The notice that the prompt was shown precedes the answer on the link, so it has to be read
  // first.
  const auto shown = read_message();
  ASSERT_TRUE(std::holds_alternative<agent::PromptShown>(shown.message));
  EXPECT_EQ(std::get<agent::PromptShown>(shown.message).session_id, "s7");
  ASSERT_TRUE(ui->windows().press(button::kAllowControl));
  const auto answer = read_message();
  ASSERT_TRUE(std::holds_alternative<agent::PromptAnswer>(answer.message));
  EXPECT_EQ(std::get<agent::PromptAnswer>(answer.message), (agent::PromptAnswer{"s7", true, true}));
}

TEST_F(WindowedUiTest, EndEndsTheSessionHere) {
  ui->show_participants({{"p1", "Ann"}}, {}, false);
  ASSERT_TRUE(ui->windows().press(button::kEnd));
  // The press ends the session in the host itself, with no reply from the service; the link
  // message only reports it.
  EXPECT_TRUE(host->check_session_ended());
  EXPECT_TRUE(std::holds_alternative<agent::EndedByPerson>(read_message().message));
}

TEST_F(WindowedUiTest, PrivacyAndFileAnswersGoToTheirOwners) {
  PrivacyView privacy;
  privacy.asking = "Ann";
  privacy.asking_participant = "p1";
  ui->show_privacy(privacy);
  ASSERT_TRUE(wait_enabled("privacy", button::kAllowPrivacy));
  ASSERT_TRUE(ui->windows().press(button::kAllowPrivacy));
  // Shown comes before answered in the same queue, and both name the participant by id "p1", not
  // by the displayed "Ann".
  EXPECT_EQ(next(features), (FeatureCommand{FeatureCommand::Tag::privacy_prompt_shown, vq::engine::FeatureKind::recording, false, "p1"}));
  EXPECT_EQ(next(features), (FeatureCommand{FeatureCommand::Tag::privacy_answered, vq::engine::FeatureKind::recording, true, "p1"}));

  vq::engine::FileViewState f;
  f.asking = vq::engine::FileAsk{"k1", "p1", "a.txt", 3, false};
  ui->show_files(f);
  ASSERT_TRUE(wait_enabled("file", button::kSaveFile));
  // Save being enabled shows the question is ready; declining then gives an answer with key "k1"
  // and save false.
  ASSERT_TRUE(ui->windows().press(button::kDeclineFile));
  const auto command = next(files);
  ASSERT_TRUE(std::holds_alternative<vq::engine::file_command::Answer>(command));
  EXPECT_EQ(std::get<vq::engine::file_command::Answer>(command).key, "k1");
  EXPECT_FALSE(std::get<vq::engine::file_command::Answer>(command).save);

  ui->show_participants({{"p1", "Ann"}}, {}, false);
  ui->show_feature(FeatureView{vq::engine::FeatureKind::sound, {"Ann"}, std::nullopt, {}});
  ASSERT_TRUE(ui->windows().press(button::kStopSound));
  // A stop applies to the whole feature, so its participant is empty.
  EXPECT_EQ(next(features), (FeatureCommand{FeatureCommand::Tag::stop_feature, vq::engine::FeatureKind::sound, false, ""}));
}

// A helper whose windows cannot start (no X display to show them on) runs without them, and
// offers no cover: nothing would hide the screen.
TEST(HelperUi, WithoutWindowsNoCoverIsOffered) {
  const char* was = std::getenv("QT_QPA_PLATFORM");
  // Copied because a later setenv may invalidate the pointer from getenv; afterwards the pointer
  // only tells whether the variable was set.
  const std::string before = was ? was : "";
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  auto host = std::make_shared<HelperHost>();
  WindowedUi::Options o;
  o.display_name = "unix:97";  // no X server answers there
  o.kill_hotkey = false;
  o.cover_supported = true;    // what the windows would have offered
  auto ui = start_helper_ui(host, o);
  // Restored ahead of the assertions, since a failed ASSERT returns at once and would leave "xcb"
  // set for later tests in this process.
  if (was) setenv("QT_QPA_PLATFORM", before.c_str(), 1); else unsetenv("QT_QPA_PLATFORM");
  ASSERT_TRUE(ui);
  EXPECT_TRUE(std::dynamic_pointer_cast<HeadlessUi>(ui));
  EXPECT_FALSE(ui->cover_supported());
}

}  // namespace
