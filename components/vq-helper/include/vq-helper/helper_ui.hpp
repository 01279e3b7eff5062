// What the helper shows the person at the computer: the session bar, prompts and the privacy
// cover. The helper's logic reaches its windows only through this interface; HeadlessUi keeps
// what it was told, for tests and for a helper without windows.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vq-engine/session_host.hpp"
#include "vq-helper/console_presence.hpp"
#include "vq-proto/velmarquin/agent/v1/agent.hpp"

namespace vq::helper {

class LocalInputSource;

struct PrivacyView {
  bool cover = false;
  std::optional<std::string> asking;  // display name of the technician asking, prompt shown
  std::string asking_participant;     // who asks: the answer names them
  std::vector<std::string> technicians;
  std::string organization_name;
  // A technician asked to hide the screen, which this desktop cannot do (no cover offered).
  bool cover_unavailable_asked = false;
  bool operator==(const PrivacyView&) const = default;
};

struct FeatureView {
  engine::FeatureKind kind = engine::FeatureKind::recording;
  std::vector<std::string> active;    // display names of the participants granted
  std::optional<std::string> asking;  // the ask to show: the participant's display name
  std::string asking_participant;
  bool operator==(const FeatureView&) const = default;
};

class HelperUiSink {
 public:
  virtual ~HelperUiSink() = default;
  virtual bool cover_supported() = 0;
  virtual void show_invited_by(const std::string& name) = 0;
  // The session's engine did not start: nobody sees the screen, and the person is told so.
  virtual void show_not_shared() = 0;
  // The screen's capture failed while the session runs (true; the engine keeps trying) or its
  // picture came back (false): the person is told that the screen is not shared for now.
  virtual void show_capture_stopped(bool stopped) { (void)stopped; }
  virtual void show_participants(const std::vector<::velmarquin::agent::v1::Technician>& technicians,
                                 const std::vector<std::string>& controllers, bool killed) = 0;
  virtual void show_prompt(const ::velmarquin::agent::v1::Prompt& prompt) = 0;
  virtual void show_displays(const engine::DisplayState& displays) = 0;
  virtual void show_previews(bool running) = 0;
  virtual void show_shared_windows(const std::vector<engine::DisplayId>& displays) = 0;
  virtual void show_files(const engine::FileViewState& files) = 0;
  virtual void show_privacy(const PrivacyView& view) = 0;
  virtual void show_feature(const FeatureView& view) = 0;
  // Milliseconds since the person last used keyboard or mouse, and a counter of their inputs.
  // `own_input_only`: the source tells the person's input from injected input (XInput raw
  // events by device); false for a source that counts every input (the screen saver's idle
  // time), where input right after an injection is taken for the injection's. `known` false:
  // the source cannot tell (its display does not answer); someone then counts as present.
  struct Idle {
    std::uint64_t idle_ms = 0;
    std::uint64_t input_count = 0;
    bool own_input_only = true;
    bool known = true;
  };
  virtual Idle idle_info() = 0;
  virtual bool input_desktop_is_default() = 0;
  virtual void end_ui() = 0;
};

class HeadlessUi final : public HelperUiSink {
 public:
  struct Seen {
    std::string invited_by;
    std::vector<std::string> controllers;
    bool killed = false;
    std::vector<::velmarquin::agent::v1::Prompt> prompts;
    engine::DisplayState displays;
    bool previews = false;
    std::vector<engine::DisplayId> shared_windows;
    engine::FileViewState files;
    PrivacyView privacy;
    std::optional<FeatureView> recording, sound;
    unsigned repaints = 0;  // changes of displays, previews or shared windows
    bool ended = false;
    bool not_shared = false;
    bool capture_stopped = false;
  };
  // `lock`: the person's session lock; none: the desktop always counts as the normal one.
  // `input`: the person's use of keyboard and mouse; none: what the test controls set.
  explicit HeadlessUi(bool cover = true, std::shared_ptr<ConsoleLockSource> lock = nullptr,
                      std::shared_ptr<LocalInputSource> input = nullptr)
      : cover_(cover), lock_(std::move(lock)), input_(std::move(input)) {}

  bool cover_supported() override { return cover_; }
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
  // False while the session is locked, or when its lock state cannot be told.
  bool input_desktop_is_default() override;
  void end_ui() override;

  // Test controls: the person's input.
  void person_used_computer(std::uint64_t now_idle_ms = 0);
  void set_idle(std::uint64_t idle_ms);
  Seen seen() const;

 private:
  bool cover_;
  std::shared_ptr<ConsoleLockSource> lock_;
  std::shared_ptr<LocalInputSource> input_;
  mutable std::mutex mutex_;
  Seen seen_;
  Idle idle_{3'600'000, 0};  // nobody has used the computer for an hour
};

}  // namespace vq::helper
