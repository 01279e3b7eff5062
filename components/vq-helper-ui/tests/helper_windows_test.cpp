// The helper's windows on Qt's offscreen platform: which windows exist for which state, their
// texts and buttons, and what the person's answers report.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "vq-helper-ui/helper_windows.hpp"

namespace {

using namespace vq::helper_ui;
using namespace std::chrono_literals;
namespace agent = ::velmarquin::agent::v1;
namespace engine = vq::engine;

struct Reports {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

class HelperWindowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("QT_QPA_PLATFORM", "offscreen", 1); }

  void SetUp() override {
    HelperWindowsOptions o;
    auto r = reports;
    o.callbacks.consent_answer = [r](const std::string& id, bool allow, bool control) {
      r->add("consent " + id + (allow ? " allow" : " refuse") + (control ? " control" : ""));
    };
    o.callbacks.consent_shown = [r](const std::string& id) { r->add("shown " + id); };
    o.callbacks.file_answer = [r](const std::string& key, bool save) { r->add("file " + key + (save ? " save" : " decline")); };
    o.callbacks.privacy_answer = [r](const std::string& p, bool allow) { r->add("privacy " + p + (allow ? " allow" : " refuse")); };
    o.callbacks.privacy_shown = [r](const std::string& p) { r->add("privacy shown " + p); };
    o.callbacks.feature_answer = [r](FeatureKind k, const std::string& p, bool allow) {
      r->add(std::string(k == FeatureKind::recording ? "recording " : "sound ") + p + (allow ? " allow" : " refuse"));
    };
    o.callbacks.feature_shown = [r](FeatureKind k, const std::string& p) {
      r->add(std::string(k == FeatureKind::recording ? "recording shown " : "sound shown ") + p);
    };
    o.callbacks.end_session = [r] { r->add("end"); };
    o.callbacks.stop_allowing = [r] { r->add("stop allowing"); };
    o.callbacks.stop_feature = [r](FeatureKind k) { r->add(k == FeatureKind::recording ? "stop recording" : "stop sound"); };
    o.confirm_stop_allowing = [this](const std::string& who) {
      reports->add("asked about " + who);
      return confirm;
    };
    std::string why;
    windows = HelperWindows::start(std::move(o), &why);
    ASSERT_TRUE(windows) << why;
  }

