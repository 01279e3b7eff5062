/*
 * Answers the engine's questions about a customer session, such as who may control or send files,
 * and takes in what the engine reports. Questions read state_ under *mutex_, and changes to the
 * state go through change_and_publish. Events to be collected later wait in four queues, each with
 * its own mutex, until the matching take method empties it. Feature calls are passed to free
 * functions that work on the same lock and state through a FeatureSite.
 */
#include "vq-engine/customer_host.hpp"

#include <utility>

namespace vq::engine {

namespace {

// Swaps the queue for an empty one under the lock, so each report is handed out once and the
// caller works through the list without holding the mutex.
template <class T>
std::vector<T> take(std::mutex& mutex, std::vector<T>& queue) {
  std::lock_guard lock(mutex);
  return std::exchange(queue, {});
}

// The item comes by value, so any copy is made before the lock is taken and only the move happens
// under it.
template <class T>
void append(std::mutex& mutex, std::vector<T>& queue, T item) {
  std::lock_guard lock(mutex);
  queue.push_back(std::move(item));
}

}  // namespace

// The clock, mutex and state live in owned_, on the heap, and the other members point into it.
// Members are initialised in the order of their declaration, so owned_ has to be declared ahead of
// those that read it here.
CustomerHost::CustomerHost(std::shared_ptr<media::Clock> clock, std::function<void()> publish)
    : owned_(std::make_unique<Owned>(std::move(clock))),
      now_([owned = owned_.get()] { return owned->clock.now_ms(); }),
      publish_(std::move(publish)),
      mutex_(&owned_->mutex),
      state_(&owned_->state) {}

// Here the state and its mutex belong to the caller and owned_ stays empty. Only their addresses
// are kept, so both must outlive this host.
CustomerHost::CustomerHost(CustomerStateBinding binding, std::function<void()> publish)
    : now_(std::move(binding.now_ms)), publish_(std::move(publish)), mutex_(&binding.mutex), state_(&binding.state) {}

std::vector<DisplaySwitchReport> CustomerHost::take_display_switches() {
  return take(switches_mutex_, display_switches_);
}
std::vector<ParticipantId> CustomerHost::take_previews_started() { return take(previews_mutex_, previews_started_); }
std::vector<WindowOpenedReport> CustomerHost::take_windows_opened() { return take(windows_mutex_, windows_opened_); }
std::vector<FileTransferRecord> CustomerHost::take_file_transfers() { return take(files_mutex_, file_transfers_); }

// The caller must already hold *mutex_. This lets list_window_viewers use the list within its own
// locked section instead of locking a second time.
std::vector<ParticipantId> CustomerHost::recipients_locked(std::uint64_t now) const {
  return list_connected_participants(state_->session, now);
}

std::vector<ParticipantId> CustomerHost::list_feature_recipients() {
  // The time is read before locking, as in the other questions, so a clock function supplied
  // through the binding does not run under the session's mutex.
  const auto now = now_ms();
  std::lock_guard lock(*mutex_);
  return recipients_locked(now);
}

bool CustomerHost::check_may_control(const ParticipantId& participant) {
  const auto now = now_ms();
  std::lock_guard lock(*mutex_);
  const auto& s = state_->session;
  // An ended session, an absent participant or missing grants all mean no, and grants is tested
  // here because the next line dereferences it.
  if (s.ended || !s.present(participant) || !s.grants) return false;
  return check_grant_rights(*s.grants, participant, now).may_control;
}

void CustomerHost::set_lease_holder(const std::optional<ParticipantId>& holder) {
  const auto now = now_ms();
  change_and_publish([&](CustomerSessionState& s) { s.lease.set_lease_holder(holder, now); });
}

// Both values are read under one lock, so callers get a policy that belongs to a single moment.
InputPolicy CustomerHost::get_input_policy() {
  std::lock_guard lock(*mutex_);
  return InputPolicy{state_->free_for_all, state_->restricted_to};
}

bool CustomerHost::get_clipboard_shared() {
  std::lock_guard lock(*mutex_);
  // Permission and choice are both required, and a pending guest check suspends sharing even when
  // both are set. Either of the two end flags switches it off.
  return state_->clipboard_allowed && state_->clipboard_choice && !state_->guest_check_pending &&
         !state_->session.ended && !state_->phase_ended;
}

// Stricter than check_may_control: the session must also be active and the grant must carry
// kGrantHideScreen. That flag without the right to control is not enough.
bool CustomerHost::check_may_hide_screen(const ParticipantId& participant) {
  const auto now = now_ms();
  std::lock_guard lock(*mutex_);
  const auto& s = state_->session;
  if (s.ended || !s.active || !s.present(participant) || !s.grants) return false;
  if (!check_grant_rights(*s.grants, participant, now).may_control) return false;
  const auto* grant = live_grant(*s.grants, participant, now);
  return grant && grant->has(kGrantHideScreen);
}

// The site refers to this host's mutex and state, and its callbacks capture this, so it must not
// outlive the host. Its recipients callback locks *mutex_ itself and therefore must be called
// without that lock held.
FeatureSite CustomerHost::feature_site() {
  return FeatureSite{*mutex_,
                     state_->session,
                     transport_,
                     [this] { return now_ms(); },
                     [this] {
                       if (publish_) publish_();
                     },
                     [this] { return list_feature_recipients(); }};
}

void CustomerHost::announce_features(const ParticipantId& participant) {
  auto site = feature_site();
  engine::announce_features(site, participant);
}

void CustomerHost::send_feature_state_to_all(FeatureKind kind) {
  auto site = feature_site();
  engine::send_feature_state_to_all(site, kind);
}

void CustomerHost::request_feature(FeatureKind kind, const ParticipantId& participant, bool on) {
  auto site = feature_site();
  engine::request_feature(site, kind, participant, on);
}

std::vector<ParticipantId> CustomerHost::feature_users(FeatureKind kind) {
  // Once ended_ is set, the answer is an empty list without touching the lock or the session
  // state.
  if (ended_.load()) return {};
  const auto now = now_ms();
  std::lock_guard lock(*mutex_);
  return list_feature_users(state_->session, kind, now);
}

std::vector<ParticipantId> CustomerHost::list_sound_listeners() { return feature_users(FeatureKind::sound); }
std::vector<ParticipantId> CustomerHost::list_recorders() { return feature_users(FeatureKind::recording); }

// Only queued: the session state stays as it is and nothing is published until someone takes the
// report.
void CustomerHost::report_display_switch(const ParticipantId& participant, DisplayId display) {
  append(switches_mutex_, display_switches_, DisplaySwitchReport{participant, display});
}

void CustomerHost::report_displays(const DisplayState& state) {
  change_and_publish([&](CustomerSessionState& s) { s.monitors.report_displays(state); });
}

void CustomerHost::set_previews_running(bool running) {
  change_and_publish([&](CustomerSessionState& s) { s.monitors.set_previews_running(running); });
}

void CustomerHost::set_shared_windows(const std::vector<DisplayId>& displays) {
  change_and_publish([&](CustomerSessionState& s) { s.monitors.set_shared_windows(displays); });
}

std::vector<ParticipantId> CustomerHost::list_window_viewers() {
  const auto now = now_ms();
  std::lock_guard lock(*mutex_);
  std::vector<ParticipantId> out;
  const auto& s = state_->session;
  if (!s.grants) return out;
  for (auto& id : recipients_locked(now)) {
    const auto* grant = live_grant(*s.grants, id, now);
    // Seeing windows takes both the right to view and kGrantSeeWindows. The id is moved out only
    // after both checks have used it.
    if (check_grant_rights(*s.grants, id, now).may_view && grant && grant->has(kGrantSeeWindows))
      out.push_back(std::move(id));
  }
  return out;
}

void CustomerHost::report_window_opened(const ParticipantId& participant, DisplayId display) {
  append(windows_mutex_, windows_opened_, WindowOpenedReport{participant, display});
}

void CustomerHost::report_previews_started(const ParticipantId& participant) {
  append(previews_mutex_, previews_started_, participant);
}

void CustomerHost::set_check_code(const ParticipantId& participant, const CheckCodeChange& change) {
  change_and_publish([&](CustomerSessionState& s) { s.check_codes.set_check_code(participant, change); });
}

// Needs the right to view, not to control: a participant who may only watch can send files if the
// grant carries kGrantTransferFiles and the session allows transfers.
bool CustomerHost::check_may_send_files(const ParticipantId& participant) {
  const auto now = now_ms();
  std::lock_guard lock(*mutex_);
  const auto& s = state_->session;
  if (s.ended || !state_->file_transfer_allowed || !s.active || !s.present(participant) || !s.grants) return false;
  if (!check_grant_rights(*s.grants, participant, now).may_view) return false;
  // live_grant can yield null, so the pointer is tested before the flag is read.
  const auto* grant = live_grant(*s.grants, participant, now);
  return grant && grant->has(kGrantTransferFiles);
}

void CustomerHost::update_file_offer(const FileViewState& files) {
  change_and_publish([&](CustomerSessionState& s) { s.files = files; });
}

void CustomerHost::record_file_transfer(const FileTransferRecord& record) {
  append(files_mutex_, file_transfers_, record);
}

}  // namespace vq::engine
