// open_session, notify and keyboard_capture as the console windows call them, on a fake shell.
#include <gtest/gtest.h>

#include "fake_app_handle.hpp"
#include "vq-app/shell/console_windows.hpp"
#include "vq-app/shell/keyboard_capture.hpp"

namespace vq::app::shell {
namespace {

using nlohmann::json;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The label that open_session derives from kId: session- followed by the id in lower case.
constexpr const char* kSession = "session-0f8fad5b-d9cb-469f-a165-70867728950e";

// The starting text marks a call that was not answered, because null is a real answer to these
// commands.
struct Answer {
  bool ok = false;
  json value = "unanswered";
};

class ConsoleWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    // Takes the place of the desktop notification: it records title and body, then reports
    // whatever notify_works says.
    install_console_window_commands(dispatcher, app, [this](std::string_view title, std::string_view body) {
      shown.emplace_back(std::string(title) + " | " + std::string(body));
      return notify_works;
    });
  }
  // Sends one command as if from the given window and returns its answer. The resolver writes into
  // the local a, so run_posted() has to come before the return, or posted window work would settle
  // too late.
  Answer call(std::string command, json args, std::string window = "technician") {
    Answer a;
    Resolver resolver([&](bool ok, json value) {
      a.ok = ok;
      a.value = std::move(value);
    });
    EXPECT_TRUE(dispatcher.dispatch_command(Invoke{std::move(command), args.dump(), std::move(window), resolver}));
    app.run_posted();
    return a;
  }
  testing::FakeAppHandle app;
  CommandDispatcher dispatcher{[](std::function<void()> job) { job(); }};
  std::vector<std::string> shown;
  bool notify_works = true;
};

TEST_F(ConsoleWindows, OpenSessionOpensTheLowerCaseWindowOnceThenFocusesIt) {
  // Page and label must come out in lower case whatever the caller sends; otherwise the same
  // session could get two windows under two labels.
  std::string upper = kId;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto a = call("open_session", {{"sessionId", upper}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, nullptr);
  ASSERT_EQ(app.built.size(), 1u);
  EXPECT_EQ(app.built[0].label, kSession);
  EXPECT_EQ(app.built[0].page, std::string("console/index.html#/sessions/") + kId);
  EXPECT_EQ(app.built[0].title, "Velmarquin session");
  EXPECT_EQ(std::make_pair(app.built[0].width, app.built[0].height), std::make_pair(1280, 860));
  EXPECT_EQ(std::make_pair(app.built[0].min_width, app.built[0].min_height), std::make_pair(800, 560));

  app.calls.clear();
  EXPECT_TRUE(call("open_session", {{"sessionId", kId}}, kSession).ok);  // from the session window itself
  EXPECT_EQ(app.built.size(), 1u);
  // The second call uses the lower-case id and still finds the window built for the upper-case
  // one, so it is raised rather than built again.
  EXPECT_EQ(app.calls, (std::vector<std::string>{std::string("unminimize ") + kSession, std::string("focus ") + kSession}));
}

TEST_F(ConsoleWindows, OpenSessionRefusesOtherIdsAndWindows) {
  // The ids are too short, one digit short, with x for a hyphen, and with a g among the hex
  // digits. The last row has a good id but comes from main, which is not a console window.
  for (const auto& [id, window] : std::vector<std::pair<std::string, std::string>>{
           {"abc", "technician"},
           {"0f8fad5b-d9cb-469f-a165-70867728950", "technician"},
           {"0f8fad5bxd9cb-469f-a165-70867728950e", "technician"},
           {"0g8fad5b-d9cb-469f-a165-70867728950e", "technician"},
           {kId, "main"}}) {
    SCOPED_TRACE(id + " from " + window);
    auto a = call("open_session", {{"sessionId", id}}, window);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, nullptr);
  }
  EXPECT_TRUE(app.built.empty());
  // An absent argument is rejected with a text, whereas a refused id or window is rejected with
  // null.
  EXPECT_TRUE(call("open_session", json::object()).value.is_string());  // the argument error
}

TEST_F(ConsoleWindows, NotifyShowsOnlyTheTwoAlertsFromConsoleWindows) {
  EXPECT_TRUE(call("notify", {{"alert", "customer_joined"}}).ok);
  EXPECT_TRUE(call("notify", {{"alert", "session_ended"}}, kSession).ok);
  // The calling window is checked as well as the alert, and the alert's name is case-sensitive.
  EXPECT_FALSE(call("notify", {{"alert", "customer_joined"}}, "main").ok);
  EXPECT_FALSE(call("notify", {{"alert", "Customer_joined"}}).ok);
  notify_works = false;
  auto failed = call("notify", {{"alert", "session_ended"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, nullptr);
  // The failed attempt is listed too, since the callback records before it returns false. The two
  // refused calls left nothing, so they did not reach it.
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "A customer joined | Your customer is connected. Open the session window to continue.",
                       "Session ended | A support session has ended.", "Session ended | A support session has ended."}));
}

