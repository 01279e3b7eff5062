// The desktop app's session host: every permission the engine asks is answered from the
// customer session state (the person's consent, the organization's signed grants, the
// session's settings), and every report either changes that state, which the person's view
// then shows, or waits in a queue that the customer message loop sends to the server.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vq-engine/feature_control.hpp"
#include "vq-engine/host_records.hpp"
#include "vq-engine/session_clock.hpp"
#include "vq-engine/session_host.hpp"

namespace vq::engine {

// What the host reads and writes of the customer session state; the customer side keeps the
// rest. Guarded by the host's state lock.
struct CustomerSessionState {
  // Ended mark, active phase, participants, grant table, features, outgoing feature changes.
  GrantedSession session;
  bool phase_ended = false;           // the phase is "ended"
  bool clipboard_allowed = false;     // the server allows clipboard sharing (snapshot)
  bool clipboard_choice = false;      // the person's clipboard choice
  bool guest_check_pending = false;
  bool file_transfer_allowed = false;  // snapshot
  bool free_for_all = false;           // the snapshot's input policy
  std::optional<ParticipantId> restricted_to;
  LeaseRecord lease;                   // the current holder is shown as "controlling"
  MonitorsPart monitors;
  CheckCodes check_codes;
  FileViewState files;
};

struct DisplaySwitchReport {
  ParticipantId participant;
  DisplayId display = 0;
  bool operator==(const DisplaySwitchReport&) const = default;
};
using WindowOpenedReport = DisplaySwitchReport;

// A customer state kept by its owner: its lock, the record, and the owner's session clock.
struct CustomerStateBinding {
  std::mutex& mutex;
  CustomerSessionState& state;
  std::function<std::uint64_t()> now_ms;
};

class CustomerHost final : public SessionHost {
 public:
  // `publish` rebuilds the person's view when it changed; it is called with no lock held.
  // The host keeps its own state, on a session clock that starts now.
  CustomerHost(std::shared_ptr<media::Clock> clock, std::function<void()> publish);
  // The host works on its owner's state (which must outlive it) and clock.
  CustomerHost(CustomerStateBinding binding, std::function<void()> publish);

  // The session clock in milliseconds.
  std::uint64_t now_ms() const { return now_(); }
  // Runs `f` on the state under the state lock; `f` must not call the host.
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(*mutex_);
    return f(*state_);
  }
  // The session is over; stays set.
  void set_ended() { ended_.store(true); }
  // Filled once the transport runs; feature events wait for it.
  TransportSlot& transport_slot() { return transport_; }

  // The queues the customer message loop drains.
  std::vector<DisplaySwitchReport> take_display_switches();
  std::vector<ParticipantId> take_previews_started();
  std::vector<WindowOpenedReport> take_windows_opened();
  std::vector<FileTransferRecord> take_file_transfers();

  std::vector<ParticipantId> list_feature_recipients() override;
  bool check_may_control(const ParticipantId& participant) override;
  bool check_session_ended() override { return ended_.load(); }
  void set_lease_holder(const std::optional<ParticipantId>& holder) override;
  InputPolicy get_input_policy() override;
  bool get_clipboard_shared() override;
  bool check_may_hide_screen(const ParticipantId& participant) override;
  void set_privacy_screen(const ParticipantId&, bool) override {}  // the cover exists only in the helper
  void announce_features(const ParticipantId& participant) override;
  void request_feature(FeatureKind kind, const ParticipantId& participant, bool on) override;
  std::vector<ParticipantId> list_sound_listeners() override;
  std::vector<ParticipantId> list_recorders() override;
  void report_display_switch(const ParticipantId& participant, DisplayId display) override;
  void report_displays(const DisplayState& state) override;
  void set_previews_running(bool running) override;
  void set_shared_windows(const std::vector<DisplayId>& displays) override;
  std::vector<ParticipantId> list_window_viewers() override;
  void report_window_opened(const ParticipantId& participant, DisplayId display) override;
  void report_previews_started(const ParticipantId& participant) override;
  using SessionHost::set_check_code;
  void set_check_code(const ParticipantId& participant, const CheckCodeChange& change) override;
  bool check_may_send_files(const ParticipantId& participant) override;
  void update_file_offer(const FileViewState& files) override;
  void record_file_transfer(const FileTransferRecord& record) override;

  // Sends the kind's Recording or Sound event to every participant that receives the session;
  // call without the state lock.
  void send_feature_state_to_all(FeatureKind kind);

 private:
  std::vector<ParticipantId> recipients_locked(std::uint64_t now) const;
  std::vector<ParticipantId> feature_users(FeatureKind kind);
  // Locks the state, applies `change`, unlocks and publishes.
  template <class F>
  void change_and_publish(F&& change) {
    {
      std::lock_guard lock(*mutex_);
      change(*state_);
    }
    if (publish_) publish_();
  }
  FeatureSite feature_site();

  struct Owned {
    explicit Owned(std::shared_ptr<media::Clock> c) : clock(std::move(c)) {}
    SessionClock clock;
    std::mutex mutex;
    CustomerSessionState state;
  };
  std::unique_ptr<Owned> owned_;  // only when the host keeps its own state
  std::function<std::uint64_t()> now_;
  std::function<void()> publish_;
  std::atomic<bool> ended_{false};
  TransportSlot transport_;
  std::mutex* mutex_;
  CustomerSessionState* state_;
  std::mutex switches_mutex_, previews_mutex_, windows_mutex_, files_mutex_;
  std::vector<DisplaySwitchReport> display_switches_;
  std::vector<ParticipantId> previews_started_;
  std::vector<WindowOpenedReport> windows_opened_;
  std::vector<FileTransferRecord> file_transfers_;
};

}  // namespace vq::engine
