/*
 * Turns each View it is given into effects on the app's windows: an event for the pages, the
 * support window's title, the indicator's record, and a call to the front when someone asks
 * something new. emit_view compares the view with what it kept from the one before, so a repeated
 * view sends the event again but brings nothing forward. Title changes and calls to the front are
 * posted to the shell as jobs. After detach, emit_view does nothing.
 */
#include "vq-app/shell/view_sink.hpp"

#include <algorithm>

#include "vq-app/shell/dispatcher.hpp"
#include "vq-app/shell/window_labels.hpp"

namespace vq::customer {

namespace {

std::string main_label() { return std::string(app::shell::kMainWindow); }

}  // namespace

// The prefix keeps the kinds apart: t1 asking for recording and for sound gives "recording:t1" and
// "sound:t1", two separate questions. File questions and a guest's control request are absent
// because emit_view tracks them on their own.
std::vector<std::string> question_keys(const View& view) {
  std::vector<std::string> keys;
  for (const auto& p : view.requests) keys.push_back("request:" + p.id);
  if (view.recording.asking) keys.push_back("recording:" + view.recording.asking->id);
  if (view.sound.asking) keys.push_back("sound:" + view.sound.asking->id);
  if (view.see_first && view.see_first->asking) keys.push_back("control:" + view.see_first->asking->id);
  return keys;
}

WindowViewSink::WindowViewSink(app::shell::AppHandle& shell, std::shared_ptr<IndicatorState> indicator,
                               std::function<void()> start_indicator_sync)
    : shell_(shell), indicator_(std::move(indicator)), start_indicator_sync_(std::move(start_indicator_sync)) {}

void WindowViewSink::bring_forward(bool critical) {
  // The job captures the shell and not the sink, so it may run after the sink is gone. It looks
  // for the window itself, since that can close before the job runs.
  shell_.post([&shell = shell_, critical] {
    const auto label = main_label();
    if (!shell.has_window(label)) return;
    (void)shell.unminimize(label);
    (void)shell.show(label);
    (void)shell.request_attention(label, critical);
  });
}

void WindowViewSink::detach() {
  // emit_view holds this mutex for its whole run, so detach waits for a running one. Jobs already
  // posted can still run afterwards.
  std::lock_guard lock(detach_mutex_);
  detached_ = true;
}

void WindowViewSink::emit_view(const View& view) {
  std::lock_guard detach_lock(detach_mutex_);
  if (detached_) return;
  // 1. The event, to every window that listens for it.
  shell_.emit(std::string(app::shell::kViewEvent), serialize_view(view));

  // 2. The support window's title, set once per change; a failure is tried again next time.
  const std::string title(view.phase == Phase::start ? kStartTitle : kSessionTitle);
  {
    std::lock_guard lock(title_->mutex);
    // `asked` marks a title whose job is still open and `set` the last one applied, so views
    // arriving before the job runs don't post it twice.
    if (title_->set != title && title_->asked != title) {
      title_->asked = title;
      shell_.post([&shell = shell_, memory = title_, title] {
        const bool done = shell.has_window(main_label()) && shell.set_title(main_label(), title);
        std::lock_guard memory_lock(memory->mutex);
        // A newer title may have been asked for meanwhile; its mark must stay.
        if (memory->asked == title) memory->asked.reset();
        if (done) memory->set = title;
      });
    }
  }

  // 3. The indicator's record.
  if (indicator_) {
    std::optional<ScreenArea> shown;
    if (view.monitors.shown) shown = view.monitors.shown->area;
    std::vector<ScreenArea> windows;
    for (const auto& w : view.monitors.windows) windows.push_back(w.area);
    bool areas_changed = false;
    {
      std::lock_guard lock(indicator_->mutex);
      areas_changed = indicator_->shown_area != shown || indicator_->window_areas != windows;
      indicator_->shown_area = shown;
      indicator_->window_areas = std::move(windows);
      indicator_->wanted = view.indicator;
    }
    const bool before = indicator_flag_.exchange(view.indicator);
    // Areas that change while the indicator is off are stored without a sync; turning it on or off
    // always counts as a change.
    if ((view.indicator != before || (view.indicator && areas_changed)) && start_indicator_sync_)
      start_indicator_sync_();
  }

  // 4. A new file question.
  std::optional<std::string> file_key;
  if (view.files.asking) file_key = view.files.asking->key;
  bool forward = false;
  {
    std::lock_guard lock(file_mutex_);
    // A view without a file question clears the stored key, so the same key coming back later
    // counts as new.
    if (file_key && file_key != last_file_key_) forward = true;
    last_file_key_ = file_key;
  }
  if (forward) bring_forward(false);

  // 5. A new question of any other kind.
  auto keys = question_keys(view);
  forward = false;
  {
    std::lock_guard lock(keys_mutex_);
    // Only added keys matter: going from {request:a} to {request:a, sound:b} brings the window
    // forward, going on to {sound:b} doesn't.
    for (const auto& k : keys)
      if (std::find(last_keys_.begin(), last_keys_.end(), k) == last_keys_.end()) forward = true;
    last_keys_ = std::move(keys);
  }
  if (forward) bring_forward(false);

  // 6. A guest asking for control: the window flashes until it comes forward.
  const bool guest_asking = view.guest && view.guest->control_ask;
  {
    std::lock_guard lock(guest_mutex_);
    forward = guest_asking && !guest_asking_;
    guest_asking_ = guest_asking;
  }
  if (forward) bring_forward(true);
}

}  // namespace vq::customer
