/*
 * Checks how a command travels from an Invoke through the dispatcher to a body and back through
 * its Resolver. A name is matched exactly against the command table; its body then runs either at
 * once or as a job handed to the spawn function, and without a body the command is refused on the
 * spot. The job queue used here runs nothing until told to, which makes the difference between the
 * two kinds visible. Answers are collected in a list, so a missing or a second answer would show.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vq-app/shell/command_table.hpp"
#include "vq-app/shell/dispatcher.hpp"

namespace {

using namespace vq::app::shell;

struct Answer {
  bool ok;
  nlohmann::json value;
};

// The resolver made here points back at this object, so a Call must stay in place and outlive any
// job that may still answer it.
struct Call {
  std::vector<Answer> answers;
  Invoke make(std::string command, std::string payload = "{}", std::string label = "main") {
    return Invoke{std::move(command), std::move(payload), std::move(label),
                  Resolver([this](bool ok, nlohmann::json value) { answers.push_back({ok, std::move(value)}); })};
  }
};

// A run time that keeps the jobs until the test runs them.
struct Jobs {
  std::vector<std::function<void()>> queued;
  CommandDispatcher::Spawn spawn() {
    return [this](std::function<void()> job) { queued.push_back(std::move(job)); };
  }
  void run_all() {
    // The queue is moved out first, so a job that spawns another does not disturb the loop. The
    // new job waits for the next run_all.
    auto jobs = std::move(queued);
    for (auto& job : jobs) job();
  }
};

TEST(Dispatcher, RecognisesExactlyTheCommandNames) {
  Jobs jobs;
  CommandDispatcher dispatcher(jobs.spawn());
  for (const auto& command : command_table()) {
    Call call;
    EXPECT_TRUE(dispatcher.dispatch_command(call.make(std::string(command.name)))) << command.name;
  }
  for (const char* name : {"Get_view", "get_view ", " get_view", "get-view", "", "core:listen"}) {
    Call call;
    EXPECT_FALSE(dispatcher.dispatch_command(call.make(name))) << name;
    EXPECT_TRUE(call.answers.empty()) << "a name that is no command is left to the shell";
  }
  Call call;
  // The length of 9 includes the null byte after the eight letters of get_view. The name must be
  // compared by its full length, since a C string comparison would accept it.
  EXPECT_FALSE(dispatcher.dispatch_command(call.make(std::string("get_view\0", 9))));
}

// The refusal is immediate for each of these commands, even for get_view, which goes through the
// job queue once it has a body. Hence no job may be queued here.
TEST(Dispatcher, CommandsWithoutABodyAnswerNotAvailable) {
  Jobs jobs;
  CommandDispatcher dispatcher(jobs.spawn());
  for (const char* name : {"get_view", "keyboard_capture", "fold_indicator", "recording_write"}) {
    Call call;
    ASSERT_TRUE(dispatcher.dispatch_command(call.make(name)));
    ASSERT_EQ(call.answers.size(), 1u) << name;
    EXPECT_FALSE(call.answers[0].ok);
    EXPECT_EQ(call.answers[0].value, kNotAvailableError);
  }
  EXPECT_TRUE(jobs.queued.empty());
}

TEST(Dispatcher, TaskCommandsRunAsTheirOwnJobsAndInlineCommandsAtOnce) {
  Jobs jobs;
  CommandDispatcher dispatcher(jobs.spawn());
  std::vector<std::string> ran;
  const auto body = [&](const char* name) {
    return [&ran, name](Invoke invoke) {
      ran.push_back(name + std::string(" from ") + invoke.window_label);
      invoke.resolver.resolve(name);
    };
  };
  ASSERT_TRUE(dispatcher.set_body("get_view", body("get_view")).ok());
  ASSERT_TRUE(dispatcher.set_body("fold_indicator", body("fold_indicator")).ok());
  // A body can be set only under a name from the command table, spelled exactly, so a typing error
  // shows when the body is installed.
  EXPECT_FALSE(dispatcher.set_body("no_such_command", body("x")).ok());
  EXPECT_FALSE(dispatcher.set_body("Get_view", body("x")).ok());

  Call task_call;
  Call inline_call;
  // The task command is sent first but finishes last: it sits in the queue while the inline one
  // runs inside dispatch_command.
  ASSERT_TRUE(dispatcher.dispatch_command(task_call.make("get_view", "", "indicator")));
  ASSERT_TRUE(dispatcher.dispatch_command(inline_call.make("fold_indicator", R"({"folded":true})", "indicator")));
  // The inline arm has answered; the task waits for the run time.
  EXPECT_EQ(ran, std::vector<std::string>{"fold_indicator from indicator"});
  ASSERT_EQ(inline_call.answers.size(), 1u);
  EXPECT_TRUE(task_call.answers.empty());
  ASSERT_EQ(jobs.queued.size(), 1u);
  jobs.run_all();
  ASSERT_EQ(task_call.answers.size(), 1u);
  EXPECT_TRUE(task_call.answers[0].ok);
  EXPECT_EQ(task_call.answers[0].value, "get_view");
}

TEST(Dispatcher, ARawBodyReachesItsCommand) {
  Jobs jobs;
  CommandDispatcher dispatcher(jobs.spawn());
  std::optional<RawBody> received;
  ASSERT_TRUE(dispatcher
                  .set_body("recording_write",
                            [&](Invoke invoke) {
                              received = std::get<RawBody>(invoke.payload);
                              invoke.resolver.resolve(nullptr);
                            })
                  .ok());
  Call call;
  Invoke invoke = call.make("recording_write", "", "technician");
  // Replaces the text payload with bytes and headers, the other form an Invoke can carry. The body
  // gets it unchanged through std::get, which throws if the form is not the expected one.
  invoke.payload = RawBody{{1, 2, 3}, {{"Content-Type", "application/octet-stream"}, {"VQ-Recording", "r-7"}}};
  ASSERT_TRUE(dispatcher.dispatch_command(std::move(invoke)));
  jobs.run_all();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  // Header names are found whatever their case, but only in full: vq-recordings, with one letter
  // more, finds nothing.
  EXPECT_EQ(received->header("vq-recording"), "r-7");
  EXPECT_EQ(received->header("vq-recordings"), std::nullopt);
}

// Copies of a resolver share one answered state. The first answer wins, and later ones return
// false and are dropped, whichever copy they come from.
TEST(Resolver, AnswersOnceWhicheverCopyAnswers) {
  Call call;
  Invoke invoke = call.make("get_view");
  const Resolver copy = invoke.resolver;
  EXPECT_FALSE(copy.answered());
  EXPECT_TRUE(invoke.resolver.reject("first"));
  EXPECT_TRUE(copy.answered());
  EXPECT_FALSE(copy.resolve("second"));
  EXPECT_FALSE(invoke.resolver.reject("third"));
  ASSERT_EQ(call.answers.size(), 1u);
  EXPECT_FALSE(call.answers[0].ok);
  EXPECT_EQ(call.answers[0].value, "first");
}

// The names are written out here, so changing the value of a constant fails this test instead of
// passing unnoticed.
TEST(Events, HaveTheirNames) {
  EXPECT_EQ(kViewEvent, "view");
  EXPECT_EQ(kNativeKeyEvent, "native-key");
  EXPECT_EQ(kUpdateReadyEvent, "update-ready");
}

}  // namespace
