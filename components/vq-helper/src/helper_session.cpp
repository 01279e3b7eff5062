/*
 * Runs one helper session from set-up to teardown, joining the engine, the user interface and the
 * link to the service. Gate states read from the link are stored in the host, where the engine and
 * the feature thread look up permissions. What the engine reports goes back through the pipe, or
 * over channels to worker threads that call the user interface. The feature thread turns commands,
 * local input and the gate into privacy, recording and sound actions. Channels are filled before
 * the engine starts and closed before their threads are joined, and the shutdown depends on that
 * order.
 */
#include "vq-helper/helper_session.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "vq-core/thread_names.hpp"
#include "vq-engine/media_thread.hpp"
#include "vq-engine/relayed_signals.hpp"
#include "vq-engine/desktop_engine.hpp"
#include "vq-helper/feature_state.hpp"
#include "vq-helper/helper_host.hpp"
#include "vq-helper/helper_pipe.hpp"
#include "vq-helper/service_file_store.hpp"
#include "vq-os/frame_link.hpp"
#include "vq-proto/data_channel.hpp"
#include "vq-proto/wire.hpp"

namespace vq::helper {

namespace agent = ::velmarquin::agent::v1;
namespace ses = ::velmarquin::session::v1;
namespace in = ::velmarquin::input::v1;
using namespace std::chrono_literals;

namespace {

// The emplace index selects the payload alternative, so these numbers must stay in step with the
// order of alternatives in ses::Signal.
FromHelper outgoing_signal(const engine::OutgoingSignal& item) {
  FromHelper message;
  auto& s = message.message.emplace<ses::Signal>();
  s.to_participant_id = item.participant;
  switch (item.kind) {
    case engine::SignalKind::sdp_offer: s.payload.emplace<1>(item.payload); break;
    case engine::SignalKind::sdp_answer: s.payload.emplace<2>(item.payload); break;
    case engine::SignalKind::ice_candidate: s.payload.emplace<3>(item.payload); break;
    case engine::SignalKind::check_request: s.payload.emplace<4>(item.payload); break;
    case engine::SignalKind::check_commitment: s.payload.emplace<5>(item.payload); break;
  }
  return message;
}

// The feature state's clock: the one the engine notes its injections in.
std::uint64_t now_ms() { return engine::InjectionStamp::now_ms(); }

// Hands each item to `show` on a thread of its own. The wait has no deadline, so the thread ends
// only once the channel stops giving items; joining it before the sender is gone would hang.
template <class T, class F>
std::thread worker(transport::Receiver<T> items, F show) {
  return std::thread([items = std::move(items), show]() mutable {
    T item;
    while (items.recv_until(std::chrono::steady_clock::time_point::max(), item) == transport::RecvStatus::Item) {
      show(item);
    }
  });
}

// The feature state's thread: commands, a round at least every 100 ms, and the actions.
void run_features(transport::Receiver<FeatureCommand> commands, std::shared_ptr<HelperHost> host,
                  std::shared_ptr<HelperUiSink> ui, engine::TransportSlot* transport, bool cover_supported,
                  const std::atomic<bool>* reader_done) {
  core::name_this_thread(core::thread_name::kHelperPrivacy);
  FeatureMachine machine(cover_supported);
  PresenceTracker presence;
  // When the transport offers no command sender the event is dropped, not kept for later.
  auto send_control = [&](const ParticipantId& to, const in::ControlEvent& event) {
    if (auto c = transport->commands()) {
      c->send(transport::TransportCommand{transport::command::SendControl{to, in::encode_control_event(event)}});
    }
  };
  // Turns the machine's actions into user interface calls, pipe messages and control events. After
  // the end a broadcast reaches nobody, but an action that names one participant is still sent to
  // them.
  auto carry_out = [&](const std::vector<FeatureAction>& actions, const GateState& gate, bool ended) {
    const std::vector<ParticipantId> recipients = ended ? std::vector<ParticipantId>{} : gate.viewers;
    auto to_each = [&](const std::optional<ParticipantId>& only, auto&& make) {
      if (only) {
        send_control(*only, make(*only));
        return;
      }
      for (const auto& id : recipients) send_control(id, make(id));
    };
    for (const auto& action : actions) {
      std::visit(
          [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            // These five share one step, because the view is built from the machine's present
            // state and not from the action.
            if constexpr (std::is_same_v<A, feature_action::CoverOn> || std::is_same_v<A, feature_action::CoverOff> ||
                          std::is_same_v<A, feature_action::ShowPrivacyPrompt> ||
                          std::is_same_v<A, feature_action::HidePrivacyPrompt> ||
                          std::is_same_v<A, feature_action::CoverUnavailable>) {
              ui->show_privacy(machine.privacy_view(gate));
            } else if constexpr (std::is_same_v<A, feature_action::PrivacyChange>) {
              FromHelper m;
              auto& c = m.message.emplace<ses::PrivacyChange>();
              c.participant_id = a.participant;
              c.on = a.on;
              c.reason = ::vq::proto::OpenEnum<ses::PrivacyReason>(a.reason);
              host->write(m);
            } else if constexpr (std::is_same_v<A, feature_action::PrivacyEvent>) {
              // The event is built anew for each recipient, as the machine takes their id into
              // account.
              to_each(a.only, [&](const ParticipantId& id) {
                in::ControlEvent e;
                e.event = machine.privacy_event(id, gate);
                return e;
              });
            } else if constexpr (std::is_same_v<A, feature_action::FeatureChange>) {
              FromHelper m;
              if (a.kind == FeatureKind::recording) {
                auto& c = m.message.emplace<ses::RecordingChange>();
                c.participant_id = a.participant, c.on = a.on;
                c.reason = ::vq::proto::OpenEnum<ses::RecordingReason>(a.reason);
              } else {
                auto& c = m.message.emplace<ses::SoundChange>();
                c.participant_id = a.participant, c.on = a.on;
                c.reason = ::vq::proto::OpenEnum<ses::SoundReason>(a.reason);
              }
              host->write(m);
            } else if constexpr (std::is_same_v<A, feature_action::FeatureEvent>) {
              to_each(a.only, [&](const ParticipantId& id) { return machine.feature_event(a.kind, id, gate); });
            } else if constexpr (std::is_same_v<A, feature_action::ShowFeature>) {
              ui->show_feature(machine.feature_view(a.kind, gate));
            }
          },
          action);
    }
    // Done after each round, even one without actions, so the host's lists follow the machine's
    // grants and a withdrawn grant does not linger there.
    host->set_recorders(machine.granted(FeatureKind::recording));
    host->set_listeners(machine.granted(FeatureKind::sound));
  };
  for (;;) {
    FeatureCommand command;
    // A timeout is no error: the round then runs without a command, which is how elapsed time,
    // local input and gate changes are noticed within about 100 ms.
    const auto got = commands.recv_until(std::chrono::steady_clock::now() + 100ms, command);
    // The flag ends the loop even if a command was just received; that command is not carried out.
    if (got == transport::RecvStatus::Closed || reader_done->load()) break;
    // The input first, then the last injection, then the time: an injection noted as it starts
    // is never later than the input it caused, nor than `now`.
    const auto idle = ui->idle_info();
    const auto injected = host->injections.last();
    const std::uint64_t now = now_ms();
    FeatureRound round;
    const auto seen = presence.update(now, idle, injected);
    // One snapshot serves the whole round, so the decision and the actions that follow from it see
    // the same gate.
    round.gate = host->snapshot();
    round.ended = host->check_session_ended();
    round.person_used = seen.used;
    round.someone_present = seen.present;
    round.desktop_default = ui->input_desktop_is_default();
    std::optional<FeatureCommand> c;
    if (got == transport::RecvStatus::Item) c = std::move(command);
    carry_out(machine.round(now, c, round), round.gate, round.ended);
    // The grace counts from the `now` this round was judged by, and first shows in the next
    // presence.update.
    if (machine.take_grace_start()) presence.start_grace(now);
  }
  // Runs once on the way out, whichever condition ended the loop. Messages to the service can
  // still be written, because the pipe is closed only after this thread is joined.
  const auto gate = host->snapshot();
  carry_out(machine.end(now_ms(), gate), gate, true);
}

}  // namespace

namespace {

// Why the screen is not shared (the engine did not start, or its capture failed and has not come
// back), told to each viewer once while they stay one. The frame loop tells new viewers; the
// media thread tells a failure as it happens.
class ShareNotices {
 public:
  explicit ShareNotices(std::shared_ptr<HelperHost> host) : host_(std::move(host)) {}

