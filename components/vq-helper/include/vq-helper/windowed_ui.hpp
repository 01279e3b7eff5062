// The helper's UI with windows: the session bar, the prompts and the privacy cover on the
// person's X display, and the kill hotkey. What the person does there goes to the service over
// the link, to the feature state or to the file engine, through the session's host.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vq-helper/console_presence.hpp"
#include "vq-helper/helper_host.hpp"
#include "vq-helper/helper_ui.hpp"
#include "vq-helper/local_input.hpp"

namespace vq::helper_ui {
class HelperWindows;
struct HelperWindowsCallbacks;
}  // namespace vq::helper_ui

namespace vq::input {
class KillHotkey;
}

namespace vq::helper {

class WindowedUi final : public HelperUiSink {
 public:
  struct Options {
    std::string display_name;      // empty: $DISPLAY
    bool kill_hotkey = true;
    // Whether the capture leaves the covers out of the picture; none: asks the X server.
    std::optional<bool> cover_supported;
    // The person's session lock; none: the desktop always counts as the normal one.
    std::shared_ptr<ConsoleLockSource> lock;
    // The person's use of keyboard and mouse; none: nobody has used the computer.
    std::shared_ptr<LocalInputSource> input;
    // Presses on the prompts right after an injection of the session are the injection's (a
    // display that cannot tell injected presses by their device).
    bool presses_after_injection_injected = false;
  };
  // None when the windows cannot be shown (no X display); `why` says why.
  static std::shared_ptr<WindowedUi> start(std::shared_ptr<HelperHost> host, Options options,
                                           std::string* why = nullptr);
  ~WindowedUi() override;

  bool cover_supported() override { return cover_supported_; }
  void show_invited_by(const std::string& name) override;
  void show_not_shared() override;
  void show_capture_stopped(bool stopped) override;
  void show_participants(const std::vector<::velmarquin::agent::v1::Technician>& technicians,
                         const std::vector<std::string>& controllers, bool killed) override;
  void show_prompt(const ::velmarquin::agent::v1::Prompt& prompt) override;
  void show_displays(const engine::DisplayState& displays) override;
  void show_previews(bool running) override;
  void show_shared_windows(const std::vector<engine::DisplayId>& displays) override;
  void show_files(const engine::FileViewState& files) override;
  void show_privacy(const PrivacyView& view) override;
  void show_feature(const FeatureView& view) override;
  Idle idle_info() override;
  bool input_desktop_is_default() override;
  void end_ui() override;

  helper_ui::HelperWindows& windows() { return *windows_; }

 private:
  WindowedUi() = default;
  std::unique_ptr<helper_ui::HelperWindows> windows_;
  std::unique_ptr<input::KillHotkey> hotkey_;
  bool cover_supported_ = false;
  std::shared_ptr<ConsoleLockSource> lock_;
  std::shared_ptr<LocalInputSource> input_;
};

// The windows in a Wayland session: on the compositor's X server (XWayland, $DISPLAY), the lock
// and the person's input from the desktop's own services (gnome_desktop.hpp). The covers are
// never offered: the compositor's picture of a monitor holds every window, a cover too. No kill
// hotkey: a key grab on XWayland sees keys only while one of its own windows has the focus, so
// the bar's End is the person's way to end the session.
WindowedUi::Options wayland_ui_options();

// The helper's UI: its windows, or, when they cannot be shown, a UI without windows that keeps
// the person's lock and input sources and offers no cover (nothing would hide the screen).
std::shared_ptr<HelperUiSink> start_helper_ui(std::shared_ptr<HelperHost> host, WindowedUi::Options options);

// What the person's answers and presses do in a helper session.
helper_ui::HelperWindowsCallbacks helper_window_callbacks(std::shared_ptr<HelperHost> host);

}  // namespace vq::helper
