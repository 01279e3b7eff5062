/*
 * Checks CustomerHost from both of its sides: session state edited in place through with_state,
 * and the SessionHost interface that answers permission queries and takes reports. A test builds a
 * HostRig, sets up consent, grants or settings, moves the virtual clock where expiry matters, then
 * compares the answers. Reports fall into two groups: some change the view and raise the rig's
 * publish count at once, others leave the count alone, and most of those are then drained through
 * the take_ methods.
 */
#include "vq-engine/customer_host.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace vq::engine {
namespace {

using namespace std::chrono_literals;

// Holds all the rights used here, so a refusal in a test that grants it must come from consent,
// presence, expiry or a session setting.
constexpr std::uint8_t kAll = kGrantTransferFiles | kGrantHideScreen | kGrantRecord | kGrantHear | kGrantSeeWindows;

// A desktop app host over a virtual clock, counting how often it asks to publish the view.
struct HostRig {
  // Declared before the host because members are initialised in declaration order and the host's
  // constructor takes this clock.
  std::shared_ptr<media::ManualClock> clock = std::make_shared<media::ManualClock>();
  int published = 0;
  // The callback captures this rig's address, so a copied or moved rig would go on counting in the
  // old one.
  std::shared_ptr<CustomerHost> host = std::make_shared<CustomerHost>(clock, [this] { ++published; });

