/*
 * Takes the place of a visible user interface by recording what it is told to show, for reading
 * back as one copy. The show calls may come from several threads and share one mutex. Displays,
 * previews and shared windows ignore a repeated value and count a change as a repaint. Idle time
 * comes from an attached input source if there is one, otherwise from values set by hand.
 */
#include "vq-helper/helper_ui.hpp"

#include "vq-helper/local_input.hpp"

namespace vq::helper {

void HeadlessUi::show_invited_by(const std::string& name) {
  std::lock_guard lock(mutex_);
  seen_.invited_by = name;
}

void HeadlessUi::show_not_shared() {
  std::lock_guard lock(mutex_);
  seen_.not_shared = true;
}

void HeadlessUi::show_capture_stopped(bool stopped) {
  std::lock_guard lock(mutex_);
  seen_.capture_stopped = stopped;
}

void HeadlessUi::show_participants(const std::vector<::velmarquin::agent::v1::Technician>&,
                                   const std::vector<std::string>& controllers, bool killed) {
  std::lock_guard lock(mutex_);
  seen_.controllers = controllers;
  seen_.killed = killed;
}

void HeadlessUi::show_prompt(const ::velmarquin::agent::v1::Prompt& prompt) {
  std::lock_guard lock(mutex_);
  // Prompts are kept in order of arrival, repeats included.
  seen_.prompts.push_back(prompt);
}

void HeadlessUi::show_displays(const engine::DisplayState& displays) {
  std::lock_guard lock(mutex_);
  // From another starting value, the states A, A, B count as two repaints.
  if (seen_.displays == displays) return;
  seen_.displays = displays;
  ++seen_.repaints;
}

void HeadlessUi::show_previews(bool running) {
  std::lock_guard lock(mutex_);
  if (seen_.previews == running) return;
  seen_.previews = running;
  ++seen_.repaints;
}

void HeadlessUi::show_shared_windows(const std::vector<engine::DisplayId>& displays) {
  std::lock_guard lock(mutex_);
  if (seen_.shared_windows == displays) return;
  seen_.shared_windows = displays;
  ++seen_.repaints;
}

void HeadlessUi::show_files(const engine::FileViewState& files) {
  std::lock_guard lock(mutex_);
  seen_.files = files;
}

void HeadlessUi::show_privacy(const PrivacyView& view) {
  std::lock_guard lock(mutex_);
  seen_.privacy = view;
}

void HeadlessUi::show_feature(const FeatureView& view) {
  std::lock_guard lock(mutex_);
  (view.kind == engine::FeatureKind::recording ? seen_.recording : seen_.sound) = view;
}

HelperUiSink::Idle HeadlessUi::idle_info() {
  // Asked before the mutex is taken, so a slow source does not hold up the show calls.
  if (input_) return input_->idle_info();
  std::lock_guard lock(mutex_);
  return idle_;
}

bool HeadlessUi::input_desktop_is_default() {
  // Without a lock source the desktop counts as the default one; with a source, any answer but
  // unlocked counts against it.
  return !lock_ || lock_->lock_state({}) == ConsoleLock::unlocked;
}

void HeadlessUi::end_ui() {
  std::lock_guard lock(mutex_);
  seen_.ended = true;
}

void HeadlessUi::person_used_computer(std::uint64_t now_idle_ms) {
  std::lock_guard lock(mutex_);
  idle_.idle_ms = now_idle_ms;
  // Counted separately from the idle time, so that two uses which both leave it at 0 can still be
  // told apart.
  ++idle_.input_count;
}

void HeadlessUi::set_idle(std::uint64_t idle_ms) {
  std::lock_guard lock(mutex_);
  // Leaves input_count alone: this is time passing, not new input.
  idle_.idle_ms = idle_ms;
}

HeadlessUi::Seen HeadlessUi::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

}  // namespace vq::helper
