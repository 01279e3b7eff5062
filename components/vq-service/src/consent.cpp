/*
 * Turns the tag near the end of an installer, or a device code confirmed in a browser, into one
 * ConfirmOutcome: whether to go on, with which token and under what ceiling. ConsentFlow::run
 * picks the path: an invite leads to the choice dialogs, another usable tag to a plain
 * description, and no tag to link_flow, which polls on a second thread while its dialog is open.
 * Previews pass through shown_preview before dialog texts are built from them. When an install
 * dialog can't be shown the outcome is failed, and when it is cancelled not_added, so neither
 * counts as agreement.
 */
#include "consent.hpp"

#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "state_files.hpp"
#include "vq-core/display_text.hpp"

namespace vq::service {
namespace {

using vq::core::Ceiling;
using vq::core::ConsentMode;
using vq::signal::EnrollPreview;

constexpr std::string_view kMarker = "VQTAG1:";
// Radio ids count up from kFirstRadio by candidate index, so ask_install_choice gets the index
// back by subtraction. All of these stay clear of the common button ids, which end at 8.
constexpr int kInstall = 100, kAllowFiles = 101, kNoFiles = 102, kFirstRadio = 200;

// Replaces {0}, {1} and so on, one digit each, in a single pass. Inserted text isn't scanned
// again, so an organization name that contains "{1}" appears as it is. A placeholder without a
// matching argument stays in the output.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 2 < pattern.size() && pattern[i + 2] == '}') {
      // A character below '0' wraps to a huge value, so the one comparison with args.size() also
      // turns away what isn't a digit.
      const auto n = static_cast<std::size_t>(pattern[i + 1] - '0');
      if (n < args.size()) {
        out += *(args.begin() + n);
        // Leaves i on the closing brace, which the loop's own increment then passes.
        i += 2;
        continue;
      }
    }
    out += pattern[i];
  }
  return out;
}

// A fragment for the middle of a sentence: no capital at the start and no full stop at the end, as
// describe_offer supplies both. A mode without a case reads as the strictest one.
std::string when_text(ConsentMode m) {
  switch (m) {
    case ConsentMode::notify:
      return "without asking you first. A bar on the screen shows who is connected, and you can end it at any time";
    case ConsentMode::ask_if_present: return "after asking you if you’re at the computer, and without asking when no one is";
    case ConsentMode::always_ask: break;
  }
  return "only after you agree, each time";
}

// allow_view is tested first, so a ceiling with control but no view is described as allowing
// nothing. A display count below two, zero included, reads as one screen.
std::string what_text(const Ceiling& c, int displays) {
  const bool many = displays >= 2;
  if (!c.allow_view) return "do nothing until the organization changes this computer’s policy";
  if (c.allow_control) return many ? "see your screens and control this computer" : "see your screen and control this computer";
  return many ? "see your screens" : "see your screen";
}

std::string radio_label(const Ceiling& c, int displays) {
  std::string what = !c.allow_view      ? "Nothing for now"
                     : c.allow_control ? "See and control this computer"
                     : displays >= 2   ? "See my screens only"
                                       : "See my screen only";
  const char* when = c.consent_mode == ConsentMode::notify           ? "without asking me first"
                     : c.consent_mode == ConsentMode::ask_if_present ? "after asking me if I’m at the computer"
                                                                      : "only after I agree, each time";
  return what + ", " + when;
}

std::string file_text(ConsentMode m) {
  switch (m) {
    case ConsentMode::notify: return "Files they send are saved in the Velmarquin folder in your Downloads without asking you.";
    case ConsentMode::ask_if_present:
      return "If you’re at the computer when they connect, you’re asked about each file first. If not, files are saved "
             "in the Velmarquin folder in your Downloads without asking.";
    case ConsentMode::always_ask: break;
  }
  return "If you’re at the computer when they connect, you’re asked about each file first. If not, none are taken.";
}

// Relies on the numeric order of ConsentMode, with a larger value taken as stricter. Reordering
// the enumerators would change which choices within lets through.
int strictness(ConsentMode m) { return static_cast<int>(m); }

// True when c grants nothing that offer withholds: each permission set in c must be set in offer
// too, and c must ask at least as strictly. Equal ceilings pass.
bool within(const Ceiling& c, const Ceiling& offer) {
  return (!c.allow_view || offer.allow_view) && (!c.allow_control || offer.allow_control) &&
         (!c.allow_secure_desktop || offer.allow_secure_desktop) &&
         (!c.allow_file_transfer || offer.allow_file_transfer) &&
         strictness(c.consent_mode) >= strictness(offer.consent_mode);
}

}  // namespace

