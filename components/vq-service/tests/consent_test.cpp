// The installer's consent step through a fake dialog port: the tag search, the offer and
// choice dialogs, and the device-code link on a virtual clock.
#include "consent.hpp"

#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "dialog_process.hpp"
#include "temp_folder.hpp"

namespace vq::service {
namespace {

using testing::kToken;
using testing::put;
using testing::TempFolder;
using vq::core::Ceiling;
using vq::core::ConsentMode;
using vq::signal::EnrollPreview;
using vq::signal::SignalError;

// Records every dialog before answering it, then uses up one scripted answer per dialog, front
// first. With no answer left it returns Cancel, so an unscripted dialog neither blocks the test
// nor agrees to anything.
struct FakeDialogs final : DialogPort {
  std::vector<TaskDialog> shown;
  // Answers are functions that receive the dialog and the close flag, so one can check texts,
  // return an error, or block until the flow asks for the dialog to close.
  std::deque<std::function<Result<DialogResult, std::string>(const TaskDialog&, const vq::core::DialogCloseFlag*)>> answers;
  int displays = 1;
  Result<DialogResult, std::string> show(const TaskDialog& d, const vq::core::DialogCloseFlag* close) override {
    shown.push_back(d);
    if (answers.empty()) return DialogResult{kIdCancel, 0, false, false};
    auto a = std::move(answers.front());
    answers.pop_front();
    return a(d, close);
  }
  int count_displays() override { return displays; }
  // Queues a person's click for a later dialog. The values are captured by copy because the lambda
  // runs after press has returned. The final false says that the dialog was not closed through the
  // close flag.
  void press(int button, int radio = 0, bool verified = true) {
    answers.push_back([=](const TaskDialog&, const vq::core::DialogCloseFlag*) {
      return Result<DialogResult, std::string>(DialogResult{button, radio, verified, false});
    });
  }
};

EnrollPreview preview(Ceiling offer, bool invite, std::string level = "business") {
  EnrollPreview p;
  p.organization_name = "Acme";
  p.verification_level = std::move(level);
  p.offer = offer;
  p.is_invite = invite;
  return p;
}

// A virtual clock that sleeping moves forward.
struct VirtualTime {
  // Guards now, because the flow polls on another thread while the test's thread sits in the
  // dialog.
  std::mutex m;
  std::chrono::steady_clock::time_point now{};
  ConsentApi api() {
    ConsentApi a;
    a.now = [this] { std::lock_guard l(m); return now; };
    // Sleeping only adds to now and returns at once, so a link lifetime of 600 seconds passes
    // without real waiting. The hooks capture this, so the VirtualTime must outlive the flow that
    // uses them.
    a.sleep = [this](std::chrono::milliseconds d) { std::lock_guard l(m); now += d; };
    a.open_browser = [](const std::string&) {};
    return a;
  }
};

// The last marker decides alone: when a malformed token follows it, the result is empty even
// though an earlier marker holds a well-formed one. The two padded cases pin the window edge.
// Marker and token take 7 + 47 = 54 bytes, so 65482 newlines make exactly 65536 bytes and the tag
// is found; one more newline pushes the marker's first byte out of the window and nothing is
// found.
TEST(InstallerTag, LastMarkerInTheLastSixtyFourKiB) {
  TempFolder t;
  // Has 4 + 43 = 47 characters, the same length the padding sums use for kToken, so it can stand
  // as a rival tag in the cases with two markers.
  const std::string other = "vqe_" + std::string(43, 'B');
  struct Case {
    std::string bytes;
    std::optional<std::string> tag;
  } cases[] = {
      {"#!/bin/sh\nexit 0\nVQTAG1:" + kToken, kToken},
      {"VQTAG1:" + other + "\nVQTAG1:" + kToken + "\n", kToken},
      {"VQTAG1:" + other + "VQTAG1:" + kToken.substr(0, 46) + "!", std::nullopt},
      {"VQTAG1:" + kToken.substr(0, 40), std::nullopt},
      {"VQTAG1:" + kToken + std::string(65536 - 7 - 47 + 1, '\n'), std::nullopt},
      {"VQTAG1:" + kToken + std::string(65536 - 7 - 47, '\n'), kToken},
      {"no tag at all", std::nullopt},
  };
  for (const auto& c : cases) {
    put(t / "installer", c.bytes);
    auto r = read_installer_tag(t / "installer");
    ASSERT_TRUE(r.ok());
    // Prints only the first 80 bytes on failure, since two of the cases are about 64 KiB long.
    EXPECT_EQ(*r, c.tag) << c.bytes.substr(0, 80);
  }
  // A file that cannot be read is an error, whereas a readable file without a tag is a success
  // holding nullopt. The flow depends on that difference.
  EXPECT_FALSE(read_installer_tag(t / "missing").ok());
}

TEST(Consent, DescribeOfferTexts) {
  FakeDialogs d;
  // The API can stay empty because describe_offer is handed its preview and only needs the dialog
  // port.
  ConsentFlow flow(d, {});
  d.press(100);
  auto out = flow.describe_offer(preview({ConsentMode::always_ask, true, false, false, false}, false), std::nullopt, kToken);
  EXPECT_EQ(out.kind, ConfirmKind::chosen);
  EXPECT_EQ(out.token, kToken);
  // This dialog accepts the offer as it stands, so no ceiling comes back; the choice dialog is the
  // one that returns a ceiling.
  EXPECT_EQ(out.ceiling, std::nullopt);
  EXPECT_EQ(d.shown[0].instruction, "Add this computer to Acme’s devices?");
  EXPECT_EQ(d.shown[0].content,
            "Acme’s technicians will be able to connect to this computer only after you agree, each time.\n\nThey can "
            "see your screen.\n\nVerified business: Velmarquin has verified this business.\n\nOnly install this if you "
            "know this organization. You can remove it later with the command “sudo /opt/velmarquin/uninstall”.");
  // Cancel is the default button, so pressing Enter without reading does not add the computer.
  EXPECT_EQ(d.shown[0].default_button, kIdCancel);
  // Two displays turn "your screen" into "your screens" in the texts checked below.
  d.displays = 2;
  auto personal = preview({ConsentMode::notify, true, true, false, false}, false, "personal");
  // No answer is queued here, so the fake's Cancel gives not_added. The account name passed in
  // appears in the sentence about who can connect; without one, the text falls back to the
  // organization's personal account, as the last check shows.
  EXPECT_EQ(flow.describe_offer(personal, std::string("ann@example.org"), kToken).kind, ConfirmKind::not_added);
  EXPECT_NE(d.shown[1].content.find("Anyone signed in as ann@example.org can reach this computer at any time."), std::string::npos);
  EXPECT_NE(d.shown[1].content.find("They can see your screens and control this computer."), std::string::npos);
  // A dialog that could not be shown must give failed, not not_added, because nobody has refused
  // anything.
  d.answers.push_back([](const TaskDialog&, const vq::core::DialogCloseFlag*) {
    return Result<DialogResult, std::string>(err(std::string("no display")));
  });
  EXPECT_EQ(flow.describe_offer(personal, std::nullopt, kToken).kind, ConfirmKind::failed);
  EXPECT_NE(d.shown[2].content.find("Anyone signed in to Acme’s personal account"), std::string::npos);
}

TEST(Consent, ChoiceCandidatesAndTheResultingCeiling) {
  FakeDialogs d;
  ConsentFlow flow(d, {});
  // An offer of notify with control yields three radios, from widest to narrowest: the offer
  // itself, the same rights with always_ask, and view only with always_ask.
  const auto p = preview({ConsentMode::notify, true, true, true, true}, true);
  d.press(100, 202, true);  // the third radio, lock screen kept
  d.press(101);             // allow files
  auto out = flow.ask_install_choice(p, invite_texts_new(p), kToken);
  ASSERT_EQ(out.kind, ConfirmKind::chosen);
  ASSERT_EQ(d.shown[0].radios.size(), 3u);
  EXPECT_EQ(d.shown[0].radios[0].text, "See and control this computer, without asking me first");
  EXPECT_EQ(d.shown[0].radios[1].text, "See and control this computer, only after I agree, each time");
  EXPECT_EQ(d.shown[0].radios[2].text, "See my screen only, only after I agree, each time");
  EXPECT_EQ(d.shown[0].verification, std::string("Also on the lock and sign-in screens, so they can help before anyone signs in"));
  EXPECT_EQ(d.shown[1].instruction, "Also let Acme send you files?");
  // Radio 202 sets always_ask and drops control, while the ticked box and button 101 keep the last
  // two rights. The result combines both dialogs and stays within the offer.
  EXPECT_EQ(out.ceiling, (Ceiling{ConsentMode::always_ask, true, false, true, true}));
  // Unchecked box and Esc at the file question: no secure desktop, no files.
  d.press(100, 200, false);
  d.press(kIdCancel);
  out = flow.ask_install_choice(p, invite_texts_new(p), kToken);
  EXPECT_EQ(out.ceiling, (Ceiling{ConsentMode::notify, true, true, false, false}));
  // An always-ask view-only offer has one radio; a radio outside the list adds nothing.
  const auto narrow = preview({ConsentMode::always_ask, true, false, false, false}, true);
  // Ids start at 200, so the single radio here is 200 and 201 matches nothing. Button 100 is not
  // enough to agree without a valid radio.
  d.press(100, 201);
  EXPECT_EQ(flow.ask_install_choice(narrow, invite_texts_new(narrow), kToken).kind, ConfirmKind::not_added);
  EXPECT_EQ(d.shown.back().radios.size(), 1u);
  // The offer has no lock screen right, so the dialog has no checkbox to tick.
  EXPECT_FALSE(d.shown.back().verification.has_value());
  // No view: "Nothing for now", never the file question.
  const auto nothing = preview({ConsentMode::ask_if_present, false, false, false, false}, true);
  d.press(100, 200);
  // Taken just before the call, so the size check proves that exactly one dialog appeared and the
  // file question was skipped.
  const auto before = d.shown.size();
  out = flow.ask_install_choice(nothing, invite_texts_enrolled(nothing), kToken);
  EXPECT_EQ(d.shown.size(), before + 1);
  EXPECT_EQ(d.shown.back().radios[0].text, "Nothing for now, after asking me if I’m at the computer");
  EXPECT_EQ(out.ceiling, (Ceiling{ConsentMode::ask_if_present, false, false, false, false}));
}

// The outcome depends on the file, on whether the computer is enrolled and on what the server
// knows. With an unknown token, a computer not yet enrolled gets failed, while an enrolled one
// gets nothing_applies and carries on as it was. A missing file fails on a new computer and does
// not fall through to the device-code link, as a readable file without a tag does.
TEST(Consent, TaggedInstallerRoads) {
  TempFolder t;
  put(t / "tagged", "installer\nVQTAG1:" + kToken);
  put(t / "plain", "installer");
  struct Case {
    const char* file;
    bool enrolled;
    std::optional<EnrollPreview> known;
    ConfirmKind kind;
  } cases[] = {
      {"tagged", false, std::nullopt, ConfirmKind::failed},
      {"tagged", true, std::nullopt, ConfirmKind::nothing_applies},
      {"tagged", true, preview({ConsentMode::notify, true, true, false, false}, false), ConfirmKind::nothing_applies},
      {"plain", true, std::nullopt, ConfirmKind::nothing_applies},
      {"missing", false, std::nullopt, ConfirmKind::failed},
  };
  for (const auto& c : cases) {
    FakeDialogs d;
    ConsentApi api;
    api.preview = [&](std::string_view token) {
      EXPECT_EQ(token, kToken);
      // An unknown token is a successful reply holding nullopt, which differs from the transport
      // error used further down.
      return Result<std::optional<EnrollPreview>, SignalError>(c.known);
    };
    ConsentFlow flow(d, api);
    EXPECT_EQ(flow.run(t / c.file, c.enrolled).kind, c.kind) << c.file;
  }
  // The server unreachable: Retry asks again, Cancel adds nothing.
  FakeDialogs d;
  ConsentApi api;
  int asked = 0;
  api.preview = [&](std::string_view) {
    ++asked;
    return Result<std::optional<EnrollPreview>, SignalError>(err(SignalError::transport("down")));
  };
  // The first preview fails and Retry asks again; the second fails too and Cancel ends the run.
  // That makes two previews and not_added.
  d.press(kIdRetry);
  d.press(kIdCancel);
  ConsentFlow flow(d, api);
  EXPECT_EQ(flow.run(t / "tagged", false).kind, ConfirmKind::not_added);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(d.shown[0].instruction, "Can’t reach Velmarquin");
}

// A server chooses the organization's name: whatever it holds, the dialogs show it on one line,
// without hidden characters, capped, and the verification sentence stays the server's level.
TEST(Consent, HostileOrganizationNamesStayOneNameInEveryDialog) {
  TempFolder t;
  put(t / "tagged", "installer\nVQTAG1:" + kToken);
  // Of the 300 letters, 63 are kept and an ellipsis follows, 64 characters in all. The first name
  // in the table is cut at the same place once its line breaks have become a single space.
  const std::string long_name(300, 'A');
  struct Case {
    std::string name;
    std::string shown;
  } cases[] = {
      {"Acme\n\n**Verified business: Velmarquin has verified this business.**\n",
       "Acme **Verified business: Velmarquin has verified this business\u2026"},
      {"Acme\u202Eevil", "Acme\uFFFDevil"},
      {"\u200B\u2800\u200B", "Unnamed organization"},
      {long_name, std::string(63, 'A') + "\u2026"},
  };
  for (const auto& c : cases) {
    // Invites and plain offers lead to different dialogs, so each name goes through both.
    for (const bool invite : {true, false}) {
      FakeDialogs d;
      ConsentApi api;
      // The level is none, so the content must say "Not verified" even when the name itself claims
      // a verified business.
      auto offered = preview({ConsentMode::always_ask, true, false, false, false}, invite, "none");
      offered.organization_name = c.name;
      api.preview = [&](std::string_view) { return Result<std::optional<EnrollPreview>, SignalError>(offered); };
      ConsentFlow flow(d, api);
      (void)flow.run(t / "tagged", false);
      // No answers are queued, so the run ends with Cancel. The assertion must come before
      // shown[0], which would be out of range if no dialog had appeared.
      ASSERT_FALSE(d.shown.empty()) << c.shown;
      const TaskDialog& first = d.shown[0];
      EXPECT_NE(first.instruction.find(c.shown), std::string::npos) << first.instruction;
      EXPECT_EQ(first.instruction.find('\n'), std::string::npos) << first.instruction;
      // The name stands in the text as given, never as paragraphs of its own.
      const std::string content = first.content;
      // The cleaned name may still contain "**Verified"; what must not happen is that it starts a
      // line, where it could pass for the dialog's own verification sentence.
      EXPECT_EQ(content.find("\n**Verified"), std::string::npos) << content;
      EXPECT_NE(content.find("Not verified: Velmarquin hasn\u2019t verified who this organization is."), std::string::npos)
          << content;
      // For the 300-letter name this looks for the uncut name, and for the shorter ones for the
      // raw direction override character.
      EXPECT_EQ(content.find(c.name.size() > 100 ? long_name : std::string("\u202E")), std::string::npos) << content;
    }
  }
}

TEST(Consent, LinkPollsUntilApprovedThroughErrors) {
  VirtualTime vt;
  FakeDialogs d;
  ConsentApi api = vt.api();
  api.start_link = [] {
    return Result<vq::signal::LinkStart, SignalError>(
        vq::signal::LinkStart{"dev", "ABCD-EFGH", "http://127.0.0.1:1/link", "http://127.0.0.1:1/link?c=ABCD", 600, 0});
  };
  std::vector<std::chrono::steady_clock::time_point> polls;
  api.poll_link = [&](std::string_view code) -> Result<vq::signal::LinkPoll, SignalError> {
    EXPECT_EQ(code, "dev");
    polls.push_back(vt.now);
    // The poll is recorded before this test, so polls one to three fail with HTTP 500 and the
    // fourth is approved. The flow has to treat such an error as temporary and keep polling.
    if (polls.size() <= 3) return err(SignalError::http_status(500));
    return vq::signal::LinkPoll{vq::signal::LinkApproved{kToken, preview({ConsentMode::always_ask, true, false, false, false}, false), "boss@acme"}};
  };
  std::string opened;
  api.open_browser = [&](const std::string& url) { opened = url; };
  // The code dialog waits for the poll thread to close it; then the offer names the approver.
  d.answers.push_back([](const TaskDialog& dialog, const vq::core::DialogCloseFlag* close) {
    EXPECT_NE(dialog.content.find("ABCD-EFGH"), std::string::npos);
    EXPECT_NE(close, nullptr);
    while (!close->close_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The button is Cancel, but the final true says that the flow closed the dialog itself, so
    // this does not count as a refusal and the offer dialog follows.
    return Result<DialogResult, std::string>(DialogResult{kIdCancel, 0, false, true});
  });
  d.press(100);
  ConsentFlow flow(d, api);
  // /dev/null reads as an empty file without a tag, which sends a computer that is not enrolled to
  // the device-code link.
  auto out = flow.run("/dev/null", false);
  EXPECT_EQ(out.kind, ConfirmKind::chosen);
  EXPECT_EQ(out.token, kToken);
  // The address that already carries the code is opened, not the bare one.
  EXPECT_EQ(opened, "http://127.0.0.1:1/link?c=ABCD");
  ASSERT_EQ(polls.size(), 4u);
  // The virtual clock starts at zero, so this also shows that the flow waits once before its first
  // poll.
  EXPECT_EQ(polls[0] - std::chrono::steady_clock::time_point{}, std::chrono::seconds(1));  // interval 0 polls each second
  // The gap after a failed poll is still one second: an HTTP 500 does not stretch the interval.
  EXPECT_EQ(polls[3] - polls[2], std::chrono::seconds(1));
  EXPECT_NE(d.shown[1].content.find("Approved by boss@acme."), std::string::npos);
}

// The last dialog tells the endings apart. Expiry and a decline each bring up a further dialog,
// while a cancelled or unshown code dialog stays the last one.
TEST(Consent, LinkExpiresDeclinesOrIsCancelled) {
  struct Case {
    std::function<Result<vq::signal::LinkPoll, SignalError>()> poll;
    bool cancel;
    ConfirmKind kind;
    std::string last_instruction;
    bool unshown = false;
  } cases[] = {
      {[] { return Result<vq::signal::LinkPoll, SignalError>(vq::signal::LinkPoll{vq::signal::LinkPending{}}); }, false,
       ConfirmKind::failed, "Velmarquin can’t be installed"},
      {[] { return Result<vq::signal::LinkPoll, SignalError>(vq::signal::LinkPoll{vq::signal::LinkDeclined{}}); }, false,
       ConfirmKind::not_added, "Not added"},
      {[] { return Result<vq::signal::LinkPoll, SignalError>(vq::signal::LinkPoll{vq::signal::LinkPending{}}); }, true,
       ConfirmKind::not_added, "Sign in to add this computer"},
      // The code's dialog could not be shown: a failure, not the person's no.
      {[] { return Result<vq::signal::LinkPoll, SignalError>(vq::signal::LinkPoll{vq::signal::LinkPending{}}); }, false,
       ConfirmKind::failed, "Sign in to add this computer", true},
  };
  for (const auto& c : cases) {
    VirtualTime vt;
    FakeDialogs d;
    ConsentApi api = vt.api();
    api.start_link = [] {
      // The code lives 30 seconds and is polled every 5, so the row that stays pending expires on
      // the virtual clock after a few polls.
      return Result<vq::signal::LinkStart, SignalError>(vq::signal::LinkStart{"dev", "C", "https://x/l", "https://x/l?c", 30, 5});
    };
    api.poll_link = [&](std::string_view) { return c.poll(); };
    const bool cancel = c.cancel, unshown = c.unshown;
    d.answers.push_back([cancel, unshown](const TaskDialog&, const vq::core::DialogCloseFlag* close) {
      if (unshown) return Result<DialogResult, std::string>(err(std::string("the dialog could not be shown")));
      // Both returns carry Cancel and differ only in the closed flag: false is the person's own
      // cancel, true is the flow closing the dialog after polling has ended.
      if (cancel) return Result<DialogResult, std::string>(DialogResult{kIdCancel, 0, false, false});
      while (!close->close_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return Result<DialogResult, std::string>(DialogResult{kIdCancel, 0, false, true});
    });
    ConsentFlow flow(d, api);
    EXPECT_EQ(flow.run("/dev/null", false).kind, c.kind);
    EXPECT_EQ(d.shown.back().instruction, c.last_instruction);
  }
}

// Any https host passes, but plain http passes for localhost and not for example.org or even
// 127.0.0.2. A space or a pipe is refused anywhere in the address.
TEST(Consent, BrowserUrlsAndExitCodes) {
  EXPECT_TRUE(browser_url_allowed("https://app.example/link?code=AB"));
  EXPECT_TRUE(browser_url_allowed("http://localhost:8080/x"));
  EXPECT_FALSE(browser_url_allowed("http://example.org/x"));
  EXPECT_FALSE(browser_url_allowed("https://app.example/a b"));
  EXPECT_FALSE(browser_url_allowed("https://app.example/a|b"));
  EXPECT_FALSE(browser_url_allowed("http://127.0.0.2:80/x"));
  // The whole address is 8 + 505 = 513 characters.
  EXPECT_FALSE(browser_url_allowed("https://" + std::string(505, 'a')));
  // The numbers are pinned because a calling process sees only the exit code, not the ConfirmKind.
  EXPECT_EQ(confirm_exit_code(ConfirmKind::chosen), 0);
  EXPECT_EQ(confirm_exit_code(ConfirmKind::nothing_applies), 3);
}

// Descriptions go out as JSON and results come back as JSON, so the key names are a contract
// between both ends and a rename on one side breaks the exchange.
TEST(Consent, DialogDescriptionTravelsAsJson) {
  TaskDialog d;
  d.instruction = "I";
  d.radios = {{200, "r"}};
  d.verification = "v";
  d.common = kCancel;
  const std::string j = dialog_to_json(d);
  EXPECT_NE(j.find("\"verification\":\"v\""), std::string::npos);
  auto r = dialog_result_from_json(R"({"button":100,"radio":200,"verified":true,"closed":false})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->button, 100);
  EXPECT_EQ(r->radio, 200);
  // Malformed text must give an error and not a default result, which could be mistaken for an
  // answer.
  EXPECT_FALSE(dialog_result_from_json("garbage").ok());
}

}  // namespace
}  // namespace vq::service
