// The helper's session host: the engine asks it for every permission, and it answers from the
// gate state the service sends. Reports go to the service over the link, to the helper's worker
// threads, or to the feature state.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vq-engine/file_engine.hpp"
#include "vq-engine/injection_stamp.hpp"
#include "vq-engine/session_host.hpp"
#include "vq-helper/helper_gate.hpp"
#include "vq-helper/helper_pipe.hpp"
#include "vq-transport/channel.hpp"

namespace vq::helper {

// One message to the feature state ("vq-helper-priv").
struct FeatureCommand {
  enum class Tag : std::uint8_t {
    privacy_requested = 0,
    privacy_answered = 1,
    privacy_prompt_shown = 2,
    participant_ready = 3,
    feature_requested = 4,
    feature_answered = 5,
    stop_feature = 6,
    feature_prompt_shown = 7,
  };
  Tag tag = Tag::privacy_requested;
  engine::FeatureKind kind = engine::FeatureKind::recording;
  bool flag = false;  // on, or allow
  std::string participant;
  bool operator==(const FeatureCommand&) const = default;
};

// A sender that may be taken away: a send to an empty slot is dropped.
template <class T>
class SenderSlot {
 public:
  void fill(transport::Sender<T> sender) {
    std::lock_guard lock(mutex_);
    sender_ = std::move(sender);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    sender_.reset();
  }
  void send(T item) {
    std::lock_guard lock(mutex_);
    if (sender_) (void)sender_->send(std::move(item));
  }

 private:
  std::mutex mutex_;
  std::optional<transport::Sender<T>> sender_;
};

// When the session last injected input (a technician's), in ms of the monotonic clock: the
// engine's input thread records each injection, the feature state reads it.
using InjectionTimes = engine::InjectionStamp;

class HelperHost final : public engine::SessionHost {
 public:
  using Now = std::function<Clock::time_point()>;
  explicit HelperHost(Now now = [] { return Clock::now(); }) : now_(std::move(now)) {}

  HelperGate& gate() { return gate_; }
  GateState snapshot() const { return gate_.snapshot(now_()); }
  void set_pipe(std::shared_ptr<HelperPipe> pipe);
  void request_stop() { stop_requested_.store(true); }
  bool stop_requested() const { return stop_requested_.load(); }
  // The feature state's current choice of recorders and listeners, ascending participant ids.
  void set_recorders(std::vector<engine::ParticipantId> ids);
  void set_listeners(std::vector<engine::ParticipantId> ids);

  InjectionTimes injections;
  SenderSlot<engine::DisplayState> displays;
  SenderSlot<bool> previews;
  SenderSlot<std::vector<engine::DisplayId>> shared_windows;
  SenderSlot<engine::FileViewState> files;
  SenderSlot<FeatureCommand> features;
  SenderSlot<engine::FileCommand> file_commands;
  void clear_slots();

  // Sends one message to the service; dropped without a link.
  void write(const FromHelper& message);

  std::vector<engine::ParticipantId> list_feature_recipients() override;
  bool check_may_control(const engine::ParticipantId& participant) override;
  bool check_session_ended() override;
  void set_lease_holder(const std::optional<engine::ParticipantId>& holder) override;
  engine::InputPolicy get_input_policy() override;
  bool get_clipboard_shared() override;
  bool check_may_hide_screen(const engine::ParticipantId& participant) override;
  void set_privacy_screen(const engine::ParticipantId& participant, bool on) override;
  void announce_features(const engine::ParticipantId& participant) override;
  void request_feature(engine::FeatureKind kind, const engine::ParticipantId& participant, bool on) override;
  std::vector<engine::ParticipantId> list_sound_listeners() override;
  std::vector<engine::ParticipantId> list_recorders() override;
  void report_display_switch(const engine::ParticipantId& participant, engine::DisplayId display) override;
  void report_displays(const engine::DisplayState& state) override;
  void set_previews_running(bool running) override;
  void set_shared_windows(const std::vector<engine::DisplayId>& displays) override;
  std::vector<engine::ParticipantId> list_window_viewers() override;
  void report_window_opened(const engine::ParticipantId& participant, engine::DisplayId display) override;
  void report_previews_started(const engine::ParticipantId& participant) override;
  void set_check_code(const engine::ParticipantId& participant, const engine::CheckCodeChange& change) override;
  bool check_may_send_files(const engine::ParticipantId& participant) override;
  void update_file_offer(const engine::FileViewState& files) override;
  void record_file_transfer(const engine::FileTransferRecord& record) override;

  using engine::SessionHost::set_check_code;

 private:
  Now now_;
  HelperGate gate_;
  std::atomic<bool> stop_requested_{false};
  std::mutex pipe_mutex_;
  std::shared_ptr<HelperPipe> pipe_;
  std::mutex lists_mutex_;
  std::vector<engine::ParticipantId> recorders_, listeners_;
};

}  // namespace vq::helper
