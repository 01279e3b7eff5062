/*
 * Gathers who may do what in a session into one GateState and sends it to the helper. The people
 * who may view are the base list; the lists for control, windows, files and policy extras are cut
 * from it, so none can name somebody who may not view. Each message is a full state built anew,
 * sent periodically by GateRefresh and at once when policy settings change.
 */
#include "vq-agent/gate_state.hpp"

#include <algorithm>

#include "vq-core/thread_names.hpp"
#include "vq-customer/view.hpp"
#include "vq-engine/customer_host.hpp"
#include "vq-engine/feature_control.hpp"

namespace vq::agent {

namespace agent_v1 = ::velmarquin::agent::v1;
namespace input_v1 = ::velmarquin::input::v1;

namespace {

constexpr core::ThreadName kGateRefreshThread{"vq-gate-refresh"};

// The desktop app's permission answers over the session's own state and clock.
engine::CustomerHost permission_host(customer::AppState& app) {
  // The clock callback holds `app` by reference, so the host must not outlive it.
  return engine::CustomerHost(
      engine::CustomerStateBinding{app.customer_mutex(), app.customer_unlocked(), [&app] { return app.session_clock_ms(); }},
      nullptr);
}

// Keeps the order of `base` and can only shorten it.
template <class Test>
std::vector<std::string> those_of(const std::vector<std::string>& base, Test test) {
  std::vector<std::string> out;
  for (const auto& id : base)
    if (test(id)) out.push_back(id);
  return out;
}

}  // namespace

GateState build_gate_state(const SessionContext& context) {
  auto& app = context.state();
  auto host = permission_host(app);
  GateState g;
  g.viewers = host.list_feature_recipients();
  g.controllers = those_of(g.viewers, [&](const std::string& id) { return host.check_may_control(id); });
  const auto window_viewers = host.list_window_viewers();
  // With viewers a, b and window viewers b, c, only b is listed.
  g.window_viewers = those_of(g.viewers, [&](const std::string& id) {
    return std::find(window_viewers.begin(), window_viewers.end(), id) != window_viewers.end();
  });
  g.killed = app.stop().stopped_once();
  const auto policy = host.get_input_policy();
  g.input_policy = policy.free_for_all ? input_v1::InputPolicy::INPUT_POLICY_FREE_FOR_ALL
                                       : input_v1::InputPolicy::INPUT_POLICY_SOFT_LOCK;
  // No restriction goes out as an empty string.
  g.restricted_to = policy.restricted_to.value_or("");
  const auto view = app.with_state([&](const customer::CustomerState& s) {
    return customer::snapshot_view(s, app.session_clock_ms(), app.wall_ms());
  });
  g.session_id = context.session_id();
  g.clipboard_shared = host.get_clipboard_shared();
  for (const auto& person : view.participants) {
    agent_v1::Technician t;
    t.participant_id = person.id;
    t.display_name = person.name;
    g.technicians.push_back(std::move(t));
  }

  // Read once, so that the three lists below follow the same flags. A cleared flag leaves its list
  // empty, whatever was granted.
  const auto flags = context.feature_flags();
  if (flags & feature_flag::kPrivacyScreen)
    g.privacy_holders = those_of(g.viewers, [&](const std::string& id) { return host.check_may_hide_screen(id); });
  const auto feature_holders = [&](engine::FeatureKind kind) {
    return those_of(g.viewers, [&](const std::string& id) {
      // The answer depends on the session clock, so it can change without any event; the periodic
      // sending carries such a change to the helper.
      const auto now = app.session_clock_ms();
      return app.with_state([&](const customer::CustomerState& s) {
        return engine::grant_allows_feature(s.session, kind, id, now);
      });
    });
  };
  if (flags & feature_flag::kRecording) g.recording_holders = feature_holders(engine::FeatureKind::recording);
  if (flags & feature_flag::kSound) g.sound_holders = feature_holders(engine::FeatureKind::sound);

  // Read once, so that the mode sent and the senders listed agree; mode 0 lists none.
  const auto mode = context.file_saving_mode();
  g.file_saving = mode;
  if (mode != 0)
    g.file_senders = those_of(g.viewers, [&](const std::string& id) { return host.check_may_send_files(id); });
  g.invited_by = context.invited_by().value_or("");
  g.organization_name = context.organization_name();
  return g;
}

void send_gate_state(const SessionContext& context) {
  ToHelper message;
  message.message = build_gate_state(context);
  context.helper().send(message);
}

// Modes 0 and 3 answer no before any state is built; 1 and 2 need at least one viewer who may send
// files.
bool file_senders_allowed(const SessionContext& context) {
  const auto mode = context.file_saving_mode();
  if (mode != 1 && mode != 2) return false;
  return !build_gate_state(context).file_senders.empty();
}

void apply_policy_settings(SessionContext& context, std::uint8_t file_saving_mode, std::uint8_t feature_flags) {
  // Only when the context reports true is the state sent here; otherwise the next periodic one
  // carries it.
  if (context.set_policy_settings(file_saving_mode, feature_flags)) send_gate_state(context);
}

// The first state goes out at once, then one after each period. The thread shares ownership of the
// context, which therefore lives as long as it sends.
GateRefresh::GateRefresh(std::shared_ptr<const SessionContext> context, std::chrono::milliseconds period) {
  thread_ = std::thread([this, context = std::move(context), period] {
    core::name_this_thread(kGateRefreshThread);
    std::unique_lock lock(mutex_);
    while (!stop_) {
      // Sending happens without the lock, so the destructor can set stop_ meanwhile; the wait's
      // predicate then sees it and does not sleep.
      lock.unlock();
      send_gate_state(*context);
      lock.lock();
      wake_.wait_for(lock, period, [this] { return stop_; });
    }
  });
}

// Setting stop_ under the mutex keeps it from slipping in between the thread's check and its
// sleep, where the notification would be lost. The join waits out a send under way.
GateRefresh::~GateRefresh() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

}  // namespace vq::agent
