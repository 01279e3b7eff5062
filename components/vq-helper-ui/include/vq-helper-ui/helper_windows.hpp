// The helper's windows on the person's X display: the session bar, the consent, file, privacy,
// recording and sound prompts, and the privacy covers. They live on one thread of their own
// ("vq-helper-ui"); other threads store what the windows must show through the show_* calls,
// which never wait for the windows, and the windows bring themselves in line afterwards.
//
// Only the person answers: the windows are registered as our own (the session's injector never
// presses on them), and a pointer press on one of them that comes from an XTEST device (any
// program's injected input) is dropped before it reaches a button.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vq-helper-ui/ui_model.hpp"

namespace vq::helper_ui {

// What the person's answers and presses do; called on the windows' thread.
struct HelperWindowsCallbacks {
  std::function<void(const std::string& session_id, bool allow, bool control)> consent_answer;
  std::function<void(const std::string& session_id)> consent_shown;
  std::function<void(const std::string& key, bool save)> file_answer;
  std::function<void(const std::string& participant, bool allow)> privacy_answer;
  std::function<void(const std::string& participant)> privacy_shown;
  std::function<void(FeatureKind kind, const std::string& participant, bool allow)> feature_answer;
  std::function<void(FeatureKind kind, const std::string& participant)> feature_shown;
  std::function<void()> end_session;     // "End"
  std::function<void()> stop_allowing;   // "Stop allowing…", confirmed
  std::function<void(FeatureKind kind)> stop_feature;  // "Stop recording", "Stop sound"
};

struct HelperWindowsOptions {
  std::string display_name;  // empty: $DISPLAY
  HelperWindowsCallbacks callbacks;
  // Whether the "Stop allowing…" question is asked (tests answer it themselves).
  std::function<bool(const std::string& invited_by)> confirm_stop_allowing;
  // Whether the person's normal desktop is in front (not the lock screen); none: always. Asked
  // on the windows' thread while a prompt waits to be answerable.
  std::function<bool()> desktop_default;
  // For a display whose server cannot tell injected presses by their device (XWayland, where
  // the compositor injects them): whether the session injected input a moment ago. A press on
  // a prompt or the "Stop allowing…" question then counts as the injection's and is dropped;
  // the bar's own buttons still take it, so that the person can end a session that a
  // technician is driving. None: presses are told by their device alone.
  std::function<bool()> injected_just_now;
};

// One window as the person sees it (for tests and diagnostics).
struct WindowView {
  std::string role;  // bar, consent, file, privacy, recording, sound, cover
  std::uint32_t window = 0;  // the X window
  bool visible = false;
  int x = 0, y = 0, width = 0, height = 0;
  std::string title;
  std::vector<std::string> texts;  // bar: "Velmarquin session", display, status, hotkey
  struct Button {
    int id = 0;
    std::string caption;
    bool enabled = false;
    bool visible = false;
  };
  std::vector<Button> buttons;
};

class HelperWindows {
 public:
  // Starts the windows' thread; none when no X display can be reached (`why` says why).
  static std::unique_ptr<HelperWindows> start(HelperWindowsOptions options, std::string* why = nullptr);
  ~HelperWindows();  // closes every window without answering and ends the thread
  HelperWindows(const HelperWindows&) = delete;
  HelperWindows& operator=(const HelperWindows&) = delete;

  void show_participants(const std::vector<agent::Technician>& technicians, const std::vector<std::string>& controllers,
                         bool killed);
  void show_prompt(const agent::Prompt& prompt);
  void show_invited_by(const std::string& name);
  // The session's engine did not start: the bar says that the screen is not shared.
  void show_not_shared();
  void show_capture_stopped(bool stopped);
  void show_displays(const engine::DisplayState& displays);
  void show_previews(bool running);
  void show_shared_windows(const std::vector<engine::DisplayId>& displays);
  void show_files(const engine::FileViewState& files);
  void show_privacy(const PrivacyUi& privacy);
  void show_feature(const FeatureUi& feature);
  void show_hotkey(std::optional<std::string> label);
  void end();  // every window closes; the thread ends

  UiData data() const;
  // Waits for the windows' thread to bring its windows in line and describes them.
  std::vector<WindowView> windows() const;
  // Presses a button as the person would (tests without a pointer); false when it is not there
  // or not enabled.
  bool press(int button_id);

  struct Impl;

 private:
  explicit HelperWindows(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vq::helper_ui
