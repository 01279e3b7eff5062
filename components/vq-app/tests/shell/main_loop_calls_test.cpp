#include "vq-app/shell/main_loop_calls.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "fake_app_handle.hpp"

namespace vq::app::shell {
namespace {

using namespace std::chrono_literals;

// A command thread waiting on the main thread gets the work's answer while the loop runs, and
// gets none (instead of waiting for ever) once the loop has ended with the work still queued.
TEST(MainLoopCalls, AnswerWhileTheLoopRunsNoneOnceItEnded) {
  testing::FakeAppHandle handle;
  MainLoopCalls calls;

  std::optional<int> answered;
  std::thread asked([&] { answered = calls.call<int>(handle, [] { return 7; }); });
  const bool ran = handle.wait_and_run_posted(30s);
  if (!ran) calls.loop_ended();  // never leave the thread waiting
  asked.join();
  ASSERT_TRUE(ran);
  EXPECT_EQ(answered, 7);

  // Posted, never run: the loop's end releases the waiting thread.
  std::thread stranded([&] { answered = calls.call<int>(handle, [] { return 8; }); });
  const bool posted = handle.wait_for_posted(30s);
  calls.loop_ended();
  stranded.join();
  ASSERT_TRUE(posted);
  EXPECT_EQ(answered, std::nullopt);

  // After the end nothing is posted at all.
  EXPECT_EQ(calls.call<int>(handle, [] { return 9; }), std::nullopt);
  EXPECT_EQ(handle.posted_count(), 1u);
}

}  // namespace
}  // namespace vq::app::shell