// ---- keyboard capture ----

constexpr std::uint32_t kTab = 0xff09, kSuperL = 0xffeb, kEscape = 0xff1b, kKeyA = 0x61, kF4 = 0xffc3, kSpace = 0x20;
// Key codes are passed beside the keysyms; a press, its repeats and its release in these tests
// carry the same code.
constexpr std::uint32_t kTabCode = 23, kSuperCode = 133, kACode = 38;

TEST(NativeKeyCode, CapturesOnlyTheSixCombinations) {
  struct Case {
    std::uint32_t keysym;
    bool alt, ctrl;
    std::optional<std::string_view> code;
  };
  // The Super keys count without a modifier, Tab, Space and F4 with Alt, and Escape with Alt or
  // Ctrl. Ctrl does not stand in for Alt with Space, and an ordinary letter is left alone even
  // with both held. Two different keysyms give Tab.
  for (const auto& c : std::vector<Case>{{kSuperL, false, false, "MetaLeft"}, {0xffec, false, false, "MetaRight"},
                                         {kTab, true, false, "Tab"},          {kTab, false, false, std::nullopt},
                                         {0xfe20, true, false, "Tab"},        {kSpace, true, false, "Space"},
                                         {kSpace, false, true, std::nullopt}, {kF4, true, false, "F4"},
                                         {kEscape, true, false, "Escape"},    {kEscape, false, true, "Escape"},
                                         {kEscape, false, false, std::nullopt}, {kKeyA, true, true, std::nullopt}}) {
    SCOPED_TRACE(c.keysym);
    EXPECT_EQ(native_key_code(c.keysym, c.alt, c.ctrl), c.code);
  }
}

class Capture : public ::testing::Test {
 protected:
  // The first callback takes or frees the keyboard grab and returns whether that worked; the
  // second receives each key event meant for the page. Both only write to lists here, so a test
  // can check their order.
  KeyboardCapture capture{[this](std::string_view label, bool on) {
                            grabs.push_back(std::string(on ? "grab " : "release ") + std::string(label));
                            return grab_works;
                          },
                          [this](const NativeKeyRecord& r) {
                            forwarded.push_back(r.label + " " + r.code + (r.down ? " down" : " up"));
                          }};
  std::vector<std::string> grabs, forwarded;
  bool grab_works = true;
};

TEST_F(Capture, NothingBeforeTheConsoleOpened) {
  // start() has not been called yet, so asking for capture has no effect and no grab is attempted.
  EXPECT_FALSE(capture.set(true, 7, "technician"));
  EXPECT_FALSE(capture.on_key("technician", kTab, kTabCode, true, true, false, false));
  EXPECT_TRUE(grabs.empty());
}

TEST_F(Capture, AltTabIsSwallowedAndForwardedWhileCapturing) {
  capture.start();
  EXPECT_TRUE(capture.set(true, 7, kSession));
  EXPECT_EQ(grabs, std::vector<std::string>{std::string("grab ") + kSession});
  // After the key code come down, Alt, Ctrl and auto-repeat. A true result means the key was
  // swallowed and must not reach the desktop.
  EXPECT_TRUE(capture.on_key(kSession, kTab, kTabCode, true, true, false, false));
  // A repeat is forwarded as another "down", which is why the list below holds two of them before
  // the "up".
  EXPECT_TRUE(capture.on_key(kSession, kTab, kTabCode, true, true, false, true));  // auto-repeat
  EXPECT_TRUE(capture.on_key(kSession, kTab, kTabCode, false, true, false, false));
  EXPECT_FALSE(capture.on_key(kSession, kTab, kTabCode, true, false, false, false));  // Tab alone
  EXPECT_FALSE(capture.on_key(kSession, kKeyA, kACode, true, true, false, false));
  // Another window's keys are its own.
  EXPECT_FALSE(capture.on_key("technician", kTab, kTabCode, true, true, false, false));
  EXPECT_EQ(forwarded, (std::vector<std::string>{std::string(kSession) + " Tab down", std::string(kSession) + " Tab down",
                                                 std::string(kSession) + " Tab up"}));
  // Off from another window changes nothing; from the capturing one it lets go.
  EXPECT_TRUE(capture.set(false, 8, "technician"));
  // set() returns whether capture is on afterwards, not whether the request was carried out; that
  // is why the "off" from technician gave true.
  EXPECT_TRUE(capture.capturing());
  EXPECT_FALSE(capture.set(false, 7, kSession));
  EXPECT_FALSE(capture.capturing());
  EXPECT_FALSE(capture.grabbed());
  EXPECT_FALSE(capture.on_key(kSession, kTab, kTabCode, true, true, false, false));
}

