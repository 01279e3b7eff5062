/*
 * Covers the rules that decide what a window may do: call a command, listen to events, or close.
 * Each rule matches the window's label against patterns from a PermissionTable through the
 * wildcard seen in the glob_match cases, and each also requires the app's own origin. The tests
 * use small tables built in memory, so no shell or window is needed.
 */
#include <gtest/gtest.h>

#include "rules.hpp"

namespace vq::shell {
namespace {

TEST(GlobMatch, Cases) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // The pattern must cover the whole text, and a star may have to give up its first fit. For "*ab"
  // on "aaab" the star must take "aa", and for "a*b*c" on "abcbc" the match must go past the first
  // c to reach the end.
  const Case cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "mai", false},
      {"main", "Main", false},
      {"main", "", false},
      {"", "", true},
      {"", "x", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"session-*", "session-", true},
      {"session-*", "session-0f8c1e6a-2b3d-4c5e-9f00-112233445566", true},
      {"session-*", "session", false},
      {"session-*", "xsession-1", false},
      {"*-window-*", "border-window-3", true},
      {"*-window-*", "border-window", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "abcbc", true},
      {"a*b*c", "acb", false},
      {"*a", "banana", true},
      {"*ab", "aaab", true},
      {"a**b", "ab", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXXbYY", false},
      {"a*c", "abcbc", true},
      {"**", "x", true},
      {"?", "?", true},  // no other wildcard than '*'
      {"?", "a", false},
      {"[a]", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

// "nobody" is a known command with no windows, which must give not_allowed and not not_found.
// close_windows stays empty here.
PermissionTable table() {
  PermissionTable t;
  t.commands["get_view"] = {"main", "indicator"};
  t.commands["decide"] = {"main"};
  t.commands["open_session"] = {"technician", "session-*"};
  t.commands["nobody"] = {};
  t.listen_windows = {"main", "indicator", "technician", "session-*"};
  return t;
}

TEST(CheckCall, Cases) {
  struct Case {
    const char* command;
    const char* window;
    bool app_origin;
    CallCheck expected;
  };
  // An unknown command is reported as not_found even from a foreign page, as the last row shows,
  // so the name is decided before the origin. A known command from a foreign page gives
  // not_allowed.
  const Case cases[] = {
      {"get_view", "main", true, CallCheck::allowed},
      {"get_view", "indicator", true, CallCheck::allowed},
      {"decide", "indicator", true, CallCheck::not_allowed},
      {"open_session", "session-1234", true, CallCheck::allowed},
      {"open_session", "technician", true, CallCheck::allowed},
      {"open_session", "main", true, CallCheck::not_allowed},
      {"open_session", "notices", true, CallCheck::not_allowed},
      {"decide", "border-window-1", true, CallCheck::not_allowed},
      {"nobody", "main", true, CallCheck::not_allowed},
      // A foreign page is refused whatever its window.
      {"get_view", "main", false, CallCheck::not_allowed},
      // Names compare exactly.
      {"Get_view", "main", true, CallCheck::not_found},
      {"get_view ", "main", true, CallCheck::not_found},
      {"", "main", true, CallCheck::not_found},
      {"missing", "main", false, CallCheck::not_found},
  };
  const auto t = table();
  for (const auto& c : cases) {
    EXPECT_EQ(check_call(t, c.command, c.window, c.app_origin), c.expected)
        << c.command << " from " << c.window << (c.app_origin ? "" : " (foreign)");
  }
}

TEST(MayListen, OnlyListedWindowsOfTheAppOrigin) {
  const auto t = table();
  EXPECT_TRUE(may_listen(t, "main", true));
  EXPECT_TRUE(may_listen(t, "session-9", true));
  EXPECT_FALSE(may_listen(t, "notices", true));
  EXPECT_FALSE(may_listen(t, "border-window-0", true));
  EXPECT_FALSE(may_listen(t, "main", false));
  // An empty table grants nothing, not even to main.
  EXPECT_FALSE(may_listen(PermissionTable{}, "main", true));
}

TEST(MayClose, OnlyListedWindowsOfTheAppOrigin) {
  // Needs a table of its own, since table() lists no windows that may close.
  PermissionTable t;
  t.close_windows = {"main", "session-*"};
  EXPECT_TRUE(may_close(t, "main", true));
  EXPECT_TRUE(may_close(t, "session-1", true));
  EXPECT_FALSE(may_close(t, "indicator", true));
  EXPECT_FALSE(may_close(t, "main", false));
  // An allowed call has no refusal to describe, so its text is empty.
  EXPECT_EQ(refusal_text(CallCheck::allowed), "");
}

}  // namespace
}  // namespace vq::shell
