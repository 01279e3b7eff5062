#include "vq-customer/app_state.hpp"

#include <chrono>

namespace vq::customer {

bool StopRecord::register_callback(Callback callback) {
  std::lock_guard lock(callback_mutex_);
  if (stopped_.load()) {
    // The stop came before this connection: it goes out now, on this connection.
    if (callback) callback(report());
    return true;
  }
  callback_ = std::move(callback);
  return false;
}

void StopRecord::remove_callback() {
  std::lock_guard lock(callback_mutex_);
  callback_ = nullptr;
}

std::optional<EndReport> StopRecord::report() const {
  std::lock_guard lock(report_mutex_);
  return report_;
}

void stop_session_once(AppState& app, std::optional<EndReport> report) {
  StopRecord& stop = app.stop();
  std::lock_guard callback_lock(stop.callback_mutex_);
  const bool already = stop.stopped_.exchange(true);
  const bool reported = !already && report.has_value();
  if (!already) {
    std::lock_guard report_lock(stop.report_mutex_);
    stop.report_ = std::move(report);
  }
  app.with_state([&](CustomerState& s) {
    s.set_closing();
    finish_session_state(s, reported ? EndedBy::reported : EndedBy::you);
  });
  if (!already && stop.callback_) stop.callback_(stop.report());
}

std::uint64_t unix_time_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

AppState::AppState(std::shared_ptr<ViewSink> sink, AppClocks clocks)
    : clock_(clocks.clock ? std::move(clocks.clock) : media::system_clock()),
      origin_(clock_->now()),
      wall_ms_(clocks.wall_ms ? std::move(clocks.wall_ms) : std::function<std::uint64_t()>(unix_time_ms)),
      waits_(clocks.waits ? std::move(clocks.waits) : std::make_shared<RealWaits>()),
      sink_(std::move(sink)),
      wakeup_(std::make_shared<Wakeup>()),
      commands_(std::make_shared<CommandQueue>(wakeup_)) {
  if (auto* real = dynamic_cast<RealWaits*>(waits_.get())) real->watch(wakeup_);
}

std::uint64_t AppState::session_clock_ms() const {
  const auto now = clock_->now();
  if (now <= origin_) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - origin_).count();
  return static_cast<std::uint64_t>(ns / 1'000'000);
}

View AppState::current_view() {
  const auto now = session_clock_ms();
  const auto wall = wall_ms();
  std::lock_guard lock(customer_mutex_);
  return snapshot_view(customer_, now, wall);
}

// The whole View: a page that (re)loads gets every line. Lines as last published carry that
// revision, so that the page can take the edits published after it.
std::string AppState::view_json() {
  std::lock_guard publication(publication_mutex_);
  View view = current_view();
  if (last_published_ && last_published_->chat.lines == view.chat.lines) view.chat.revision = last_published_->chat.revision;
  return serialize_view(view);
}

// Chat lines go out as edits of the lines published before: a new line costs the windows that
// line, not the whole list again.
void AppState::publish_view_if_changed() {
  std::lock_guard publication(publication_mutex_);
  View view = current_view();
  if (!last_published_) {
    view.chat.revision = 0;
  } else {
    const auto& before = last_published_->chat;
    const std::uint64_t base = before.revision.value_or(0);
    view.chat.revision = before.lines == view.chat.lines ? base : base + 1;
    if (*last_published_ == view) return;
    view.chat.edit = chat_edit(before.lines, view.chat.lines, base);
  }
  if (sink_) sink_->emit_view(view);
  mark_questions_shown(view);
  last_published_ = std::move(view);
}

// A recording or sound question counts as on the person's screen once a View carrying it went
// out; from the moment the person has the support window in front as well, its answer time runs.
void AppState::mark_questions_shown(const View& view) {
  if (!view.recording.asking && !view.sound.asking) return;
  const auto now = session_clock_ms();
  std::lock_guard lock(customer_mutex_);
  const auto mark = [&](engine::FeatureKind kind, const AskedView& asked) {
    if (!asked.asking) return;
    auto& q = customer_.session.feature(kind).question;
    if (q.participant != asked.asking->id || q.on_screen) return;
    q.on_screen = true;
    if (customer_.window_in_front && !q.mark) {
      q.mark = true;
      q.mark_at = now;
    }
  };
  mark(engine::FeatureKind::recording, view.recording);
  mark(engine::FeatureKind::sound, view.sound);
}

void AppState::set_file_commands(std::optional<transport::Sender<engine::FileCommand>> commands) {
  std::lock_guard lock(host_mutex_);
  file_commands_ = std::move(commands);
}

bool AppState::send_file_command(engine::FileCommand command) {
  std::optional<transport::Sender<engine::FileCommand>> to;
  {
    std::lock_guard lock(host_mutex_);
    to = file_commands_;
  }
  return to && to->send(std::move(command));
}

void AppState::set_current_host(std::shared_ptr<engine::CustomerHost> host) {
  std::lock_guard lock(host_mutex_);
  host_ = std::move(host);
}

std::shared_ptr<engine::CustomerHost> AppState::current_host() const {
  std::lock_guard lock(host_mutex_);
  return host_;
}

void AppState::set_driver_finished(bool finished) {
  {
    std::lock_guard lock(finished_mutex_);
    finished_ = finished;
  }
  finished_changed_.notify_all();
}

bool AppState::driver_finished() const {
  std::lock_guard lock(finished_mutex_);
  return finished_;
}

bool AppState::wait_driver_finished(std::chrono::milliseconds limit) {
  std::unique_lock lock(finished_mutex_);
  return finished_changed_.wait_for(lock, limit, [&] { return finished_; });
}

}  // namespace vq::customer