// A missing marker or a malformed token is an empty optional, not an error. The caller depends on
// the difference: run shows an error dialog for a failed read but goes on to link_flow when a new
// computer has no tag.
Result<std::optional<std::string>, std::string> read_installer_tag(const fs::path& installer) {
  const int fd = ::open(installer.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(std::string("open"));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return err(std::string("size"));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The comparison guards the unsigned subtraction, which would wrap for a file smaller than the
  // window. A file of 100000 bytes is read from offset 34464, one of 5000 bytes from 0.
  const std::uint64_t start = size > kTagWindow ? size - kTagWindow : 0;
  std::string buf(static_cast<std::size_t>(size - start), '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(start + got));
    if (n < 0) {
      ::close(fd);
      return err(std::string("read"));
    }
    // The file ended sooner than fstat said. The resize below then cuts off the part of the buffer
    // that was never filled.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buf.resize(got);
  // The last marker decides, whatever stands earlier in the window. An earlier marker isn't tried
  // when the last one has no token after it.
  const auto at = buf.rfind(kMarker);
  if (at == std::string::npos) return std::optional<std::string>{};
  const auto token = std::string_view(buf).substr(at + kMarker.size());
  // Exactly 47 characters are checked and returned, so other bytes may follow the token in the
  // file.
  if (token.size() < 47 || !is_enrollment_token(token.substr(0, 47))) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(token.substr(0, 47)));
}

int confirm_exit_code(ConfirmKind kind) {
  switch (kind) {
    case ConfirmKind::chosen: return 0;
    case ConfirmKind::not_added: return 1;
    case ConfirmKind::failed: return 2;
    case ConfirmKind::nothing_applies: break;
  }
  return 3;
}

// Levels are compared exactly, and an unknown or empty one falls through to "Not verified", so a
// level added elsewhere can't read as verified here.
std::string verification_text(std::string_view level) {
  if (level == "email") return "Not verified: Velmarquin only knows this organization’s email address. Anyone can create one.";
  if (level == "domain") return "Verified domain: Velmarquin has verified that this organization owns its web domain.";
  if (level == "business") return "Verified business: Velmarquin has verified this business.";
  if (level == "personal")
    return "Personal account: not a business. One person’s own account. Velmarquin has only checked their email "
           "address. Continue only if you know them and you contacted them.";
  return "Not verified: Velmarquin hasn’t verified who this organization is.";
}

EnrollPreview shown_preview(EnrollPreview p) {
  p.organization_name = vq::core::display_name_or(p.organization_name, vq::core::kUnnamedOrganization);
  if (p.personal_email) {
    p.personal_email = vq::core::display_name(*p.personal_email);
    // An address with nothing left to show is dropped, so describe_offer falls back to another
    // name for the account instead of ending "Anyone signed in as" with a blank.
    if (p.personal_email->empty()) p.personal_email.reset();
  }
  return p;
}

// The first text becomes the instruction and the second the content of the dialog in
// ask_install_choice. The name is inserted as it stands, so p must already have been through
// shown_preview.
std::pair<std::string, std::string> invite_texts_new(const EnrollPreview& p) {
  return {p.organization_name + " asks to reach this computer. What do you allow?",
          fill("Choose how much {0}’s technicians may do. They can never do more than you choose here.\n\n{1}\n\nOnly "
               "install this if you know this organization. {2}",
               {p.organization_name, verification_text(p.verification_level), consent_text::kRemoveLater})};
}

std::pair<std::string, std::string> invite_texts_enrolled(const EnrollPreview& p) {
  return {p.organization_name + " asks for more on this computer. What do you allow?",
          fill("This computer is already set up for {0}. Choose what {0}’s technicians may do from now on. They can "
               "never do more than you choose here, and if you cancel, nothing changes.\n\n{1}",
               {p.organization_name, verification_text(p.verification_level)})};
}

// Accepts https, or plain http to this computer with a port. The colon belongs to the http
// prefixes: without it, a longer host name that merely begins with localhost would match too.
bool browser_url_allowed(std::string_view url) {
  const bool scheme = url.rfind("https://", 0) == 0 ||
                      (url.size() > 16 && (url.rfind("http://127.0.0.1:", 0) == 0 || url.rfind("http://localhost:", 0) == 0));
  if (!scheme || url.size() > 512) return false;
  // Leaves printable ASCII without spaces, quotes and a few other characters. Bytes of non-ASCII
  // text fail whether char is signed or not: they are negative in one case and above '~' in the
  // other.
  for (char c : url)
    if (c < '!' || c > '~' || std::string_view("\"'<>^`|").find(c) != std::string_view::npos) return false;
  return true;
}

// The dialog result is dropped because there is nothing to choose: the callers return failed
// whether or not the text could be shown.
void ConsentFlow::show_error_dialog(std::string_view text) {
  TaskDialog d;
  d.instruction = "Velmarquin can’t be installed";
  d.content = std::string(text);
  d.icon = DialogIcon::error;
  d.common = kClose;
  (void)dialogs_.show(d, nullptr);
}

// A dialog that can't be shown counts as no. The callers loop for as long as this returns true, so
// a yes here would make them repeat the request with no one there to stop them.
bool ConsentFlow::ask_retry() {
  TaskDialog d;
  d.instruction = "Can’t reach Velmarquin";
  d.content = "Can’t reach Velmarquin right now. Check the internet connection and try again.";
  d.icon = DialogIcon::error;
  d.common = kRetry | kCancel;
  d.default_button = kIdRetry;
  auto r = dialogs_.show(d, nullptr);
  return r.ok() && r->button == kIdRetry;
}

void ConsentFlow::show_message_dialog(std::string_view instruction, std::string_view content) {
  TaskDialog d;
  d.instruction = std::string(instruction);
  d.content = std::string(content);
  d.icon = DialogIcon::information;
  d.common = kClose;
  (void)dialogs_.show(d, nullptr);
}

// An all-or-nothing question: unlike ask_install_choice it has no radios, and a chosen outcome
// carries no ceiling. Expects p as shown_preview returns it.
ConfirmOutcome ConsentFlow::describe_offer(const EnrollPreview& p, const std::optional<std::string>& approver,
                                           const std::string& token) {
  const int displays = dialogs_.count_displays();
  const std::string when = when_text(p.offer.consent_mode), what = what_text(p.offer, displays);
  TaskDialog d;
  d.instruction = fill("Add this computer to {0}’s devices?", {p.organization_name});
  if (p.verification_level == "personal") {
    // Names the account by the first of these that is present: the address in the preview, whoever
    // approved the device code, the organization's name.
    const std::string account = p.personal_email ? "Anyone signed in as " + *p.personal_email
                                : approver       ? "Anyone signed in as " + *approver
                                                 : fill("Anyone signed in to {0}’s personal account", {p.organization_name});
    d.content = fill(
        "Personal account: not a business.\n\n{0}\n\nIt will be possible to connect {1}. They can {2}.\n\n{3}",
        {account + " can reach this computer at any time. Continue only if this is your own account.", when, what,
         consent_text::kRemoveLater});
  } else {
    d.content = p.organization_name + "’s technicians will be able to connect to this computer " + when +
                ".\n\nThey can " + what + ".\n\n" + verification_text(p.verification_level);
    if (approver) d.content += "\n\nApproved by " + *approver + ".";
    d.content += "\n\nOnly install this if you know this organization. ";
    d.content += consent_text::kRemoveLater;
  }
  d.icon = DialogIcon::shield;
  d.buttons = {{kInstall, "Install"}};
  d.common = kCancel;
  // Cancel is the default, so confirming the dialog without reading it installs nothing.
  d.default_button = kIdCancel;
  auto r = dialogs_.show(d, nullptr);
  if (!r.ok()) return {ConfirmKind::failed, {}, {}};
  if (r->button == kInstall) return {ConfirmKind::chosen, token, std::nullopt};
  return {ConfirmKind::not_added, {}, {}};
}

// Offers the full offer and narrower variants of it, then asks about files separately. The
// resulting ceiling starts from a candidate and is only narrowed after that, so it never grants
// more than the offer.
ConfirmOutcome ConsentFlow::ask_install_choice(const EnrollPreview& p, const std::pair<std::string, std::string>& texts,
                                               const std::string& token) {
  const Ceiling& offer = p.offer;
  Ceiling strict = offer;
  strict.consent_mode = ConsentMode::always_ask;
  Ceiling view_only = strict;
  view_only.allow_control = false;
  // An offer of view and control with notify gives three radios, 200 to 202: the offer, the same
  // with always_ask, and view only with always_ask. An offer that is already view only with
  // always_ask gives one, as both variants equal it.
  std::vector<Ceiling> candidates{offer};
  for (const Ceiling& c : {strict, view_only}) {
    bool known = false;
    for (const auto& k : candidates) known = known || k == c;
    if (!known && within(c, offer)) candidates.push_back(c);
  }
  const int displays = dialogs_.count_displays();
  TaskDialog d;
  d.instruction = texts.first;
  d.content = texts.second;
  d.icon = DialogIcon::shield;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    d.radios.push_back({kFirstRadio + static_cast<int>(i), radio_label(candidates[i], displays)});
  d.buttons = {{kInstall, "Install"}};
  d.common = kCancel;
  d.default_button = kIdCancel;
  // Without this box d.verification stays empty, and the result below then leaves the lock and
  // sign-in screens out.
  if (offer.allow_view && offer.allow_secure_desktop)
    d.verification = "Also on the lock and sign-in screens, so they can help before anyone signs in";
  auto r = dialogs_.show(d, nullptr);
  if (!r.ok()) return {ConfirmKind::failed, {}, {}};
  // With no radio selected the default of 0 gives -200, which the range check below turns into
  // not_added.
  const int index = r->radio - kFirstRadio;
  if (r->button != kInstall || index < 0 || index >= static_cast<int>(candidates.size()))
    return {ConfirmKind::not_added, {}, {}};
  const Ceiling& chosen = candidates[static_cast<std::size_t>(index)];
  bool allow_files = false;
  if (offer.allow_file_transfer && chosen.allow_view) {
    TaskDialog f;
    f.instruction = fill("Also let {0} send you files?", {p.organization_name});
    f.content = file_text(chosen.consent_mode) +
                " You always see each file in the Velmarquin bar, and they can’t open or read files on this "
                "computer.\n\nWhat you chose before is kept either way: No files only leaves files out.";
    f.icon = DialogIcon::information;
    f.buttons = {{kAllowFiles, "Allow files"}, {kNoFiles, "No files"}};
    f.default_button = kNoFiles;
    auto files = dialogs_.show(f, nullptr);
    // Closing this dialog, or failing to show it, means no files. The choice made in the first
    // dialog stands either way.
    allow_files = files.ok() && files->button == kAllowFiles;
  }
  Ceiling out = chosen;
  // Both flags are worked out again because chosen copies them from the offer; left alone, they
  // would be granted whatever the person answered.
  out.allow_secure_desktop = chosen.allow_secure_desktop && d.verification && r->verified;
  out.allow_file_transfer = chosen.allow_view && offer.allow_file_transfer && allow_files;
  return {ConfirmKind::chosen, token, out};
}

// Returns nothing only when stopped; passing the deadline gives LinkExpired. Errors and pending
// replies both lead to another poll, so a short network failure doesn't end the wait. The reply is
// examined before the deadline, so a final answer from the last poll still counts.
std::optional<vq::signal::LinkPoll> ConsentFlow::poll_device_link(const std::string& device_code,
                                                                  std::chrono::seconds interval,
                                                                  std::chrono::steady_clock::time_point deadline,
                                                                  const std::atomic<bool>& stop) {
  auto next = api_.now() + interval;
  if (stop.load()) return std::nullopt;
  for (;;) {
    // Waits in steps of 100 ms so that a stop is noticed soon. One sleep of the whole interval
    // would hold up the join in link_flow for that long after the person cancels.
    do {
      api_.sleep(std::chrono::milliseconds(100));
      if (stop.load()) return std::nullopt;
    } while (api_.now() < next);
    // Counted from before the request, so the time a slow reply takes isn't added to the interval.
    next = api_.now() + interval;
    auto reply = api_.poll_link(device_code);
    if (reply.ok() && !std::holds_alternative<vq::signal::LinkPending>(*reply)) return std::move(*reply);
    if (api_.now() >= deadline) return vq::signal::LinkPoll{vq::signal::LinkExpired{}};
    if (stop.load()) return std::nullopt;
  }
}

// Shows the code while a second thread polls for the answer, and goes on once the dialog has
// closed. The poller writes result before it asks for the close, and this thread reads result only
// after the join, so it needs no lock.
ConfirmOutcome ConsentFlow::link_flow() {
  std::optional<vq::signal::LinkStart> start;
  while (!start) {
    auto s = api_.start_link();
    if (s.ok()) {
      start = std::move(*s);
    } else if (!ask_retry()) {
      return {ConfirmKind::not_added, {}, {}};
    }
  }
  // An address that isn't allowed is simply not opened; the dialog still shows the code and where
  // to enter it.
  if (browser_url_allowed(start->verification_uri_complete)) api_.open_browser(start->verification_uri_complete);
  // An interval of 0 would leave only the 100 ms sleep between polls.
  const auto interval = std::chrono::seconds(start->interval == 0 ? 1 : start->interval);
  const auto deadline = api_.now() + std::chrono::seconds(start->expires_in);
  std::atomic<bool> stop{false};
  vq::core::DialogCloseFlag done;
  std::optional<vq::signal::LinkPoll> result;
  std::thread poller([&] {
    auto r = poll_device_link(start->device_code, interval, deadline, stop);
    if (r) {
      result = std::move(r);
      done.request_close();
    }
  });
  TaskDialog d;
  d.instruction = "Sign in to add this computer";
  d.content = fill(
      "Your browser should open. Sign in to Velmarquin and enter this code:\n\n{0}\n\nIf it doesn’t open, go to {1} on "
      "any device, sign in and enter the code. This closes by itself when you’ve confirmed.",
      {start->user_code, start->verification_uri});
  d.icon = DialogIcon::information;
  d.common = kCancel;
  d.default_button = kIdCancel;
  auto shown = dialogs_.show(d, &done);
  // Stop has to come before the join, or a cancelled dialog would wait for the poller until an
  // answer or the deadline. The join has to come before any return: the thread uses locals of this
  // function, and destroying a joinable std::thread ends the process.
  stop.store(true);
  poller.join();
  if (!shown.ok()) return {ConfirmKind::failed, {}, {}};  // no one was asked
  // An answer that arrives just as the person cancels is ignored, because the dialog wasn't closed
  // by the flag.
  if (!shown->closed_by_flag || !result) return {ConfirmKind::not_added, {}, {}};
  if (auto* approved = std::get_if<vq::signal::LinkApproved>(&*result)) {
    std::optional<std::string> approver = vq::core::display_name(approved->approved_by);
    if (approver->empty()) approver.reset();
    // Approval in the browser isn't enough by itself: the token is handed on only if Install is
    // pressed here too.
    return describe_offer(shown_preview(approved->preview), approver, approved->token);
  }
  if (std::holds_alternative<vq::signal::LinkDeclined>(*result)) {
    show_message_dialog("Not added", "This computer wasn’t added. Nothing was installed.");
    return {ConfirmKind::not_added, {}, {}};
  }
  show_error_dialog(consent_text::kCodeExpired);
  return {ConfirmKind::failed, {}, {}};
}

// On a computer that is already enrolled only an invite leads to a question about permissions. No
// tag, a token without a preview and an offer that isn't an invite all give nothing_applies.
ConfirmOutcome ConsentFlow::run(const fs::path& installer, bool enrolled) {
  auto tag = read_installer_tag(installer);
  if (!tag.ok()) {
    show_error_dialog(consent_text::kCannotReadItself);
    return {ConfirmKind::failed, {}, {}};
  }
  if (!*tag) return enrolled ? ConfirmOutcome{ConfirmKind::nothing_applies, {}, {}} : link_flow();
  const std::string token = **tag;
  // The outer optional is empty until a request succeeds, the inner one when the API answered but
  // has no preview for this token. Only the first case is retried.
  std::optional<std::optional<EnrollPreview>> preview;
  while (!preview) {
    auto p = api_.preview(token);
    if (p.ok()) {
      preview = std::move(*p);
    } else if (!ask_retry()) {
      return {ConfirmKind::not_added, {}, {}};
    }
  }
  std::optional<EnrollPreview> known;
  if (*preview) known = shown_preview(**preview);
  if (enrolled) {
    // Tested before the error for a missing preview, so an installer whose link is used up ends
    // quietly on an enrolled computer.
    if (!known || !known->is_invite) return {ConfirmKind::nothing_applies, {}, {}};
    return ask_install_choice(*known, invite_texts_enrolled(*known), token);
  }
  if (!known) {
    show_error_dialog(consent_text::kLinkUnusable);
    return {ConfirmKind::failed, {}, {}};
  }
  if (known->is_invite) return ask_install_choice(*known, invite_texts_new(*known), token);
  return describe_offer(*known, std::nullopt, token);
}

}  // namespace vq::service