  std::optional<WindowView> find(const std::string& role) {
    for (auto& w : windows->windows()) {
      if (w.role == role) return w;
    }
    return std::nullopt;
  }
  static bool enabled(const WindowView& w, int id) {
    for (const auto& b : w.buttons) {
      if (b.id == id) return b.enabled;
    }
    return false;
  }
  // Waits until the prompt's accepting button is enabled (1.1 s after it is seen).
  bool wait_enabled(const std::string& role, int id) {
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      if (auto w = find(role); w && enabled(*w, id)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  static agent::Prompt prompt(const std::string& id, const std::string& name, std::uint32_t timeout = 30000) {
    agent::Prompt p;
    p.session_id = id;
    p.technician_name = name;
    p.allow_control = true;
    p.timeout_ms = timeout;
    p.connects_unanswered = false;
    return p;
  }

  std::shared_ptr<Reports> reports = std::make_shared<Reports>();
  std::unique_ptr<HelperWindows> windows;
  bool confirm = false;
};

TEST_F(HelperWindowsTest, BarShowsWhileTechniciansAreConnected) {
  auto bar = find("bar");
  ASSERT_TRUE(bar);
  EXPECT_FALSE(bar->visible);
  EXPECT_EQ(bar->title, "Velmarquin");
  windows->show_participants({{"p1", "Ann"}, {"p2", "Bo"}}, {"p1"}, false);
  windows->show_hotkey("Ctrl+Alt+Shift+X");
  bar = find("bar");
  EXPECT_TRUE(bar->visible);
  // At least its usual width, wider where its texts need it.
  EXPECT_GE(bar->width, 692);
  EXPECT_EQ(bar->height, 44);
  EXPECT_EQ(bar->texts[2], "Ann can control \u00b7 Bo can see your screen");
  EXPECT_EQ(bar->texts[3], "End: Ctrl+Alt+Shift+X");

  // Hide bar folds it to a tab; someone joining unfolds it.
  ASSERT_TRUE(windows->press(button::kHideBar));
  bar = find("bar");
  EXPECT_EQ(bar->width, 44);
  EXPECT_EQ(bar->height, 22);
  windows->show_participants({{"p1", "Ann"}, {"p2", "Bo"}, {"p3", "Cy"}}, {"p1"}, false);
  EXPECT_GE(find("bar")->width, 692);
  // End reports the person's end; killed takes the bar away.
  ASSERT_TRUE(windows->press(button::kEnd));
  windows->show_participants({{"p1", "Ann"}}, {}, true);
  EXPECT_FALSE(find("bar")->visible);
  EXPECT_EQ(reports->all(), std::vector<std::string>{"end"});
}

TEST_F(HelperWindowsTest, BarWidensForItsTextsUpToTheScreen) {
  windows->show_hotkey("Ctrl+Alt+Shift+X");
  windows->show_participants({{"p1", "Ann"}}, {}, false);
  const int usual = find("bar")->width;
  // Longer names: wider, and still centred.
  windows->show_participants({{"p1", "Annabel Longname"}, {"p2", "Bartholomew Evenlongername"}}, {"p1"}, false);
  auto bar = find("bar");
  EXPECT_GT(bar->width, usual);
  // Centred: twice its left edge and its width make the screen's width (give or take one).
  const int screen = 2 * bar->x + bar->width;
  // Names longer than any screen: as wide as the screen allows, a margin each side.
  std::vector<agent::Technician> many;
  for (int i = 0; i < 12; ++i) many.push_back({"p" + std::to_string(i), "Technician number " + std::to_string(i)});
  windows->show_participants(many, {}, false);
  bar = find("bar");
  EXPECT_EQ(bar->x, 6);
  EXPECT_NEAR(bar->width + 12, screen, 1);
  // A bar wider than its screen (a small screen, or a large scale of the desktop): it takes the
  // screen's width less a margin each side, its texts give way and its buttons stay whole.
  windows->show_participants({{"p1", "Ann"}}, {}, false);
  windows->show_invited_by("Acme");
  ASSERT_GT(bar_layout(false, true, false, false).width, screen - 12);
  bar = find("bar");
  EXPECT_EQ(bar->x, 6);
  EXPECT_NEAR(bar->width + 12, screen, 1);
}

TEST_F(HelperWindowsTest, StopAllowingAsksFirst) {
  windows->show_participants({{"p1", "Ann"}}, {}, false);
  EXPECT_FALSE(windows->press(button::kStopAllowing));  // no inviter: no button
  windows->show_invited_by("Acme");
  auto bar = find("bar");
  // 640 + 190 wide, narrowed to the offscreen screen of 800 less a margin each side.
  EXPECT_EQ(bar->width, 800 - 12);
  ASSERT_TRUE(windows->press(button::kStopAllowing));  // answered No
  confirm = true;
  ASSERT_TRUE(windows->press(button::kStopAllowing));
  EXPECT_EQ(reports->all(), (std::vector<std::string>{"asked about Acme", "asked about Acme", "stop allowing"}));
}

TEST_F(HelperWindowsTest, ConsentPromptWaitsThenAnswers) {
  windows->show_prompt(prompt("s1", "Alex"));
  auto w = find("consent");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title, "Velmarquin");
  EXPECT_EQ(w->width, 460);
  EXPECT_EQ(w->height, 160);
  EXPECT_EQ(w->texts[0],
            "Alex wants to connect to this computer. If you don\u2019t answer within 30 seconds, they won\u2019t connect.");
  EXPECT_FALSE(enabled(*w, button::kAllowControl));
  EXPECT_FALSE(enabled(*w, button::kOnlySee));
  EXPECT_TRUE(enabled(*w, button::kConsentRefuse));
  EXPECT_FALSE(windows->press(button::kAllowControl));  // too early: nothing happens
  ASSERT_TRUE(wait_enabled("consent", button::kAllowControl));
  ASSERT_TRUE(windows->press(button::kOnlySee));
  EXPECT_FALSE(find("consent"));
  EXPECT_EQ(reports->all(), (std::vector<std::string>{"shown s1", "consent s1 allow"}));
  EXPECT_FALSE(windows->data().prompt);
}

// A newer prompt replaces the text as well as the session id the answer carries.
TEST_F(HelperWindowsTest, NewerConsentPromptChangesTextAndAnswerTogether) {
  windows->show_prompt(prompt("s1", "Alex"));
  ASSERT_TRUE(find("consent"));
  windows->show_prompt(prompt("s2", "Blake"));
  auto w = find("consent");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->texts[0].substr(0, 40), "Blake wants to connect to this computer.");
  ASSERT_TRUE(wait_enabled("consent", button::kAllowControl));
  ASSERT_TRUE(windows->press(button::kAllowControl));
  EXPECT_EQ(reports->all(), (std::vector<std::string>{"shown s2", "consent s2 allow control"}));
  // The same question sent again keeps its window (and its clock).
  windows->show_prompt(prompt("s3", "Cy"));
  ASSERT_TRUE(wait_enabled("consent", button::kAllowControl));
  const auto first = find("consent")->window;
  windows->show_prompt(prompt("s3", "Cy"));
  EXPECT_EQ(find("consent")->window, first);
  EXPECT_TRUE(enabled(*find("consent"), button::kAllowControl));
}

