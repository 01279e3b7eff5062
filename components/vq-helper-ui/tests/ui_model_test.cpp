// The texts, fold rule, layout and prompt clock of the helper's windows, as tables.
#include <gtest/gtest.h>

#include "vq-helper-ui/ui_model.hpp"

namespace {

using namespace vq::helper_ui;
namespace agent = ::velmarquin::agent::v1;
namespace engine = vq::engine;

// `n` counts copies, not bytes: 40 copies of a two-byte letter make 80 bytes. Zero or less gives
// an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Up to 60 characters a name stays whole. A longer one keeps its first 40 and last 16 around an
// ellipsis, 57 characters in all. In the 61-character name here the "c" and the first four of the
// 20 d's are lost.
TEST(HelperUiTexts, ShortenedNames) {
  const std::string sixty = repeat("a", 60);
  EXPECT_EQ(shorten_name(sixty), sixty);
  const std::string sixty_one = repeat("b", 40) + "c" + repeat("d", 20);
  EXPECT_EQ(shorten_name(sixty_one), repeat("b", 40) + "\u2026" + repeat("d", 16));
  // Characters, not bytes: 61 two-byte letters are cut at character boundaries.
  const std::string wide = repeat("\u00e9", 61);
  EXPECT_EQ(shorten_name(wide), repeat("\u00e9", 40) + "\u2026" + repeat("\u00e9", 16));
  EXPECT_EQ(shorten_name(repeat("\u00e9", 60)), repeat("\u00e9", 60));
}

// The unit is chosen from the exact byte count before rounding, so one byte short of a megabyte
// reads "1024.0 KB" and not "1.0 MB". GB is the largest unit: the biggest 64-bit value is just
// under 2^64 bytes, which divided by 2^30 gives 2^34, or 17179869184.
TEST(HelperUiTexts, Sizes) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 bytes"},
      {1023, "1023 bytes"},
      {1024, "1.0 KB"},
      {1100, "1.1 KB"},  // 1.074 rounds to 1.1
      {1536, "1.5 KB"},
      {1024 * 1024 - 1, "1024.0 KB"},
      {1024 * 1024, "1.0 MB"},
      {5000ull * 1024 * 1024 * 1024, "5000.0 GB"},
      {~0ull, "17179869184.0 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

// The last two names are joined by "and" with no comma before it, and an empty list gives empty
// text.
TEST(HelperUiTexts, Names) {
  EXPECT_EQ(join_names({}), "");
  EXPECT_EQ(join_names({"Ann"}), "Ann");
  EXPECT_EQ(join_names({"Ann", "Bo"}), "Ann and Bo");
  EXPECT_EQ(join_names({"Ann", "Bo", "Cy"}), "Ann, Bo and Cy");
}

TEST(HelperUiTexts, ConsentPrompt) {
  struct Case {
    const char* technician;
    bool control;
    std::uint32_t timeout_ms;
    // Three states: false says they won't connect, true says they connect anyway, and an empty
    // value leaves out the sentence about not answering, time limit included.
    std::optional<bool> connects;
    const char* invited_by;
    std::string text;
    std::vector<std::string> captions;
  };
  // 2500 ms is told as 3 seconds, not cut down to 2. The prompt has three buttons when control may
  // be given and two when it may not. An empty technician name becomes "A technician", and an
  // empty organization drops the "from" part.
  const std::vector<Case> cases = {
      {"Alex", true, 2500, false, "", "Alex wants to connect to this computer. If you don\u2019t answer within 3 seconds, they won\u2019t connect.",
       {"Allow control", "Only let them see", "Don\u2019t allow"}},
      {"Alex", false, 30000, true, "Acme", "Alex from Acme wants to connect to this computer. If you don\u2019t answer within 30 seconds, they connect anyway.",
       {"Allow", "Don\u2019t allow"}},
      {"", false, 30000, std::nullopt, "", "A technician wants to connect to this computer.", {"Allow", "Don\u2019t allow"}},
  };
  for (const auto& c : cases) {
    agent::Prompt p;
    p.session_id = "s1";
    p.technician_name = c.technician;
    p.allow_control = c.control;
    p.timeout_ms = c.timeout_ms;
    p.connects_unanswered = c.connects;
    const auto content = consent_prompt(p, c.invited_by);
    EXPECT_EQ(content.text, c.text);
    std::vector<std::string> captions;
    for (const auto& b : content.buttons) captions.push_back(b.caption);
    EXPECT_EQ(captions, c.captions);
    // Whatever the number of buttons, the first one accepts and the last one refuses. The refusing
    // id is the same for both sets.
    EXPECT_TRUE(content.buttons.front().accept);
    EXPECT_FALSE(content.buttons.back().accept);
    EXPECT_EQ(content.refuse_id, button::kConsentRefuse);
  }
}

TEST(HelperUiTexts, FileAndFeaturePrompts) {
  const std::vector<agent::Technician> technicians{{"p1", "Alex"}};
  engine::FileAsk ask{"k1", "p1", "report.pdf", 1536, false};
  EXPECT_EQ(file_prompt(ask, technicians).text,
            "Alex wants to send you a file: report.pdf (1.5 KB). Save it to your Downloads folder?");
  // The sender is looked up by participant id. "p9" is not in the list, so the text falls back to
  // "A technician" and shows no raw id.
  ask.from = "p9";
  ask.program = true;
  ask.size = 1023;
  EXPECT_EQ(file_prompt(ask, technicians).text,
            "A technician wants to send you a file: report.pdf (1023 bytes). This is a program. Only save it if you "
            "asked for it, and never run a program because a caller told you to.");
  EXPECT_EQ(file_prompt(ask, technicians).buttons.front().caption, "Save to Downloads");

  EXPECT_EQ(privacy_prompt("Alex").text,
            "Alex wants to hide this screen while they work. You'll see a dark screen instead; moving the mouse or "
            "pressing a key brings it back.");
  // The last argument is about the other feature: for a recording prompt, whether the technician
  // hears the sound; for a sound prompt, whether they are recording. Either way it adds words on
  // what the recording will hold, and the rest of the text stays.
  EXPECT_EQ(feature_prompt(FeatureKind::recording, "Alex", false).text,
            "Alex wants to record this session. The recording is a video of what they see of your screen, saved on "
            "their computer. You can stop it at any time.");
  EXPECT_EQ(feature_prompt(FeatureKind::recording, "Alex", true).text,
            "Alex wants to record this session, with the sound they hear from your computer. The recording is a "
            "video of what they see of your screen, saved on their computer. You can stop it at any time.");
  EXPECT_EQ(feature_prompt(FeatureKind::sound, "Alex", false).text,
            "Alex wants to hear your computer's sound: calls, videos and anything else it plays. Not your "
            "microphone. You can stop it at any time.");
  EXPECT_EQ(feature_prompt(FeatureKind::sound, "Alex", true).text,
            "Alex wants to hear your computer's sound: calls, videos and anything else it plays. Not your "
            "microphone. They're recording this session, so the sound will be in their recording too. You can stop "
            "it at any time.");
  EXPECT_EQ(feature_prompt(FeatureKind::sound, "Alex", true).buttons.front().id, button::kAllowSound);
}

TEST(HelperUiTexts, Cover) {
  PrivacyUi p;
  // With no holders, organization or hotkey the texts still read as full sentences: "A technician"
  // stands in for the names, and the End button is the one way named to end the session.
  auto t = cover_texts(p, std::nullopt);
  EXPECT_EQ(t[0], "This computer is being worked on remotely");
  EXPECT_EQ(t[1], "A technician can see it. The screen is hidden here while they work.");
  EXPECT_EQ(t[2], "Move the mouse or press a key to see it again. To end the session, press End on the bar at the top.");
  p.holders = {"Ann", "Bo", "Cy"};
  p.organization = "Acme";
  t = cover_texts(p, std::string("Ctrl+Alt+Shift+X"));
  EXPECT_EQ(t[1], "Ann, Bo and Cy from Acme can see it. The screen is hidden here while they work.");
  EXPECT_EQ(t[2], "Move the mouse or press a key to see it again. To end the session, press Ctrl+Alt+Shift+X or End on "
                  "the bar at the top.");
}

// Builds the state bar_texts() reads its display text from. Each display is 1000 by 800 with its
// left edge at id * 1000, so different ids never overlap. `current` and `shared` are stored
// unchecked, which lets a case name a display that isn't in `ids`.
UiData displays(std::vector<engine::DisplayId> ids, std::optional<engine::DisplayId> current,
                std::vector<engine::DisplayId> shared, bool previews = false) {
  UiData d;
  for (auto id : ids) d.displays.displays.push_back({id, int(id) * 1000, 0, 1000, 800, id == 1});
  d.displays.current = current;
  d.shared = std::move(shared);
  d.previews = previews;
  return d;
}

TEST(HelperUiBar, DisplayText) {
  struct Case {
    UiData data;
    std::string text;
  };
  // The current display and the shared ones are merged and listed in rising order: current 3 with
  // 1 and 2 shared reads "1, 2 and 3". The shared id 9 is not among the displays and is left out.
  // "of 3" appears for ids 1 to 3 but not for 1, 2 and 5, where a display number is above the
  // count. A single display gives no text.
  const std::vector<Case> cases = {
      {displays({1}, 1, {}), ""},
      {displays({1, 2, 3}, 2, {3}), "Displays 2 and 3 of 3"},
      {displays({1, 2, 5}, 2, {5}), "Displays 2 and 5"},
      {displays({1, 2, 3}, 1, {}, true), "Display 1 of 3 + small views"},
      {displays({1, 2, 3}, 3, {1, 2, 9}), "Displays 1, 2 and 3 of 3"},
      {displays({1, 2}, 7, {1}), ""},  // the current display is unknown
  };
  for (const auto& c : cases) EXPECT_EQ(bar_texts(c.data).display, c.text);
}

TEST(HelperUiBar, StatusText) {
  // One state is changed step by step through this test, so each check builds on what the lines
  // before it stored.
  UiData d;
  store_participants(d, {{"p1", "Ann"}, {"p2", "Bo"}, {"p3", "Cy"}}, {"p1"}, false);
  EXPECT_EQ(bar_texts(d).status, "Ann can control \u00b7 Bo and Cy can see your screen");
  // Index 0 is recording and index 1 is sound. The bracket names those who both record and listen:
  // Bo does both, while Cy only listens and so appears only in the part about hearing the
  // computer.
  d.features[0].active = {"Bo"};
  d.features[1].active = {"Bo", "Cy"};
  d.file_status = "Receiving a.txt";
  d.privacy.cover = true;
  d.hotkey = "Ctrl+Alt+Shift+X";
  const auto t = bar_texts(d);
  EXPECT_EQ(t.status,
            "Bo is recording (Bo with sound) \u00b7 Bo and Cy can hear the computer \u00b7 Ann can control \u00b7 Bo "
            "and Cy can see your screen \u00b7 Receiving a.txt \u00b7 Screen hidden");
  EXPECT_EQ(t.hotkey, "End: Ctrl+Alt+Shift+X");
  d.features[0].active = {"Bo", "Cy"};
  d.features[1].active = {};
  // Two names take "are" where one took "is". The 24 characters compared end with the space after
  // "recording".
  EXPECT_EQ(bar_texts(d).status.substr(0, 24), "Bo and Cy are recording ");
  // A desktop without a cover, asked for one, says so last; without a hotkey there is no hotkey text.
  d.privacy.cover = false;
  // The flag shows here with the cover off. The text takes the last place, where "Screen hidden"
  // stood before.
  d.privacy.cover_unavailable_asked = true;
  d.hotkey.reset();
  const auto wayland = bar_texts(d);
  EXPECT_TRUE(wayland.status.ends_with("Receiving a.txt \u00b7 Screen hiding is not available on this desktop"))
      << wayland.status;
  EXPECT_EQ(wayland.hotkey, "");
  // No engine: the people are connected, and nobody is said to see the screen.
  UiData alone;
  store_participants(alone, {{"p1", "Ann"}, {"p2", "Bo"}}, {"p1"}, false);
  // The store functions return whether anything changed, so the second call, which sets the same
  // state, returns false.
  EXPECT_TRUE(store_not_shared(alone));
  EXPECT_FALSE(store_not_shared(alone));
  // p1 holds the control right, but with no shared screen the text doesn't mention it and both
  // people are simply connected.
  EXPECT_EQ(bar_texts(alone).status, "Ann and Bo are connected \u00b7 Your screen isn't shared: it can't be on this desktop");
  // A capture that stopped during the session: said until the picture is back.
  UiData stopped;
  store_participants(stopped, {{"p1", "Ann"}}, {"p1"}, false);
  EXPECT_TRUE(store_capture_stopped(stopped, true));
  EXPECT_FALSE(store_capture_stopped(stopped, true));
  EXPECT_EQ(bar_texts(stopped).status,
            "Ann can control \u00b7 Your screen isn't shared right now: the desktop stopped sending it");
  // Passing false clears the state and counts as a change, which brings the plain status back.
  EXPECT_TRUE(store_capture_stopped(stopped, false));
  EXPECT_EQ(bar_texts(stopped).status, "Ann can control");
  // Killed: nobody on the bar.
  store_participants(d, {{"p1", "Ann"}}, {"p1"}, true);
  // The last argument of store_participants() wins over the list: Ann is passed in, yet nobody is
  // kept.
  EXPECT_TRUE(d.participants.empty());
}

TEST(HelperUiBar, Layout) {
  // Buttons are placed from the right edge with 8 between them: End starts at 692 - 8 - 60 = 624
  // and Hide bar at 624 - 8 - 72 = 544. The texts end where the leftmost button starts.
  auto l = bar_layout(false, false, false, false);
  EXPECT_EQ(l.width, 692);
  EXPECT_EQ(l.height, 44);
  ASSERT_EQ(l.buttons.size(), 2u);
  EXPECT_EQ(l.buttons[0], (BarButton{button::kEnd, "End", 624, 60}));
  EXPECT_EQ(l.buttons[1], (BarButton{button::kHideBar, "Hide bar", 544, 72}));
  EXPECT_EQ(l.texts_end, 544);
  // The three extra buttons make the bar 1066 wide. The sum starts from 640, not from the 692 of
  // the plain bar.
  l = bar_layout(false, true, true, true);
  EXPECT_EQ(l.width, 640 + 190 + 128 + 108);
  std::vector<int> ids;
  for (const auto& b : l.buttons) ids.push_back(b.id);
  EXPECT_EQ(ids, (std::vector<int>{button::kEnd, button::kStopAllowing, button::kStopRecording, button::kStopSound,
                                   button::kHideBar}));
  // The widths and gaps add up to 522, so Hide bar starts at 1066 - 522 = 544, just where it is on
  // the plain bar. The extra buttons take no room from the texts.
  EXPECT_EQ(l.buttons.back().x, l.width - 8 - 60 - 8 - 130 - 8 - 120 - 8 - 100 - 8 - 72);
  // Folded wins over the other three flags: the tab holds the one button that opens the bar again.
  l = bar_layout(true, true, true, true);
  EXPECT_EQ(l.width, 44);
  EXPECT_EQ(l.height, 22);
  ASSERT_EQ(l.buttons.size(), 1u);
  EXPECT_EQ(l.buttons[0].id, button::kShowBar);
}

TEST(HelperUiBar, FoldRule) {
  struct Case {
    const char* what;
    // A key joins a role and a name, so Bo going from view to control changes the keys though the
    // people stay the same.
    std::vector<std::string> keys;
    std::set<engine::DisplayId> shared;
    bool folded;
  };
  const std::vector<std::string> two{"control:Ann", "view:Bo"};
  // Any change of the keys unfolds the bar, even a technician leaving. Displays count in one
  // direction only: a new one unfolds it, while one no longer shared leaves it folded, as nothing
  // more is seen than before.
  const std::vector<Case> cases = {
      {"nothing changed", two, {1, 2}, true},
      {"a display no longer shared", two, {1}, true},
      {"a technician joins", {"control:Ann", "view:Bo", "view:Cy"}, {1, 2}, false},
      {"a technician leaves", {"control:Ann"}, {1, 2}, false},
      {"a control right changes", {"control:Ann", "control:Bo"}, {1, 2}, false},
      {"recording starts", {"control:Ann", "view:Bo", "recording:Bo"}, {1, 2}, false},
      {"a new display shared", two, {1, 2, 3}, false},
  };
  for (const auto& c : cases) {
    FoldRule rule;
    // The first update gives the rule the displays to compare with, and fold() takes the keys
    // shown at that moment. Each case has its own rule, so an unfolded one doesn't affect the
    // next.
    rule.update(two, {1, 2});
    rule.fold(two);
    EXPECT_EQ(rule.update(c.keys, c.shared), c.folded) << c.what;
  }
}

TEST(HelperUiStore, FilesOfferAndStatus) {
  UiData d;
  engine::FileViewState f;
  f.asking = engine::FileAsk{"k1", "p1", "a.txt", 10, false};
  // The third field is true for a file coming to this computer. The outgoing k2 is moving, yet the
  // status is about the saved incoming file.
  f.transfers = {{"k0", "p1", true, "old.txt", 5, 5, "saved"}, {"k2", "p1", false, "out.txt", 5, 1, "moving"}};
  EXPECT_TRUE(store_files(d, f));
  EXPECT_EQ(d.file_ask->key, "k1");
  EXPECT_EQ(d.file_status, "Saved old.txt in Downloads/Velmarquin");
  EXPECT_FALSE(store_files(d, f));  // unchanged
  f.transfers.push_back({"k3", "p1", true, repeat("n", 70), 5, 1, "moving"});
  store_files(d, f);
  // The 70-character file name is cut by the same 40 and 16 rule as people's names.
  EXPECT_EQ(d.file_status, "Receiving " + repeat("n", 40) + "\u2026" + repeat("n", 16));
  // An offer answered in the prompt is not asked about again.
  d.last_file_answered = "k1";
  store_files(d, f);
  EXPECT_FALSE(d.file_ask);
  // Incoming transfers that are waiting or failed give no status, so the earlier text is cleared
  // and doesn't linger.
  f.transfers = {{"k0", "p1", true, "x", 5, 0, "waiting"}, {"k4", "p1", true, "y", 5, 0, "failed"}};
  store_files(d, f);
  EXPECT_EQ(d.file_status, "");
}

// A request has no key of its own, so a repeat from the same person is told apart by its absence
// in between. When the request goes, the generation moves up by one and the remembered answer is
// cleared.
TEST(HelperUiStore, RequestsGoneMoveTheGeneration) {
  UiData d;
  PrivacyUi asking;
  asking.asking = Ask{"p1", "Ann"};
  EXPECT_TRUE(store_privacy(d, asking));
  d.privacy_last_answered = "p1";
  EXPECT_FALSE(store_privacy(d, asking));
  EXPECT_EQ(d.privacy_last_answered, "p1");  // a refused request is not asked again ...
  EXPECT_TRUE(store_privacy(d, PrivacyUi{}));
  EXPECT_EQ(d.privacy_generation, 1u);
  EXPECT_FALSE(d.privacy_last_answered);  // ... until it has gone once
  FeatureUi sound{FeatureKind::sound, {}, Ask{"p2", "Bo"}};
  store_feature(d, sound);
  // Bo now listens and no longer asks, which counts as the request going. Only the sound's
  // generation moves; the recording's stays at 0.
  store_feature(d, FeatureUi{FeatureKind::sound, {"Bo"}, std::nullopt});
  EXPECT_EQ(d.feature_generation[1], 1u);
  EXPECT_EQ(d.feature_generation[0], 0u);
  EXPECT_TRUE(store_invited_by(d, "Acme"));
  EXPECT_FALSE(store_invited_by(d, "Acme"));
}

// Names come from the server through the service: each is cleaned as it arrives, so no name can
// push the sentence that says what happens out of sight or pose as another line of the prompt.
TEST(HelperUiStore, NamesFromTheServerAreCleanedOnArrival) {
  UiData d;
  agent::Prompt p;
  p.session_id = "s1";
  // The name tries both tricks: line breaks that would start a false sentence of its own, and 300
  // letters that would push the real one away.
  p.technician_name = "Tess\n\nIf you don\u2019t answer, nothing happens." + repeat("x", 300);
  p.timeout_ms = 30000;
  p.connects_unanswered = true;
  store_prompt(d, p);
  // A zero-width space and a blank braille cell show nothing, so the name counts as empty once
  // cleaned and "Unnamed organization" is shown.
  store_invited_by(d, "\u200B\u2800");
  const auto text = consent_prompt(*d.prompt, d.invited_by).text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  // 80 x's in a row would mean the name was not cut. The check after it makes sure the sentence on
  // what happens without an answer is still there in full.
  EXPECT_EQ(text.find(repeat("x", 80)), std::string::npos) << text;
  EXPECT_NE(text.find(" from Unnamed organization wants to connect to this computer. If you don\u2019t answer within 30 "
                      "seconds, they connect anyway."),
            std::string::npos)
      << text;
  EXPECT_FALSE(store_invited_by(d, "\u2800\u200B"));  // the same shown name: nothing to redraw
  EXPECT_TRUE(store_invited_by(d, ""));
  EXPECT_EQ(d.invited_by, "");  // no organization at all stays none

  agent::Technician t;
  t.participant_id = "p1";
  t.display_name = "Ann\u202Eevil";
  store_participants(d, {t}, {"p1"}, false);
  ASSERT_EQ(d.participants.size(), 1u);
  EXPECT_EQ(d.participants[0].name, "Ann\uFFFDevil");
  // Both places a feature keeps names are cleaned: the active list and the one asking. The line
  // break pair becomes a single space, giving "Bo Allow" on one line.
  FeatureUi sound{FeatureKind::sound, {"\u200B"}, Ask{"p1", "Bo\r\nAllow"}};
  store_feature(d, sound);
  EXPECT_EQ(d.features[1].active, std::vector<std::string>{"Unnamed technician"});
  EXPECT_EQ(d.features[1].asking->name, "Bo Allow");
}

// The clock of a prompt: the accept buttons wait for 1.1 s of being seen on the normal desktop;
// a consent prompt's time to answer counts from when it was first seen.
TEST(HelperUiPromptClock, Table) {
  struct Tick {
    std::uint64_t at;
    bool visible;
    bool desktop;
    PromptClock::Step step;
  };
  struct Case {
    const char* what;
    // Empty for prompts that don't expire, which then stay open however long the ticks run.
    std::optional<std::uint32_t> timeout;
    std::vector<Tick> ticks;
  };
  // The first flag enables the accept buttons and the second expires the prompt. Each is reported
  // on one tick: after the enable at 1100, the tick at 5000 gives none.
  const PromptClock::Step none{}, enable{true, false}, expire{false, true};
  // Losing sight of the prompt restarts the 1.1 s: hidden at 800 and seen again at 900, it is
  // enabled at 2000. For the consent prompt both times count from 4000: enabled at 5100, expired
  // at 4000 + 2500 = 6500.
  const std::vector<Case> cases = {
      {"seen at once", std::nullopt, {{0, true, true, none}, {1099, true, true, none}, {1100, true, true, enable}, {5000, true, true, none}}},
      {"not yet visible: nothing is enabled (made at 0, mapped at 3000)", std::nullopt,
       {{0, false, true, none}, {2000, false, true, none}, {3000, true, true, none}, {4099, true, true, none}, {4100, true, true, enable}}},
      {"the lock screen holds the buttons back", std::nullopt,
       {{0, true, false, none}, {1500, true, false, none}, {1600, true, true, none}, {2700, true, true, enable}}},
      {"hidden again before 1.1 s starts over", std::nullopt,
       {{0, true, true, none}, {800, false, true, none}, {900, true, true, none}, {1999, true, true, none}, {2000, true, true, enable}}},
      {"consent: the time to answer runs from being seen, not made", 2500u,
       {{0, false, true, none}, {4000, true, true, none}, {5100, true, true, enable}, {6499, true, true, none}, {6500, true, true, expire}, {7000, true, true, none}}},
  };
  for (const auto& c : cases) {
    // The clock carries state from tick to tick, so a case's ticks must run in rising time and
    // each case needs a new clock.
    PromptClock clock(c.timeout);
    for (const auto& t : c.ticks) EXPECT_EQ(clock.tick(t.at, t.visible, t.desktop), t.step) << c.what << " at " << t.at;
  }
}

}  // namespace