  // An active session in which `id` is online, consented with `control` and granted `flags`
  // until `expires` (session clock).
  void grant(const ParticipantId& id, bool control, std::uint8_t flags, std::uint64_t expires = 60'000,
             bool online = true) {
    host->with_state([&](CustomerSessionState& s) {
      s.session.active = true;
      // Appends without looking for an existing entry, so call grant once per participant.
      s.session.participants.push_back({id, online});
      // Created only when absent, so granting a second participant keeps the first one's consent
      // and rights.
      if (!s.session.grants) s.session.grants.emplace();
      EXPECT_TRUE(record_consent(*s.session.grants, id, control).ok());
      s.session.grants->grants[id] = GrantRecord{expires, flags, true, true};
    });
  }
};

TEST(CustomerHost, WithoutAGrantTableEveryQueryAnswersNo) {
  HostRig rig;
  rig.host->with_state([](CustomerSessionState& s) {
    s.session.active = true;
    s.session.participants = {{"a", true}};
    // With an active session, an online participant and files allowed, the missing grant table is
    // what refuses control and file sending.
    s.file_transfer_allowed = true;
  });
  SessionHost& h = *rig.host;
  EXPECT_TRUE(h.list_feature_recipients().empty());
  EXPECT_FALSE(h.check_may_control("a"));
  EXPECT_FALSE(h.check_may_hide_screen("a"));
  EXPECT_FALSE(h.check_may_send_files("a"));
  EXPECT_TRUE(h.list_window_viewers().empty());
  EXPECT_TRUE(h.list_recorders().empty());
  EXPECT_TRUE(h.list_sound_listeners().empty());
}

// Each case: who is granted what, and what the permission queries then answer for "a".
TEST(CustomerHost, PermissionQueriesFollowConsentGrantPresenceAndExpiry) {
  struct Case {
    const char* what;
    bool control;
    std::uint8_t flags;
    std::uint64_t expires;
    bool online;
    // How far the clock moves between the grant and the queries.
    std::chrono::milliseconds later;
    bool view, may_control, hide, files, windows;
  };
  // Expiry is exclusive: a grant until 1000 is gone at 1000 ms but still complete at 999 ms.
  // View-only consent also blocks hiding the screen although its flag is granted, while files and
  // windows need no control.
  const Case cases[] = {
      {"everything", true, kAll, 60'000, true, 0ms, true, true, true, true, true},
      {"view-only consent", false, kAll, 60'000, true, 0ms, true, false, false, true, true},
      {"no extra rights", true, 0, 60'000, true, 0ms, true, true, false, false, false},
      {"offline", true, kAll, 60'000, false, 0ms, false, false, false, false, false},
      {"expires exactly now", true, kAll, 1'000, true, 1000ms, false, false, false, false, false},
      {"one ms before expiry", true, kAll, 1'000, true, 999ms, true, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh rig per case, so neither advanced time nor earlier participants carry over.
    HostRig rig;
    rig.grant("a", c.control, c.flags, c.expires, c.online);
    rig.host->with_state([](CustomerSessionState& s) { s.file_transfer_allowed = true; });
    rig.clock->advance(c.later);
    SessionHost& h = *rig.host;
    // The list is reduced to a yes or no, so an expected false means "not exactly a", not strictly
    // an empty list.
    EXPECT_EQ(h.list_feature_recipients() == std::vector<ParticipantId>{"a"}, c.view);
    EXPECT_EQ(h.check_may_control("a"), c.may_control);
    EXPECT_EQ(h.check_may_hide_screen("a"), c.hide);
    EXPECT_EQ(h.check_may_send_files("a"), c.files);
    EXPECT_EQ(h.list_window_viewers() == std::vector<ParticipantId>{"a"}, c.windows);
  }
}

TEST(CustomerHost, TheSessionsSettingsGateFilesClipboardAndInput) {
  HostRig rig;
  rig.grant("a", true, kAll);
  SessionHost& h = *rig.host;
  EXPECT_FALSE(h.check_may_send_files("a"));  // the server did not allow file transfer
  EXPECT_FALSE(h.get_clipboard_shared());
  rig.host->with_state([](CustomerSessionState& s) {
    s.clipboard_allowed = true;
    s.clipboard_choice = true;
    s.free_for_all = true;
    s.restricted_to = "a";
  });
  EXPECT_TRUE(h.get_clipboard_shared());
  EXPECT_EQ(h.get_input_policy(), (InputPolicy{true, "a"}));
  rig.host->with_state([](CustomerSessionState& s) { s.guest_check_pending = true; });
  EXPECT_FALSE(h.get_clipboard_shared());
  // The pending check is cleared in the same edit, so the refusal that follows comes from the
  // ended phase alone.
  rig.host->with_state([](CustomerSessionState& s) {
    s.guest_check_pending = false;
    s.phase_ended = true;
  });
  EXPECT_FALSE(h.get_clipboard_shared());
  // An inactive phase stops hiding the screen even with every right.
  rig.host->with_state([](CustomerSessionState& s) { s.session.active = false; });
  EXPECT_FALSE(h.check_may_hide_screen("a"));
  // Control does not depend on the session being active, unlike hiding the screen.
  EXPECT_TRUE(h.check_may_control("a"));
}

TEST(CustomerHost, TheEndedFlagStaysAndEmptiesTheFeatureLists) {
  HostRig rig;
  rig.grant("a", true, kAll);
  // Being listed as a recorder takes an entry that is on, besides the grant made above.
  rig.host->with_state([](CustomerSessionState& s) { s.session.recording.participants["a"] = FeatureEntry::on; });
  SessionHost& h = *rig.host;
  EXPECT_EQ(h.list_recorders(), std::vector<ParticipantId>{"a"});
  EXPECT_FALSE(h.check_session_ended());
  rig.host->set_ended();
  // The second call shows that ending twice leaves the flag set rather than toggling it.
  rig.host->set_ended();
  EXPECT_TRUE(h.check_session_ended());
  EXPECT_TRUE(h.list_recorders().empty());
  // The state's own ended mark empties the recipients.
  rig.host->with_state([](CustomerSessionState& s) { s.session.ended = true; });
  EXPECT_TRUE(h.list_feature_recipients().empty());
  EXPECT_FALSE(h.check_may_control("a"));
}

// Reports that change the person's view publish it once each; queued reports do not.
TEST(CustomerHost, ViewReportsPublishAndQueuedReportsWaitForTheMessageLoop) {
  HostRig rig;
  SessionHost& h = *rig.host;
  h.set_lease_holder(std::string("a"));
  h.report_displays(DisplayState{{{1, 0, 0, 800, 600, true}, {2, 800, 0, 800, 600, false}}, 2, "a"});
  h.set_previews_running(true);
  h.set_shared_windows({1});
  h.set_check_code("a", CheckCodeChange::of("123456", true));
  h.update_file_offer(FileViewState{std::nullopt, {}, {"a"}});
  // One publish for each of the six reports above; the count must stay at six through the next
  // group.
  EXPECT_EQ(rig.published, 6);

  h.report_display_switch("a", 2);
  h.report_display_switch("b", 1);
  h.report_window_opened("a", 1);
  h.report_previews_started("b");
  FileTransferRecord record;
  record.participant_id = "a";
  h.record_file_transfer(record);
  h.set_privacy_screen("a", true);
  EXPECT_EQ(rig.published, 6);

  // Taking returns the reports in arrival order and empties the queue, so a second take finds
  // nothing.
  EXPECT_EQ(rig.host->take_display_switches(), (std::vector<DisplaySwitchReport>{{"a", 2}, {"b", 1}}));
  EXPECT_TRUE(rig.host->take_display_switches().empty());
  EXPECT_EQ(rig.host->take_windows_opened(), (std::vector<WindowOpenedReport>{{"a", 1}}));
  EXPECT_EQ(rig.host->take_previews_started(), std::vector<ParticipantId>{"b"});
  ASSERT_EQ(rig.host->take_file_transfers().size(), 1u);

  rig.host->with_state([](CustomerSessionState& s) {
    EXPECT_EQ(s.lease.holder, std::optional<ParticipantId>("a"));
    // Setting the holder also logs a control change for that participant.
    EXPECT_EQ(s.lease.control_changes, (std::vector<ControlChange>{{"a", true}}));
    // Fatal, so the lambda returns here instead of dereferencing an empty optional on the next
    // line.
    ASSERT_TRUE(s.monitors.current.has_value());
    // The selected id 2 in the display report is resolved to the matching entry of its list.
    EXPECT_EQ(s.monitors.current->id, 2u);
    EXPECT_TRUE(s.monitors.previews);
    ASSERT_EQ(s.monitors.windows.size(), 1u);
    // Six digits are stored split in two groups of three for showing.
    EXPECT_EQ(s.check_codes.codes.at("a").formatted, std::optional<std::string>("123 456"));
    EXPECT_TRUE(s.check_codes.codes.at("a").committed);
    EXPECT_EQ(s.files.can_send_to, std::vector<ParticipantId>{"a"});
  });
}

// The transport knows no commitment: its codes reach the view as unchecked ones.
TEST(CustomerHost, TheTransportsCheckCodesAreUnchecked) {
  HostRig rig;
  // Through the transport's interface the code is a plain optional string, with no way to pass a
  // commitment.
  transport::SessionHost& base = *rig.host;
  base.set_check_code("a", std::optional<std::string>("000042"));
  base.set_check_code("b", std::nullopt);
  rig.host->with_state([](CustomerSessionState& s) {
    // Leading zeros survive, since the code is handled as text: 000042 becomes 000 042.
    EXPECT_EQ(s.check_codes.codes.at("a"), (CheckCodeEntry{"000 042", false, false}));
    // Reporting no code still leaves an entry for the participant; without one, at() would throw.
    EXPECT_EQ(s.check_codes.codes.at("b"), (CheckCodeEntry{std::nullopt, false, false}));
  });
}

}  // namespace
}  // namespace vq::engine