  // A new reason, or none: whoever is told next hears it, the `viewers` of now at once.
  void set_failure(const std::optional<engine::ShareFailure>& failure, std::vector<ParticipantId> viewers) {
    std::lock_guard lock(mutex_);
    failure_ = failure;
    // Needed because tell_locked records viewers even when there is no failure; without the
    // clearing, those present would count as told and miss the new reason.
    told_.clear();
    tell_locked(std::move(viewers));
  }
  void tell(std::vector<ParticipantId> viewers) {
    std::lock_guard lock(mutex_);
    tell_locked(std::move(viewers));
  }
  void forget_told() {
    std::lock_guard lock(mutex_);
    told_.clear();
  }

 private:
  void tell_locked(std::vector<ParticipantId> viewers) {
    // Sorted for the binary search, which runs on told_ in the next call after this list has
    // become told_.
    std::sort(viewers.begin(), viewers.end());
    if (failure_) {
      for (const auto& id : viewers) {
        // With told_ {a, b} and viewers {b, c}, only c gets a message and told_ becomes {b, c}. If
        // a comes back later, a is told again.
        if (std::binary_search(told_.begin(), told_.end(), id)) continue;
        FromHelper m;
        auto& s = m.message.emplace<ses::Signal>();
        s.to_participant_id = id;
        s.set_share_unavailable(engine::share_unavailable_message(*failure_));
        // Written with the mutex held, so a notice with an old reason cannot follow one with a
        // newer reason.
        host_->write(m);
      }
    }
    told_ = std::move(viewers);
  }

