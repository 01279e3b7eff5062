/*
 * Shows the session to the person in windows on their display and carries their answers back.
 * start_helper_ui tries WindowedUi::start and falls back to a HeadlessUi when the windows cannot
 * be started. start wires the callbacks to the host, opens the windows and, if asked, registers
 * the kill hotkey, whose label the windows then show. Afterwards state flows one way through the
 * show methods into windows_, and the person's clicks the other way through the callbacks. The
 * lock and input sources answer separately whether the desktop is unlocked and how long it has
 * been idle.
 */
#include "vq-helper/windowed_ui.hpp"

#include <cstdio>

#include "vq-capture/capture_exclusions.hpp"
#include "vq-helper-ui/helper_windows.hpp"
#include "vq-helper/gnome_desktop.hpp"
#include "vq-input/kill_hotkey.hpp"

namespace vq::helper {

namespace agent = ::velmarquin::agent::v1;

namespace {

// How long after an injection a press on a prompt is taken for it: the compositor hands the
// injected press to XWayland within milliseconds; a second leaves room for a loaded machine.
constexpr std::uint64_t kInjectionPressEchoMs = 1000;

// M must be one of the alternatives that FromHelper's message can hold; emplace picks it by type.
template <class M>
FromHelper from_helper(M message) {
  FromHelper m;
  m.message.emplace<M>(std::move(message));
  return m;
}

// The person ended the session: the engine sees it ended at once, the service is told.
void ended_by_person(HelperHost& host) {
  host.request_stop();
  host.write(from_helper(agent::EndedByPerson{}));
}

}  // namespace

// The person's clicks leave by three ways: consent answers and the end of the session go to the
// service through host->write, file answers to file_commands, privacy and feature answers to
// features. The lambdas hold the host by shared pointer, so it lives at least as long as they do.
helper_ui::HelperWindowsCallbacks helper_window_callbacks(std::shared_ptr<HelperHost> host) {
  using Tag = FeatureCommand::Tag;
  helper_ui::HelperWindowsCallbacks cb;
  cb.consent_answer = [host](const std::string& session_id, bool allow, bool control) {
    host->write(from_helper(agent::PromptAnswer{session_id, allow, control}));
  };
  cb.consent_shown = [host](const std::string& session_id) {
    host->write(from_helper(agent::PromptShown{session_id}));
  };
  cb.file_answer = [host](const std::string& key, bool save) {
    host->file_commands.send(engine::file_command::Answer{key, save});
  };
  // The tag, not the kind, sets this apart from an answer about recording, which feature_answer
  // sends with the same kind.
  cb.privacy_answer = [host](const std::string& participant, bool allow) {
    host->features.send(FeatureCommand{Tag::privacy_answered, engine::FeatureKind::recording, allow, participant});
  };
  cb.privacy_shown = [host](const std::string& participant) {
    host->features.send(FeatureCommand{Tag::privacy_prompt_shown, engine::FeatureKind::recording, false, participant});
  };
  cb.feature_answer = [host](engine::FeatureKind kind, const std::string& participant, bool allow) {
    host->features.send(FeatureCommand{Tag::feature_answered, kind, allow, participant});
  };
  cb.feature_shown = [host](engine::FeatureKind kind, const std::string& participant) {
    host->features.send(FeatureCommand{Tag::feature_prompt_shown, kind, false, participant});
  };
  cb.end_session = [host] { ended_by_person(*host); };
  // Stops the engine as end_session does, but the service gets a different message and can tell
  // the two apart.
  cb.stop_allowing = [host] {
    host->request_stop();
    host->write(from_helper(agent::StoppedAllowing{}));
  };
  cb.stop_feature = [host](engine::FeatureKind kind) {
    host->features.send(FeatureCommand{Tag::stop_feature, kind, false, {}});
  };
  return cb;
}

WindowedUi::Options wayland_ui_options() {
  WindowedUi::Options o;
  o.kill_hotkey = false;
  o.cover_supported = false;
  o.presses_after_injection_injected = true;
  o.lock = gnome_console_lock(helper_logind_session());
  o.input = gnome_local_input();
  return o;
}

std::shared_ptr<HelperUiSink> start_helper_ui(std::shared_ptr<HelperHost> host, WindowedUi::Options options) {
  // Copied before options is moved into start, since the fallback without windows needs both.
  auto lock = options.lock;
  auto input = options.input;
  std::string why;
  if (auto ui = WindowedUi::start(std::move(host), std::move(options), &why)) return ui;
  std::fprintf(stderr, "vq-helper: no windows (%s): the session runs without them, and without a cover\n", why.c_str());
  return std::make_shared<HeadlessUi>(false, std::move(lock), std::move(input));
}

std::shared_ptr<WindowedUi> WindowedUi::start(std::shared_ptr<HelperHost> host, Options options, std::string* why) {
  helper_ui::HelperWindowsOptions w;
  w.display_name = options.display_name;
  w.callbacks = helper_window_callbacks(host);
  if (options.lock) {
    // Unknown counts as not the default desktop, as in input_desktop_is_default; without a lock
    // source the callback is not set here.
    w.desktop_default = [lock = options.lock] { return lock->lock_state({}) == ConsoleLock::unlocked; };
  }
  if (options.presses_after_injection_injected) {
    // A key or button the session holds down counts however long it is held: XWayland repeats
    // it without any injection.
    w.injected_just_now = [host] {
      return host->injections.in_play(engine::InjectionStamp::now_ms(), kInjectionPressEchoMs + 1);
    };
  }
  auto windows = helper_ui::HelperWindows::start(std::move(w), why);
  if (!windows) return nullptr;
  std::shared_ptr<WindowedUi> ui(new WindowedUi);
  ui->windows_ = std::move(windows);
  ui->lock_ = options.lock;
  ui->input_ = options.input;
  // Tests whether the option is set, not its value: the false from wayland_ui_options is taken as
  // it stands, and x11_can_leave_out_windows is called only when nothing was set.
  ui->cover_supported_ = options.cover_supported ? *options.cover_supported
                                                  : media::x11_can_leave_out_windows(options.display_name);
  if (options.kill_hotkey) {
    // Right after the windows: the bar and the cover name the combination chosen.
    input::KillHotkeyOptions k;
    k.display_name = options.display_name;
    k.on_press = [host] { ended_by_person(*host); };
    ui->hotkey_ = input::KillHotkey::start(std::move(k));
    ui->windows_->show_hotkey(ui->hotkey_->label());
  }
  return ui;
}

WindowedUi::~WindowedUi() {
  hotkey_.reset();
  windows_.reset();
}

void WindowedUi::show_invited_by(const std::string& name) { windows_->show_invited_by(name); }
void WindowedUi::show_not_shared() { windows_->show_not_shared(); }
void WindowedUi::show_capture_stopped(bool stopped) { windows_->show_capture_stopped(stopped); }

void WindowedUi::show_participants(const std::vector<agent::Technician>& technicians,
                                   const std::vector<std::string>& controllers, bool killed) {
  windows_->show_participants(technicians, controllers, killed);
}

void WindowedUi::show_prompt(const agent::Prompt& prompt) { windows_->show_prompt(prompt); }
void WindowedUi::show_displays(const engine::DisplayState& displays) { windows_->show_displays(displays); }
void WindowedUi::show_previews(bool running) { windows_->show_previews(running); }
void WindowedUi::show_shared_windows(const std::vector<engine::DisplayId>& displays) {
  windows_->show_shared_windows(displays);
}
void WindowedUi::show_files(const engine::FileViewState& files) { windows_->show_files(files); }

void WindowedUi::show_privacy(const PrivacyView& view) {
  helper_ui::PrivacyUi p;
  p.cover = view.cover;
  p.holders = view.technicians;
  p.organization = view.organization_name;
  p.cover_unavailable_asked = view.cover_unavailable_asked;
  // An ask is passed on only while view.asking is set; otherwise the participant is dropped and
  // p.asking keeps its default.
  if (view.asking) p.asking = helper_ui::Ask{view.asking_participant, *view.asking};
  windows_->show_privacy(p);
}

void WindowedUi::show_feature(const FeatureView& view) {
  helper_ui::FeatureUi f;
  f.kind = view.kind;
  f.active = view.active;
  if (view.asking) f.asking = helper_ui::Ask{view.asking_participant, *view.asking};
  windows_->show_feature(f);
}

HelperUiSink::Idle WindowedUi::idle_info() {
  if (input_) return input_->idle_info();
  // Without an input source the answer is the same on every call: 60 * 60 * 1000 = 3,600,000 ms.
  return {3'600'000, 0, true};  // nobody has used the computer for an hour
}

bool WindowedUi::input_desktop_is_default() {
  // No lock source counts as the normal desktop; a source that answers unknown does not.
  return !lock_ || lock_->lock_state({}) == ConsoleLock::unlocked;
}

void WindowedUi::end_ui() {
  hotkey_.reset();
  // The windows are ended but windows_ is kept, because the show methods use it unchecked; the
  // destructor frees it.
  windows_->end();
}

}  // namespace vq::helper