// Covers a capture switched off while a swallowed key is still down: the grab has to last until
// that key comes up.
TEST_F(Capture, AHeldKeyKeepsTheGrabUntilItIsReleased) {
  capture.start();
  ASSERT_TRUE(capture.set(true, 7, kSession));
  EXPECT_TRUE(capture.on_key(kSession, kSuperL, kSuperCode, true, false, false, false));
  // False means that capturing has ended, though the grab is still held, so capturing() and
  // grabbed() can differ.
  EXPECT_FALSE(capture.set(false, 7, kSession));
  EXPECT_TRUE(capture.grabbed());  // its release must still be caught
  // Letting go of the last held key frees the grab. The release is still swallowed and forwarded,
  // so the page is not left with a key that seems pressed.
  EXPECT_TRUE(capture.on_key(kSession, kSuperL, kSuperCode, false, false, false, false));
  EXPECT_FALSE(capture.grabbed());
  EXPECT_EQ(forwarded.back(), std::string(kSession) + " MetaLeft up");
}

TEST_F(Capture, AHeldKeyRepeatingAfterCaptureEndedGoesToTheDesktop) {
  capture.start();
  ASSERT_TRUE(capture.set(true, 7, kSession));
  EXPECT_TRUE(capture.on_key(kSession, kSuperL, kSuperCode, true, false, false, false));
  (void)capture.set(false, 7, kSession);
  // With capture off, a repeat is not treated like the awaited release: it passes through, and the
  // release after it passes too.
  EXPECT_FALSE(capture.on_key(kSession, kSuperL, kSuperCode, true, false, false, true));
  EXPECT_FALSE(capture.on_key(kSession, kSuperL, kSuperCode, false, false, false, false));
}

TEST_F(Capture, FocusPageLoadAndCloseReleaseTheGrab) {
  capture.start();
  ASSERT_TRUE(capture.set(true, 7, kSession));
  // Losing focus frees the grab but keeps the request, so regaining focus grabs again without the
  // page asking.
  capture.on_focus(kSession, false);
  EXPECT_FALSE(capture.grabbed());
  EXPECT_TRUE(capture.capturing());
  capture.on_focus(kSession, true);
  EXPECT_TRUE(capture.grabbed());
  // Unlike a loss of focus, this drops the request together with the grab; the page has to ask
  // again.
  capture.release(kSession);  // a page load or the window closing
  EXPECT_FALSE(capture.grabbed());
  EXPECT_FALSE(capture.capturing());
  // A grab that fails reports false and swallows nothing; the next "on" tries again.
  grab_works = false;
  EXPECT_FALSE(capture.set(true, 7, kSession));
  grab_works = true;
  // The window and handle are the same as in the failed attempt, so that failure must not be
  // remembered as a capture already under way.
  EXPECT_TRUE(capture.set(true, 7, kSession));
}

TEST(KeyboardCaptureCommand, ConsoleWindowsWithAHandleOnly) {
  CommandDispatcher dispatcher{[](std::function<void()> job) { job(); }};
  // The grab always succeeds here, so a refusal in this test comes from the command's own checks
  // on window and handle.
  KeyboardCapture capture([](std::string_view, bool) { return true; }, [](const NativeKeyRecord&) {});
  capture.start();
  // Looks up the native handle by window label. The command needs one to capture, so technician is
  // rejected although it is a console window.
  install_keyboard_capture(dispatcher, capture, [](std::string_view label) -> std::optional<std::uint64_t> {
    if (label == "technician") return std::nullopt;  // no native window
    return 42;
  });
  auto call = [&](std::string window, std::string args) {
    Answer a;
    Resolver resolver([&](bool ok, json value) {
      a.ok = ok;
      a.value = std::move(value);
    });
    EXPECT_TRUE(dispatcher.dispatch_command(Invoke{"keyboard_capture", std::move(args), std::move(window), resolver}));
    return a;
  };
  auto on = call(kSession, R"({"on":true})");
  EXPECT_TRUE(on.ok);
  // The answer carries the resulting capture state, true after "on" and false after "off"; ok
  // alone only says that the command was accepted.
  EXPECT_EQ(on.value, true);
  // main is not a console window and gets null, not a state.
  EXPECT_EQ(call("main", R"({"on":true})").value, nullptr);
  EXPECT_FALSE(call("technician", R"({"on":true})").ok);
  auto off = call(kSession, R"({"on":false})");
  EXPECT_TRUE(off.ok);
  EXPECT_EQ(off.value, false);
  // "yes" is no boolean, so decoding the argument fails and the answer is its error text.
  EXPECT_TRUE(call(kSession, R"({"on":"yes"})").value.is_string());
}

}  // namespace
}  // namespace vq::app::shell
