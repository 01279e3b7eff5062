/*
 * Answers the engine's questions about who may do what and passes its reports on. Permissions are
 * read from a snapshot of the gate, so they lapse when the gate grows stale. Reports leave by one
 * of two routes: as messages written to the pipe, or through slots whose receivers sit on other
 * threads. The recorder and listener lists are set from outside and filtered against the gate at
 * each read, so a grant alone is not enough.
 */
#include "vq-helper/helper_host.hpp"

namespace vq::helper {

namespace agent = ::velmarquin::agent::v1;
namespace ses = ::velmarquin::session::v1;
using engine::ParticipantId;

void HelperHost::set_pipe(std::shared_ptr<HelperPipe> pipe) {
  std::lock_guard lock(pipe_mutex_);
  pipe_ = std::move(pipe);
}

void HelperHost::write(const FromHelper& message) {
  std::shared_ptr<HelperPipe> pipe;
  {
    // Only the pointer is copied under the lock. The write runs outside it, and the copy keeps the
    // pipe alive if set_pipe swaps it meanwhile.
    std::lock_guard lock(pipe_mutex_);
    pipe = pipe_;
  }
  if (pipe) pipe->write(message);
}

void HelperHost::set_recorders(std::vector<ParticipantId> ids) {
  std::lock_guard lock(lists_mutex_);
  recorders_ = std::move(ids);
}

void HelperHost::set_listeners(std::vector<ParticipantId> ids) {
  std::lock_guard lock(lists_mutex_);
  listeners_ = std::move(ids);
}

void HelperHost::clear_slots() {
  // Removing the senders closes the channels, which is what ends the receive loops of the workers;
  // run_helper_session joins them right after this call.
  displays.clear();
  previews.clear();
  shared_windows.clear();
  files.clear();
  features.clear();
  file_commands.clear();
}

// 0
std::vector<ParticipantId> HelperHost::list_feature_recipients() {
  if (check_session_ended()) return {};
  return snapshot().viewers;
}

// 1
bool HelperHost::check_may_control(const ParticipantId& participant) {
  if (check_session_ended()) return false;
  const auto gate = snapshot();
  // Both lists are needed: someone still listed as a controller but no longer as a viewer is
  // refused.
  return contains(gate.viewers, participant) && contains(gate.controllers, participant);
}

// 2: stays true once true: the stop flag is never cleared, and a gate that once said "killed"
// latches it, whatever later gate states say.
bool HelperHost::check_session_ended() {
  if (stop_requested_.load()) return true;
  if (gate_.killed()) {
    stop_requested_.store(true);
    return true;
  }
  return false;
}

// 3
void HelperHost::set_lease_holder(const std::optional<ParticipantId>& holder) {
  FromHelper message;
  // No holder travels as an empty id.
  message.message.emplace<agent::LeaseChanged>().holder_participant_id = holder.value_or("");
  write(message);
}

// 4: no ended test
engine::InputPolicy HelperHost::get_input_policy() {
  // The policy and the restriction are not among the fields a stale snapshot clears, so they
  // outlast the gate's age limit. An empty restricted_to leaves the policy's own field untouched.
  const auto gate = snapshot();
  engine::InputPolicy policy;
  policy.free_for_all = gate.input_policy.value == 2;
  if (!gate.restricted_to.empty()) policy.restricted_to = gate.restricted_to;
  return policy;
}

// 5
bool HelperHost::get_clipboard_shared() { return !check_session_ended() && snapshot().clipboard_shared; }

// 6
bool HelperHost::check_may_hide_screen(const ParticipantId& participant) {
  return !check_session_ended() && contains(snapshot().privacy_holders, participant);
}

// 7
void HelperHost::set_privacy_screen(const ParticipantId& participant, bool on) {
  features.send({FeatureCommand::Tag::privacy_requested, engine::FeatureKind::recording, on, participant});
}

// 8
void HelperHost::announce_features(const ParticipantId& participant) {
  features.send({FeatureCommand::Tag::participant_ready, engine::FeatureKind::recording, false, participant});
}

// 9
void HelperHost::request_feature(engine::FeatureKind kind, const ParticipantId& participant, bool on) {
  features.send({FeatureCommand::Tag::feature_requested, kind, on, participant});
}

namespace {
// Keeps the order of `list`, and its duplicates.
std::vector<ParticipantId> kept_in(const std::vector<ParticipantId>& list, const std::vector<std::string>& allowed) {
  std::vector<ParticipantId> out;
  for (const auto& id : list) {
    if (contains(allowed, id)) out.push_back(id);
  }
  return out;
}
}  // namespace

// 10
std::vector<ParticipantId> HelperHost::list_sound_listeners() {
  if (check_session_ended()) return {};
  // The gate is copied before the lock is taken, so lists_mutex_ covers only the filtering.
  const auto gate = snapshot();
  std::lock_guard lock(lists_mutex_);
  return kept_in(listeners_, gate.sound_holders);
}

// 11
std::vector<ParticipantId> HelperHost::list_recorders() {
  if (check_session_ended()) return {};
  const auto gate = snapshot();
  std::lock_guard lock(lists_mutex_);
  return kept_in(recorders_, gate.recording_holders);
}

// 12
void HelperHost::report_display_switch(const ParticipantId& participant, engine::DisplayId display) {
  FromHelper message;
  auto& m = message.message.emplace<ses::DisplaySwitch>();
  m.participant_id = participant;
  m.display = display;
  write(message);
}

void HelperHost::report_displays(const engine::DisplayState& state) { displays.send(state); }  // 13
void HelperHost::set_previews_running(bool running) { previews.send(running); }                 // 14
void HelperHost::set_shared_windows(const std::vector<engine::DisplayId>& ids) { shared_windows.send(ids); }  // 15

// 16
std::vector<ParticipantId> HelperHost::list_window_viewers() {
  if (check_session_ended()) return {};
  const auto gate = snapshot();
  // The order is that of window_viewers; a window viewer who is missing from viewers is left out.
  return kept_in(gate.window_viewers, gate.viewers);
}

// 17
void HelperHost::report_window_opened(const ParticipantId& participant, engine::DisplayId display) {
  FromHelper message;
  auto& m = message.message.emplace<ses::WindowOpened>();
  m.participant_id = participant;
  m.display = display;
  write(message);
}

// 18
void HelperHost::report_previews_started(const ParticipantId& participant) {
  FromHelper message;
  message.message.emplace<ses::PreviewsStarted>().participant_id = participant;
  write(message);
}

void HelperHost::set_check_code(const ParticipantId&, const engine::CheckCodeChange&) {}  // 19

// 20
bool HelperHost::check_may_send_files(const ParticipantId& participant) {
  if (check_session_ended()) return false;
  const auto gate = snapshot();
  // A mode outside 1 to 3 refuses everyone, even a listed sender.
  return gate.file_saving >= 1 && gate.file_saving <= 3 && contains(gate.file_senders, participant);
}

// 21: an offer is answered here unless the person is to be asked.
void HelperHost::update_file_offer(const engine::FileViewState& view) {
  engine::FileViewState shown = view;
  if (shown.asking) {
    const auto saving = snapshot().file_saving;
    // Mode 1 leaves the question in the view for the person. Otherwise it is answered here and
    // taken out of the view: mode 2 sends true with the offer's key, mode 3 sends false.
    if (saving != 1) {
      file_commands.send(engine::file_command::AnswerUnguarded{shown.asking->key, saving == 2});
      shown.asking.reset();
    }
  }
  files.send(std::move(shown));
}

// 22
void HelperHost::record_file_transfer(const engine::FileTransferRecord& record) {
  FromHelper message;
  message.message.emplace<ses::FileTransferRecord>(record);
  write(message);
}

}  // namespace vq::helper
