/*
 * Runs tables of cases through the desktop choice and the report of a failed share.
 * classify_desktop turns session facts into a Desktop, a kind plus the name shown to people, and
 * unsupported_desktop_text turns such a Desktop into an error line. A ShareFailure carries
 * problem, desktop and detail, and both its text() and the message from share_unavailable_message
 * are checked against the same value. The cases share no state, so their order does not matter.
 */
#include "vq-engine/desktop_engine.hpp"

#include <gtest/gtest.h>

namespace vq::engine {
namespace {

TEST(DesktopChoice, SessionTypeAndDesktopPickTheDevices) {
  using K = DesktopKind;
  // The facts are positional: the environment's session type, logind's type, the desktop list, the
  // Wayland socket and the compositor. They are plain strings, so a case needs no real session.
  struct Case {
    const char* name;
    DesktopFacts facts;
    Desktop want;
  };
  // GNOME is found behind another entry, so "ubuntu:GNOME" gives "GNOME", while "sway:wlroots"
  // gives its first entry, "sway". The type comes from the environment, then from logind, then
  // from the presence of a socket.
  const Case cases[] = {
      {"an X11 session", {"x11", "", "GNOME", "", ""}, {K::x11, ""}},
      {"GNOME on Wayland", {"wayland", "", "ubuntu:GNOME", "wayland-0", "gnome-shell"}, {K::gnome_wayland, "GNOME"}},
      {"the desktop's name in any case", {"wayland", "", "gnome", "wayland-0", ""}, {K::gnome_wayland, "GNOME"}},
      {"a bare GNOME compositor, no desktop named", {"wayland", "", "", "wayland-0", "mutter"}, {K::gnome_wayland, "GNOME"}},
      {"KDE is named by its desktop", {"wayland", "", "KDE", "wayland-0", "kwin_wayland"}, {K::other_wayland, "KDE"}},
      {"the first desktop of a list", {"wayland", "", "sway:wlroots", "wayland-0", "sway"}, {K::other_wayland, "sway"}},
      {"without a desktop, the compositor", {"wayland", "", "", "wayland-1", "weston"}, {K::other_wayland, "weston"}},
      {"nothing known of it", {"wayland", "", "", "", ""}, {K::other_wayland, "this Wayland desktop"}},
      {"logind's type when the environment has none", {"", "wayland", "KDE", "", ""}, {K::other_wayland, "KDE"}},
      {"the environment's type wins over logind's", {"x11", "wayland", "KDE", "", ""}, {K::x11, ""}},
      {"no type at all: a Wayland socket decides", {"", "", "", "wayland-0", "weston"}, {K::other_wayland, "weston"}},
      {"no type and no socket: X11", {"", "", "", "", ""}, {K::x11, ""}},
      {"a text console counts as X11 (the display decides later)", {"tty", "", "", "", ""}, {K::x11, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_desktop(c.facts), c.want) << c.name;
}

TEST(DesktopChoice, AnUnsupportedDesktopIsNamedInItsError) {
  EXPECT_EQ(unsupported_desktop_text({DesktopKind::other_wayland, "KDE"}),
            "KDE: screen sharing on this desktop is not supported yet");
}

// Why nothing is shared, as a log line and as the technicians' message (the same numbers).
TEST(DesktopChoice, AShareFailureSaysWhyInTheLogAndOnTheWire) {
  namespace ses = ::velmarquin::session::v1;
  using P = ShareProblem;
  struct Case {
    ShareFailure failure;
    const char* text;
    ses::ShareProblem wire;
  };
  // not_started is expected on the wire as SHARE_PROBLEM_UNSPECIFIED with empty desktop and
  // detail, so only the log text names that cause.
  const Case cases[] = {
      {{P::unsupported_desktop, "weston", ""}, "weston: screen sharing on this desktop is not supported yet",
       ses::ShareProblem::SHARE_PROBLEM_UNSUPPORTED_DESKTOP},
      {{P::capture_refused, "GNOME", "CreateSession failed: Access denied"},
       "GNOME: screen sharing could not start (CreateSession failed: Access denied)",
       ses::ShareProblem::SHARE_PROBLEM_CAPTURE_REFUSED},
      {{P::no_display, "", "cannot open display \":5\""}, "no display to share (cannot open display \":5\")",
       ses::ShareProblem::SHARE_PROBLEM_NO_DISPLAY},
      {{P::not_started, "", ""}, "the session engine did not start", ses::ShareProblem::SHARE_PROBLEM_UNSPECIFIED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.failure.text(), c.text);
    const auto m = share_unavailable_message(c.failure);
    EXPECT_TRUE(m.problem == c.wire) << c.text;
    EXPECT_EQ(m.desktop, c.failure.desktop);
    EXPECT_EQ(m.detail, c.failure.detail);
  }
}

}  // namespace
}  // namespace vq::engine
