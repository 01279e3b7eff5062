/*
 * Checks the names threads carry by setting each on a short-lived thread and reading it back from
 * the system there, so a name the system refused or cut shows up as a mismatch. Fixed names come
 * from a table that also checks prefix, length and uniqueness; window names are built from a
 * display number and shortened to fit.
 */
#include "vq-core/thread_names.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

namespace vq::core {
namespace {

// The name the calling thread carries.
std::string own_name() {
  // Linux names hold at most 15 characters and a terminating NUL, so 32 bytes suffice. The zero
  // fill makes a failed call return an empty string.
  char name[32] = {};
  (void)::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

std::string named_thread(ThreadName name) {
  std::string seen;
  // The name is set on a separate thread so that the test runner keeps its own. The join comes
  // before the return, so seen is fully written.
  std::thread([&] {
    name_this_thread(name);
    seen = own_name();
  }).join();
  return seen;
}

TEST(ThreadNames, EveryNameBeginsVqFitsAndIsWhatTheThreadCarries) {
  namespace n = thread_name;
  const struct {
    ThreadName name;
    std::string_view expected;
  } cases[] = {
      {n::kTransport, "vq-transport"},   {n::kTransportRecv, "vq-transp-recv"},
      {n::kTransportTurn, "vq-transp-turn"}, {n::kTransportDns, "vq-transp-dns"},
      {n::kMedia, "vq-media"},           {n::kEncoder, "vq-encoder"},
      {n::kGpuAwake, "vq-gpu-awake"},    {n::kInput, "vq-input"},
      {n::kClipboard, "vq-clipboard"},   {n::kSound, "vq-sound"},
      {n::kPreviews, "vq-previews"},     {n::kFiles, "vq-files"},
      {n::kSignal, "vq-signal"},         {n::kSignalsOut, "vq-signals-out"},
      {n::kCustomer, "vq-customer"},     {n::kKillHotkey, "vq-kill-hotkey"},
      {n::kFilePicker, "vq-file-picker"}, {n::kAppSingle, "vq-app-single"},
      {n::kHelperOut, "vq-helper-out"}, {n::kHelperPrivacy, "vq-helper-priv"},
      {n::kHelperUi, "vq-helper-ui"},
      {n::kHelperIn, "vq-helper-in"}, {n::kHelperExit, "vq-helper-exit"},
      {n::kFrameWriter, "vq-frame-out"},
  };
  std::set<std::string_view> distinct;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.name.view(), c.expected);
    EXPECT_TRUE(c.name.view().starts_with("vq-"));
    EXPECT_LE(c.name.view().size(), ThreadName::kMaxLength);
    EXPECT_EQ(named_thread(c.name), c.expected);
    EXPECT_TRUE(distinct.insert(c.name.view()).second) << "used twice";
  }
}

TEST(ThreadNames, WindowThreadsCarryTheirDisplayAndFitLinux) {
  // The prefix vq-window- takes 10 of the 15 characters, which leaves room for five digits:
  // 4294967295 is cut to 42949, while 64 fits whole.
  for (const auto& [display, expected] : {std::pair<std::uint32_t, std::string>{1, "vq-window-1"},
                                          {64, "vq-window-64"},
                                          {4294967295u, "vq-window-42949"}}) {
    EXPECT_EQ(window_thread_name(display), expected);
    std::string seen;
    std::thread([&, d = display] {
      name_this_window_thread(d);
      seen = own_name();
    }).join();
    EXPECT_EQ(seen, expected);
  }
}

}  // namespace
}  // namespace vq::core