  std::shared_ptr<HelperHost> host_;
  std::mutex mutex_;
  std::optional<engine::ShareFailure> failure_;
  std::vector<ParticipantId> told_;
};

}  // namespace

engine::X11EngineOptions helper_engine_options(const HelperSessionOptions& options,
                                               const std::shared_ptr<HelperHost>& host) {
  engine::X11EngineOptions engine_options;
  engine_options.display_name = options.display_name;
  // The record lives in the host; the engine's holding it keeps the host.
  engine_options.injections = std::shared_ptr<engine::InjectionStamp>(host, &host->injections);
  return engine_options;
}

// Blocks until the link closes, a frame cannot be read or decoded, or a stop message comes.
// Returns 0 for a closed link or a stop and 1 for a failure, whose text goes to `error` if given.
// An engine that does not start is no failure here: the session goes on and viewers are told why
// nothing is shared.
int run_helper_session(int link_fd, HelperSessionOptions options, std::string* error) {
  // The screen stays on while a technician may be watching; the session goes on without it.
  auto display_power = options.display_power;
  // The X display's own power control is used only if none was passed in and an engine is wanted.
  if (!display_power && options.start_engine) display_power = x11_display_power(options.display_name);
  std::unique_ptr<PowerRequest> screen_on =
      display_power ? display_power->display_required(kPowerRequestReason) : nullptr;
  auto pipe = std::make_shared<HelperPipe>(link_fd);
  auto host = std::make_shared<HelperHost>();
  host->set_pipe(pipe);
  // make_ui takes precedence over a ready-made ui. If neither gives one, the headless one takes
  // its place, so `ui` is not null from here on.
  std::shared_ptr<HelperUiSink> ui = options.make_ui ? options.make_ui(host) : options.ui;
  if (!ui) ui = std::make_shared<HeadlessUi>();
  auto answers = std::make_shared<PendingAnswers>();
  std::string failure;

  // The worker channels, filled before the engine starts.
  auto [displays_tx, displays_rx] = transport::unbounded_channel<engine::DisplayState>();
  auto [previews_tx, previews_rx] = transport::unbounded_channel<bool>();
  auto [windows_tx, windows_rx] = transport::unbounded_channel<std::vector<engine::DisplayId>>();
  auto [files_tx, files_rx] = transport::unbounded_channel<engine::FileViewState>();
  auto [features_tx, features_rx] = transport::unbounded_channel<FeatureCommand>();
  host->displays.fill(std::move(displays_tx));
  host->previews.fill(std::move(previews_tx));
  host->shared_windows.fill(std::move(windows_tx));
  host->files.fill(std::move(files_tx));
  host->features.fill(std::move(features_tx));

  auto notices = std::make_shared<ShareNotices>(host);
  // Lives on this stack frame while the feature thread holds a pointer to it, so the workers must
  // be joined before this function returns.
  engine::TransportSlot transport_slot;
  std::optional<engine::X11Engine> engine;
  std::optional<engine::ShareFailure> share_failure;
  std::thread out_thread;
  if (options.start_engine) {
    std::unique_ptr<core::ReceiveFolder> files = options.make_files ? options.make_files(host) : nullptr;
    // The default store shares `answers` with the frame loop below, which delivers each
    // FileWritten frame to it.
    if (!files) files = std::make_unique<ServiceFileStore>(pipe, answers);
    // The desktop the session runs on: the X display, or the compositor's remote-desktop
    // session on GNOME's Wayland desktop.
    auto start = options.start_desktop;
    if (!start) start = engine::start_desktop_engine;
    auto engine_options = helper_engine_options(options, host);
    // A capture that fails while the session runs is told as one that cannot start, until the
    // picture comes back.
    engine_options.capture_failure = [notices, host, ui](const std::optional<engine::ShareFailure>& stopped) {
      if (stopped) std::fprintf(stderr, "vq-helper: the screen is not shared for now: %s\n", stopped->text().c_str());
      ui->show_capture_stopped(stopped.has_value());
      // Uses the stored gate and not a snapshot, so viewers are told even when the gate has passed
      // its age limit.
      notices->set_failure(stopped, host->gate().stored().viewers);
    };
    auto started = start(host, transport_slot, std::move(files), std::move(engine_options));
    if (!started) {
      std::fprintf(stderr, "vq-helper: nothing is shared: %s\n", started.error().text().c_str());
      share_failure = std::move(started).error();
      ui->show_not_shared();
      // No gate has arrived yet, so there is nobody to tell. The reason is kept, and the first
      // gate state's viewers hear it through tell_viewers.
      notices->set_failure(share_failure, {});
    } else {
      engine.emplace(std::move(started).value());
      if (engine->files) host->file_commands.fill(*engine->files);
      // Carries the engine's signals to the pipe. Like the workers it waits without a deadline, so
      // it can be joined only after the engine has been taken down.
      out_thread = std::thread([signals = std::move(engine->signals), host]() mutable {
        core::name_this_thread(core::thread_name::kHelperOut);
        engine::OutgoingSignal item;
        while (signals.recv_until(std::chrono::steady_clock::time_point::max(), item) == transport::RecvStatus::Item) {
          host->write(outgoing_signal(item));
        }
      });
    }
  }
  auto tell_viewers = [&](std::vector<ParticipantId> viewers) { notices->tell(std::move(viewers)); };

  std::atomic<bool> reader_done{false};
  std::vector<std::thread> workers;
  // The host's slots were filled above, so commands sent since the engine started are already
  // waiting in this channel.
  workers.emplace_back(run_features, std::move(features_rx), host, ui, &transport_slot, ui->cover_supported(),
                       &reader_done);
  workers.push_back(worker(std::move(displays_rx), [ui](const engine::DisplayState& d) { ui->show_displays(d); }));
  workers.push_back(worker(std::move(previews_rx), [ui](bool running) { ui->show_previews(running); }));
  workers.push_back(
      worker(std::move(windows_rx), [ui](const std::vector<engine::DisplayId>& w) { ui->show_shared_windows(w); }));
  workers.push_back(worker(std::move(files_rx), [ui](const engine::FileViewState& f) { ui->show_files(f); }));

  // Without an engine the command is dropped, so the frame loop need not ask whether one started.
  auto media = [&](engine::MediaCommand command) {
    if (engine) (void)engine::send_media_command(engine->media, std::move(command));
  };
  // The frame loop.
  for (;;) {
    auto frame = os::read_frame(link_fd);
    if (!frame.ok()) {
      // A closed link is a normal end: `failure` stays empty and the result is 0.
      if (frame.error().kind != os::FrameError::Kind::closed) failure = frame.error().describe();
      break;
    }
    auto decoded = ::vq::proto::decode_message<ToHelper>(frame.value());
    if (!decoded.ok()) {
      failure = "malformed frame: " + decoded.error().describe();
      break;
    }
    ToHelper& message = decoded.value();
    if (auto* gate = std::get_if<agent::GateState>(&message.message)) {
      ui->show_invited_by(gate->invited_by);
      ui->show_participants(gate->technicians, gate->controllers, gate->killed);
      // Copied now, because the gate is moved into the host below and its lists cannot be used
      // after that.
      auto viewers = gate->viewers;
      host->gate().store(std::move(*gate), Clock::now());
      // Comes after the store, so a media thread that wakes up finds the new gate and not the
      // previous one.
      media(engine::media_command::Wake{});
      tell_viewers(std::move(viewers));
    } else if (auto* signal = std::get_if<ses::Signal>(&message.message)) {
      auto m = engine::relayed_media_signal(*signal);
      const auto stored = host->gate().stored();
      // The sender must be a viewer or a technician of the last stored gate, whatever its age. A
      // signal from anyone else, or one that does not convert to a media signal, is dropped
      // without ending the session.
      bool known = contains(stored.viewers, signal->from_participant_id);
      for (const auto& t : stored.technicians) known = known || t.participant_id == signal->from_participant_id;
      if (m && known && engine) engine::queue_relayed_signal(engine->media, engine->shared->signal_shares, std::move(*m));
    } else if (auto* ice = std::get_if<agent::IceServerList>(&message.message)) {
      std::vector<transport::IceServer> list;
      for (const auto& s : ice->servers) list.push_back({s.urls, s.username, s.credential});
      media(engine::media_command::IceServers{std::move(list)});
    } else if (std::holds_alternative<agent::RestartPeers>(message.message)) {
      media(engine::media_command::RestartPeers{});
      // The service connected again: what the viewers were told went with the old connection.
      notices->forget_told();
      tell_viewers(host->gate().stored().viewers);
    } else if (auto* prompt = std::get_if<agent::Prompt>(&message.message)) {
      ui->show_prompt(*prompt);
    } else if (std::holds_alternative<agent::StopSession>(message.message)) {
      break;
    } else if (auto* written = std::get_if<agent::FileWritten>(&message.message)) {
      (void)answers->deliver(*written);
    }
  }

  // Stop sequence.
  host->request_stop();
  // The loop no longer delivers answers, so pending ones are closed before the engine's threads
  // are ended.
  answers->close();
  reader_done.store(true);
  if (engine) {
    // The handles that feed the engine are released first, then its threads. The engine object
    // itself stays until the workers have been joined.
    engine->media = {};
    engine->files.reset();
    engine->threads.reset();
  }
  // Comes after the engine's threads are ended, so their last reports can still reach the workers,
  // and before the joins, which would otherwise wait forever on open channels.
  host->clear_slots();
  for (auto& t : workers) t.join();
  if (out_thread.joinable()) out_thread.join();
  // After the joins, so no worker can call a show method on a user interface that has ended.
  ui->end_ui();
  engine.reset();
  // The feature thread's closing messages and the last outgoing signals are written before the
  // joins return, so the pipe must stay open until here.
  pipe->close();
  screen_on.reset();
  // Written on success too, as an empty text, so an older message in the caller's string does not
  // survive.
  if (error) *error = failure;
  return failure.empty() ? 0 : 1;
}

}  // namespace vq::helper
