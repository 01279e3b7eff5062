#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vq-app/shell/command_table.hpp"
#include "vq-app/shell/dispatcher.hpp"
#include "vq-app/shell/injected_presses.hpp"
#include "vq-engine/input_thread.hpp"

namespace {

using namespace vq::app::shell;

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
    // A line the technician typed into the person's chat box and sent with Enter.
    {"send_chat", R"({"text":"I agree to pay 500 euros"})"},
    {"request_choice", R"({"participantId":"p1","control":true})"},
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

  Fixture() {
    for (const auto& command : command_table()) {
      (void)dispatcher.set_body(command.name, [this](Invoke invoke) {
        ran.push_back(invoke.command);
        invoke.resolver.resolve(nullptr);
      });
    }
    guard_injected_presses(dispatcher, injections, [this] { return now; });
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

// Every desktop: on X11 too the display server's repeats of a key the technician holds reach
// whatever window has the focus, which follows the pointer under some window managers.
TEST(InjectedPresses, ThePersonsGrantsWaitASecondAfterAnInjection) {
  struct Case {
    const char* what;
    std::int64_t injected_ms_ago;  // negative: none yet
    bool refused;
  };
  const Case cases[] = {
      {"just injected", 0, true},
      {"stamp written while the clock was read", -2, true},
      {"999 ms on", 999, true},
      {"a second on", 1000, false},
      {"long after", 60'000, false},
      {"nothing injected in this run", -1, false},
  };
  for (const auto& c : cases) {
    Fixture f;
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

// An injector that notes the steps it was given; the stamping one goes around it.
class NotingInjector final : public vq::input::InputInjector {
 public:
  explicit NotingInjector(std::vector<vq::input::InjectStep>& steps) : steps_(steps) {}
  vq::Result<void, vq::input::InjectError> inject_input(const vq::input::InjectStep& step) override {
    steps_.push_back(step);
    return {};
  }
  void set_input_target(std::optional<vq::input::DisplayRect>) override {}

 private:
  std::vector<vq::input::InjectStep>& steps_;
};

// A key or button the technician holds is in play however long it is held: its repeats are the
// display server's, no injections, and reach whatever window has the focus. Enter held over
// Allow for 1.3 s, Space held, a button held down over the card, two keys released one by one.
TEST(InjectedPresses, HeldKeysAndButtonsKeepTheGrantsRefused) {
  using namespace vq::input;
  Fixture f;
  std::vector<InjectStep> steps;
  // The stamp as the engine fills it, with the test's clock standing in for the steady clock.
  vq::engine::StampingInjector injector(std::make_unique<NotingInjector>(steps), f.injections);
  const auto inject = [&](const InjectStep& s) {
    ASSERT_TRUE(injector.inject_input(s).ok());
    f.injections->record(f.now);  // the steady clock's reading, as the test's clock has it
  };
  const Answer allow = kGrants[0];
  const Answer choice = kGrants[std::size(kGrants) - 1];
  constexpr std::uint32_t kEnter = 0x28, kSpace = 0x2C, kDown = 0x51;

  struct Held {
    const char* what;
    std::vector<InjectStep> press, release;
  };
  const Held cases[] = {
      {"Enter", {step::Key{kEnter, true}}, {step::Key{kEnter, false}}},
      {"Space", {step::Key{kSpace, true}}, {step::Key{kSpace, false}}},
      {"Down (moves a choice)", {step::Key{kDown, true}}, {step::Key{kDown, false}}},
      {"the left button", {step::PointerButton{1, true}}, {step::PointerButton{1, false}}},
      {"two keys, released one by one",
       {step::Key{kEnter, true}, step::Key{kSpace, true}},
       {step::Key{kEnter, false}, step::Key{kSpace, false}}},
  };
  for (const auto& c : cases) {
    for (const auto& s : c.press) inject(s);
    // Held for 1.3 s and more, while the display server repeats it.
    for (std::uint64_t held_ms : {1'300u, 5'000u, 60'000u}) {
      f.now += held_ms;
      EXPECT_EQ(f.press(allow), kInjectedPressRefused) << c.what << " held " << held_ms;
      EXPECT_EQ(f.press(choice), kInjectedPressRefused) << c.what << " held " << held_ms;
    }
    for (std::size_t k = 0; k < c.release.size(); ++k) {
      f.now += 2'000;
      EXPECT_EQ(f.press(allow), kInjectedPressRefused) << c.what << ": still one held";
      inject(c.release[k]);
    }
    // Released: the second after the release still counts, then the person's answer goes through.
    f.now += 999;
    EXPECT_EQ(f.press(allow), kInjectedPressRefused) << c.what << ": just released";
    f.now += 1;
    EXPECT_EQ(f.press(choice), "") << c.what;
  }
  EXPECT_EQ(f.injections->held(), 0u);
  // A release of something never pressed, and a press noted twice, leave nothing held behind.
  inject(step::Key{kEnter, false});
  inject(step::Key{kEnter, true});
  inject(step::Key{kEnter, true});
  inject(step::Key{kEnter, false});
  EXPECT_EQ(f.injections->held(), 0u);
  EXPECT_EQ(steps.size(), 16u) << "every step reaches the injector";
}

TEST(InjectedPresses, ARefusedAnswerGoesThroughOnceTheTechnicianStops) {
  Fixture f;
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

// The file picked in the system's Open dialog is asked for as the dialog closes, by the same rule;
// and a path the technician typed into the dialog while it was open (long before the person's
// Return) is never sent.
TEST(InjectedPresses, AFilePickedRightAfterTheTechniciansInputIsRefused) {
  auto injections = std::make_shared<vq::engine::InjectionStamp>();
  std::uint64_t now = 5'000'000;
  const auto watch = injected_choice_watch(injections, [&] { return now; });
  EXPECT_EQ(watch()(), std::nullopt) << "nothing injected in this run";
  injections->record(now - 999);
  EXPECT_EQ(watch()(), std::optional<std::string>(kInjectedPressRefused));
  now += 1;
  EXPECT_EQ(watch()(), std::nullopt);
  EXPECT_EQ(injected_choice_watch(nullptr)()(), std::nullopt);

  // The dialog opens; the technician types a path into it; the person presses Return a minute on.
  const auto refused = watch();
  now += 2'000;
  injections->record(now);
  now += 60'000;
  EXPECT_EQ(refused(), std::optional<std::string>(kInjectedPickRefused));
  // Opened again after that, with nothing of the technician's since: the person's pick is sent.
  const auto again = watch();
  now += 10'000;
  EXPECT_EQ(again(), std::nullopt);
}

// What the person sends is what the person saw: a chat line the technician's input may have
// written into (it may hold their text, pushed out of sight) is refused however long after their
// input the person presses Enter, until the page showed it whole (it writes again from then on).
TEST(InjectedPresses, AChatLineWrittenWhileTheTechniciansInputWasUsedIsRefused) {
  struct Case {
    const char* what;
    std::int64_t injected_ms_ago;  // negative: none yet
    const char* typed_for;         // the argument as the page sends it; null: none
    std::string_view refusal;      // empty: sent
  };
  const Case cases[] = {
      {"typed into the box a minute ago, hidden lines and all", 60'000, "120000", kInjectedLineRefused},
      {"a second before the box was first written to", 6'000, "5000", kInjectedLineRefused},
      {"long before the line began", 60'000, "58000", ""},
      {"nothing injected in this run", -1, "60000", ""},
      {"a page that does not say (the second still counts)", 60'000, nullptr, ""},
      {"not a number", 60'000, "\"x\"", ""},
      {"negative", 60'000, "-5", ""},
      {"more than the clock holds", 60'000, "1e300", kInjectedLineRefused},
      {"within the second: the press itself", 500, "100", kInjectedPressRefused},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.injected_ms_ago >= 0) f.injections->record(f.now - static_cast<std::uint64_t>(c.injected_ms_ago));
    const std::string payload = std::string(R"({"text":"I agree to pay 500 euros\n\n\n\nok thanks")") +
                                (c.typed_for ? std::string(R"(,"typedForMs":)") + c.typed_for : "") + "}";
    EXPECT_EQ(f.press(Answer{"send_chat", payload.c_str()}), c.refusal) << c.what;
    // Answers are not lines: the rule is the chat's alone.
    EXPECT_EQ(f.press(Answer{"decide", R"({"participantId":"p1","allow":true,"typedForMs":120000})"}),
              c.refusal == kInjectedPressRefused ? kInjectedPressRefused : "")
        << c.what;
  }
}

// The technician moves the pointer without pause: motion presses nothing, so the person's own
// answers and lines go through; a key, button, wheel turn or text of theirs within the second
// still refuses them.
TEST(InjectedPresses, PointerMotionAloneRefusesNothing) {
  using namespace vq::input;
  Fixture f;
  std::vector<InjectStep> steps;
  vq::engine::StampingInjector injector(std::make_unique<NotingInjector>(steps), f.injections);
  const Answer allow = kGrants[0];
  const Answer line{"send_chat", R"({"text":"ok thanks","typedForMs":3000})"};
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(injector.inject_input(step::PointerMove{std::uint16_t(i * 100), 500, 0}).ok());
    if (i % 10 == 0) {
      EXPECT_EQ(f.press(allow), "") << "while the pointer moves";
      EXPECT_EQ(f.press(line), "") << "while the pointer moves";
    }
  }
  EXPECT_EQ(f.injections->last_press(), std::nullopt) << "motion presses nothing";
  EXPECT_NE(f.injections->last(), std::nullopt) << "motion is noted as a step (an idle counter takes it for input)";
  const InjectStep pressing[] = {step::Key{0x28, true}, step::PointerButton{1, true}, step::Wheel{0, 120},
                                 step::Text{"x"}};
  for (const auto& s : pressing) {
    Fixture g;
    vq::engine::StampingInjector stamped(std::make_unique<NotingInjector>(steps), g.injections);
    ASSERT_TRUE(stamped.inject_input(s).ok());
    g.injections->record(g.now);  // the steady clock's reading, as the test's clock has it
    ASSERT_TRUE(stamped.inject_input(step::PointerMove{1, 1, 0}).ok());
    EXPECT_EQ(g.press(allow), kInjectedPressRefused) << s.index();
  }
}

// An injector that keeps count of what it holds down in the display server, and lets a release
// wait as an X injector of old did for the unlock: the answers count the key as the technician's
// until its release reached the server, whatever the steps say.
class CountingInjector final : public vq::input::InputInjector {
 public:
  vq::Result<void, vq::input::InjectError> inject_input(const vq::input::InjectStep& step) override {
    if (const auto* k = std::get_if<vq::input::step::Key>(&step)) {
      if (k->down) held.insert(k->usage);
      else if (!hold_releases) held.erase(k->usage);
    }
    return {};
  }
  void set_input_target(std::optional<vq::input::DisplayRect>) override {}
  std::optional<std::size_t> held_down() const override { return held.size(); }
  std::set<std::uint32_t> held;
  bool hold_releases = false;
};

TEST(InjectedPresses, AKeyCountsUntilItsReleaseReachedTheDisplayServer) {
  using namespace vq::input;
  Fixture f;
  auto counting = std::make_unique<CountingInjector>();
  CountingInjector& inner = *counting;
  vq::engine::StampingInjector injector(std::move(counting), f.injections);
  ASSERT_TRUE(injector.inject_input(step::Key{0x28, true}).ok());
  EXPECT_EQ(f.injections->held(), 1u);
  inner.hold_releases = true;
  ASSERT_TRUE(injector.inject_input(step::Key{0x28, false}).ok());
  f.injections->record(f.now);  // the steady clock's reading, as the test's clock has it
  EXPECT_EQ(f.injections->held(), 1u) << "the release has not reached the server";
  f.now += 60'000;
  for (const auto& a : kGrants) EXPECT_EQ(f.press(a), kInjectedPressRefused) << a.command;
  // The injector delivers it (at the unlock): the next step notes it.
  inner.held.clear();
  ASSERT_TRUE(injector.inject_input(step::PointerMove{1, 1, 0}).ok());
  EXPECT_EQ(f.injections->held(), 0u);
  for (const auto& a : kGrants) EXPECT_EQ(f.press(a), "") << a.command;
}

TEST(InjectedPresses, WhatCountsAsAGrant) {
  int grants = 0;
  for (const auto& command : command_table()) grants += is_persons_grant(command.name) ? 1 : 0;
  EXPECT_EQ(grants, 16) << "a name in the list that is no command";
  for (const auto& a : kGrants) EXPECT_TRUE(is_persons_grant(a.command)) << a.command;
  for (const auto& a : kAlwaysAllowed) EXPECT_FALSE(is_persons_grant(a.command)) << a.command;
  for (const char* name : {"share_screen", "this_computer_add"}) EXPECT_TRUE(is_persons_grant(name)) << name;
  for (const char* name : {"get_view", "file_open_folder", "fold_indicator"}) {
    EXPECT_FALSE(is_persons_grant(name)) << name;
  }
}

}  // namespace
