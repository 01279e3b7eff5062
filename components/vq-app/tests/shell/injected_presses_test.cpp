#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vq-app/shell/command_table.hpp"
#include "vq-app/shell/dispatcher.hpp"
#include "vq-app/shell/injected_presses.hpp"

namespace {

using namespace vq::app::shell;
using vq::engine::DesktopKind;

// The person's answers as the support window sends them, each with arguments it accepts.
struct Answer {
  const char* command;
  const char* payload;
};
constexpr Answer kGrants[] = {
    {"decide", R"({"participantId":"p1","allow":true,"control":true})"},
    {"guest_answer", R"({"allow":true})"},
    {"file_answer", R"({"key":"k1","save":true})"},
    {"file_send", R"({"to":"p1"})"},
    {"recording_answer", R"({"by":"p1","allow":true})"},
    {"sound_answer", R"({"by":"p1","allow":true})"},
    {"restrict", R"({"participantId":"p1"})"},
    {"share_clipboard", R"({"on":true})"},
    {"pick_number", R"({"number":2})"},
    {"share_answer", R"({"someoneAsked":false})"},
    {"submit_code", R"({"code":"123456789"})"},
    {"open_this_computer", "{}"},
};
// What stays allowed whenever the person presses it: ending, and taking back.
constexpr Answer kAlwaysAllowed[] = {
    {"end_session", "{}"},
    {"report_and_end", R"({"reason":"other","note":"","share":false})"},
    {"stop_recording", "{}"},
    {"stop_sound", "{}"},
    {"file_cancel", R"({"key":"k1"})"},
};

// A dispatcher whose bodies note that they ran, with a clock and an injection stamp the test sets.
struct Fixture {
  std::shared_ptr<vq::engine::InjectionStamp> injections = std::make_shared<vq::engine::InjectionStamp>();
  std::uint64_t now = 1'000'000;
  std::vector<std::string> ran;
  CommandDispatcher dispatcher{[](std::function<void()> job) { job(); }};

  explicit Fixture(DesktopKind desktop) {
    for (const auto& command : command_table()) {
      (void)dispatcher.set_body(command.name, [this](Invoke invoke) {
        ran.push_back(invoke.command);
        invoke.resolver.resolve(nullptr);
      });
    }
    guard_injected_presses(dispatcher, desktop, injections, [this] { return now; });
  }

  // The error the call got; empty when its body ran.
  std::string press(const Answer& a) {
    std::string error;
    const std::size_t before = ran.size();
    dispatcher.dispatch_command(Invoke{a.command, std::string(a.payload), "main", Resolver([&](bool ok, nlohmann::json v) {
                                         if (!ok) error = v.is_string() ? v.get<std::string>() : v.dump();
                                       })});
    EXPECT_EQ(ran.size() == before, !error.empty()) << a.command << ": refused calls never reach their body";
    return error;
  }
};

TEST(InjectedPresses, ThePersonsGrantsWaitASecondAfterAnInjectionOnWayland) {
  struct Case {
    const char* what;
    DesktopKind desktop;
    std::int64_t injected_ms_ago;  // negative: none yet
    bool refused;
  };
  const Case cases[] = {
      {"just injected", DesktopKind::gnome_wayland, 0, true},
      {"stamp written while the clock was read", DesktopKind::gnome_wayland, -2, true},
      {"999 ms on", DesktopKind::gnome_wayland, 999, true},
      {"a second on", DesktopKind::gnome_wayland, 1000, false},
      {"long after", DesktopKind::gnome_wayland, 60'000, false},
      {"nothing injected in this run", DesktopKind::gnome_wayland, -1, false},
      {"another Wayland desktop", DesktopKind::other_wayland, 10, true},
      {"X11 keeps presses off our windows itself", DesktopKind::x11, 0, false},
  };
  for (const auto& c : cases) {
    Fixture f(c.desktop);
    if (c.injected_ms_ago == -2) f.injections->record(f.now + 3);
    else if (c.injected_ms_ago >= 0) f.injections->record(f.now - static_cast<std::uint64_t>(c.injected_ms_ago));
    for (const auto& a : kGrants) {
      const std::string error = f.press(a);
      if (c.refused) {
        EXPECT_EQ(error, kInjectedPressRefused) << c.what << ": " << a.command;
      } else {
        EXPECT_EQ(error, "") << c.what << ": " << a.command;
      }
    }
    for (const auto& a : kAlwaysAllowed) EXPECT_EQ(f.press(a), "") << c.what << ": " << a.command;
  }
}

TEST(InjectedPresses, ARefusedAnswerGoesThroughOnceTheTechnicianStops) {
  Fixture f(DesktopKind::gnome_wayland);
  const Answer allow = kGrants[0];
  f.injections->record(f.now);
  EXPECT_EQ(f.press(allow), kInjectedPressRefused);
  f.now += 400;
  f.injections->record(f.now);  // the technician goes on moving the pointer
  f.now += 700;
  EXPECT_EQ(f.press(allow), kInjectedPressRefused);
  f.now += 300;
  EXPECT_EQ(f.press(allow), "");
  EXPECT_EQ(f.ran, std::vector<std::string>{"decide"});
}

TEST(InjectedPresses, WhatCountsAsAGrant) {
  int grants = 0;
  for (const auto& command : command_table()) grants += is_persons_grant(command.name) ? 1 : 0;
  EXPECT_EQ(grants, 14) << "a name in the list that is no command";
  for (const auto& a : kGrants) EXPECT_TRUE(is_persons_grant(a.command)) << a.command;
  for (const auto& a : kAlwaysAllowed) EXPECT_FALSE(is_persons_grant(a.command)) << a.command;
  for (const char* name : {"share_screen", "this_computer_add"}) EXPECT_TRUE(is_persons_grant(name)) << name;
  for (const char* name : {"get_view", "send_chat", "file_open_folder", "fold_indicator"}) {
    EXPECT_FALSE(is_persons_grant(name)) << name;
  }
}

}  // namespace