TEST_F(HelperWindowsTest, ConsentRefusalAndExpiry) {
  windows->show_prompt(prompt("s1", "Alex"));
  ASSERT_TRUE(find("consent"));
  ASSERT_TRUE(windows->press(button::kConsentRefuse));  // needs no waiting
  // Expiry sends nothing; the 1.5 s count from when the prompt was seen.
  windows->show_prompt(prompt("s2", "Alex", 1500));
  ASSERT_TRUE(find("consent"));
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(find("consent"));
  EXPECT_EQ(reports->all(), (std::vector<std::string>{"consent s1 refuse", "shown s2"}));
}

TEST_F(HelperWindowsTest, FilePrompt) {
  windows->show_participants({{"p1", "Ann"}}, {}, false);
  engine::FileViewState f;
  f.asking = engine::FileAsk{"k1", "p1", "notes.txt", 1100, false};
  windows->show_files(f);
  auto w = find("file");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->texts[0], "Ann wants to send you a file: notes.txt (1.1 KB). Save it to your Downloads folder?");
  EXPECT_FALSE(enabled(*w, button::kSaveFile));
  // Another offer replaces the first one, unanswered.
  f.asking = engine::FileAsk{"k2", "p1", "tool.sh", 10, true};
  windows->show_files(f);
  w = find("file");
  EXPECT_NE(w->texts[0].find("tool.sh (10 bytes). This is a program."), std::string::npos);
  ASSERT_TRUE(wait_enabled("file", button::kSaveFile));
  ASSERT_TRUE(windows->press(button::kSaveFile));
  EXPECT_FALSE(find("file"));
  // The same offer arriving again is not asked about twice.
  windows->show_files(f);
  EXPECT_FALSE(find("file"));
  EXPECT_EQ(reports->all(), std::vector<std::string>{"file k2 save"});
}

TEST_F(HelperWindowsTest, PrivacyPromptAndCover) {
  PrivacyUi asking;
  asking.asking = Ask{"p1", "Ann"};
  windows->show_privacy(asking);
  ASSERT_TRUE(find("privacy"));
  ASSERT_TRUE(wait_enabled("privacy", button::kAllowPrivacy));
  ASSERT_TRUE(windows->press(button::kAllowPrivacy));
  EXPECT_FALSE(find("privacy"));
  PrivacyUi on;
  on.cover = true;
  on.holders = {"Ann"};
  on.organization = "Acme";
  windows->show_privacy(on);
  auto all = windows->windows();
  int covers = 0;
  for (const auto& w : all) {
    if (w.role != "cover") continue;
    ++covers;
    EXPECT_EQ(w.title, "Velmarquin privacy screen");
    EXPECT_EQ(w.texts[1], "Ann from Acme can see it. The screen is hidden here while they work.");
    EXPECT_TRUE(w.visible);
  }
  EXPECT_EQ(covers, 1);  // one per screen
  windows->show_privacy(PrivacyUi{});
  EXPECT_FALSE(find("cover"));
  EXPECT_EQ(reports->all(), (std::vector<std::string>{"privacy shown p1", "privacy p1 allow"}));
}

TEST_F(HelperWindowsTest, FeaturePrompts) {
  windows->show_participants({{"p1", "Ann"}}, {}, false);
  windows->show_feature(FeatureUi{FeatureKind::sound, {"Ann"}, std::nullopt});
  windows->show_feature(FeatureUi{FeatureKind::recording, {}, Ask{"p1", "Ann"}});
  auto w = find("recording");
  ASSERT_TRUE(w);
  EXPECT_NE(w->texts[0].find("with the sound they hear"), std::string::npos);
  EXPECT_TRUE(windows->press(button::kRefuseRecording));
  // Refused: not asked again while the request stays.
  windows->show_feature(FeatureUi{FeatureKind::recording, {}, Ask{"p1", "Ann"}});
  EXPECT_FALSE(find("recording"));
  // The bar offers "Stop sound" while someone listens.
  EXPECT_TRUE(windows->press(button::kStopSound));
  EXPECT_EQ(reports->all(), (std::vector<std::string>{"recording p1 refuse", "stop sound"}));
}

TEST_F(HelperWindowsTest, EndClosesEverything) {
  windows->show_participants({{"p1", "Ann"}}, {}, false);
  windows->show_prompt(prompt("s1", "Alex"));
  ASSERT_TRUE(find("consent"));
  windows->end();
  windows.reset();  // the thread ends
  EXPECT_TRUE(reports->all().empty());  // no answers on the way out
}

}  // namespace
