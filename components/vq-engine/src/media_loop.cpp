/*
 * Drives the media side of a session as a repeating round: refresh recipients and peers, take
 * waiting commands, drain transport events, then make a picture step and refresh the window
 * tracks. Engine commands travel over the transport's request channel, boxed when the transport
 * has no request type for them, and are unpacked before handling. The recipient list built at the
 * start of a round is read later in it by the signal checks, peer admission and the picture step,
 * so that refresh must come first.
 */
#include "vq-engine/media_loop.hpp"

#include "vq-engine/relayed_signals.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include "vq-core/wake_signal.hpp"

namespace vq::engine {

namespace {

using namespace std::chrono_literals;
namespace cmd = transport::command;

// Inherits the call operator of each lambda, so std::visit picks one by the alternative's type,
// and an alternative that no lambda accepts fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// A command the transport does not know, carried in a box.
struct BoxedCommand final : transport::EngineRequest {
  explicit BoxedCommand(MediaCommand c) : command(std::move(c)) {}
  MediaCommand command;
};

}  // namespace

// Stop, ICE servers and local addresses become native requests; every other command is boxed
// whole. Contents are moved out only in a branch that returns, so `command` is still intact when
// it reaches the box.
transport::MediaRequest to_media_request(MediaCommand command) {
  namespace mr = transport::media_request;
  if (std::holds_alternative<media_command::Stop>(command)) return mr::Stop{};
  if (auto* c = std::get_if<media_command::IceServers>(&command)) return mr::SetIceServers{std::move(c->servers)};
  if (auto* c = std::get_if<media_command::LocalAddresses>(&command))
    return mr::SetLocalAddresses{std::move(c->addresses)};
  return mr::Engine{std::make_shared<const BoxedCommand>(std::move(command))};
}

MediaCommand to_media_command(transport::MediaRequest request) {
  namespace mr = transport::media_request;
  // The request is visited as an lvalue so the lambdas can bind mutable references and move the
  // lists out. A boxed command is const and is copied instead.
  return std::visit(Overload{
                        [](mr::Stop&) -> MediaCommand { return media_command::Stop{}; },
                        [](mr::SetIceServers& r) -> MediaCommand { return media_command::IceServers{std::move(r.servers)}; },
                        [](mr::SetLocalAddresses& r) -> MediaCommand {
                          return media_command::LocalAddresses{std::move(r.addresses)};
                        },
                        [](mr::Engine& r) -> MediaCommand {
                          // Boxes come only from to_media_request; anything else wakes the loop.
                          if (auto* boxed = dynamic_cast<const BoxedCommand*>(r.request.get())) return boxed->command;
                          // A null request pointer ends here as well, since dynamic_cast of null
                          // gives null.
                          return media_command::Wake{};
                        },
                    },
                    request);
}

bool send_media_command(const transport::Sender<transport::MediaRequest>& to, MediaCommand command) {
  return to.send(to_media_request(std::move(command)));
}

bool MediaLoop::is_recipient(const ParticipantId& p) const {
  // The binary search needs the sorted order that begin_round gives the list.
  return std::binary_search(recipients_.begin(), recipients_.end(), p);
}

void MediaLoop::begin_round(media::Instant now) {
  recipients_.clear();
  // Once the session has ended the list stays empty, so this same round removes every known peer,
  // admits nobody and stops the capture.
  if (!d_.host.check_session_ended()) {
    recipients_ = d_.host.list_feature_recipients();
    std::sort(recipients_.begin(), recipients_.end());
    // std::unique drops only neighbouring duplicates, hence the sort first: {b, a, b} becomes {a,
    // b, b}, then {a, b}.
    recipients_.erase(std::unique(recipients_.begin(), recipients_.end()), recipients_.end());
  }
  d_.admission.remove_departed(recipients_);
  d_.admission.admit(recipients_, now);

  auto& picture = d_.picture;
  if (recipients_.empty()) {
    if (picture.has_capture()) picture.stop_capture();
    return;
  }
  // A missing capture is opened at once if no retry time is set, otherwise not before that time;
  // the rounds in between go on without a picture.
  if (!picture.has_capture() && (!picture.retry_at() || now >= *picture.retry_at())) picture.open_and_start(now);
}

media::Instant MediaLoop::command_deadline(media::Instant now) const {
  // With a capture the deadline is already reached, so the loop only polls for a command and goes
  // on to the picture. Without one it may wait up to 20 ms for a command, which keeps an idle loop
  // from spinning.
  return d_.picture.has_capture() ? now : now + 20ms;
}

// The result says whether the loop goes on: false for Stop alone, true even when a signal was
// dropped or there are no window tracks.
bool MediaLoop::handle_command(const MediaCommand& command, media::Instant) {
  auto send = [&](transport::TransportCommand c) { d_.commands.send(transport::DriverInput{std::move(c)}); };
  return std::visit(
      Overload{
          [&](const media_command::Signal& s) {
            // The payload's size is given back before any check, so a signal that is dropped below
            // does not keep its share.
            if (d_.signal_shares) d_.signal_shares->give_back(s.participant, s.payload.size());
            // Answers and candidates are passed on only for a peer that admission has already
            // added and that is still a recipient; from others they are dropped without a reply.
            const bool admitted = d_.admission.known_peers().count(s.participant) && is_recipient(s.participant);
            switch (s.kind) {
              case SignalKind::sdp_answer:
                if (admitted) send(cmd::ApplyAnswer{s.participant, s.payload});
                break;
              case SignalKind::ice_candidate:
                if (admitted) send(cmd::AddRemoteCandidate{s.participant, s.payload});
                break;
              case SignalKind::check_commitment:
                // Not gated by `admitted`: the commitment comes before its sender is a known peer
                // and is what gets it added. Admission checks the sender against the recipients
                // itself.
                d_.admission.check_commitment(s.participant, s.payload, recipients_);
                break;
              case SignalKind::sdp_offer:
              case SignalKind::check_request:
                break;  // only this side makes offers and check requests
            }
            return true;
          },
          [&](const media_command::IceServers& c) {
            send(cmd::SetIceServers{c.servers});
            return true;
          },
          [&](const media_command::Wake&) { return true; },
          [&](const media_command::RestartPeers&) {
            d_.admission.restart_peers();
            return true;
          },
          [&](const media_command::LocalAddresses& c) {
            send(cmd::SetLocalAddresses{c.addresses});
            return true;
          },
          [&](const media_command::SelectDisplay& c) {
            d_.picture.select_display(c.participant, c.display);
            return true;
          },
          [&](const media_command::WindowSource& c) {
            if (d_.windows) d_.windows->window_source(c.provider);
            return true;
          },
          [&](const media_command::ControlChannelUp& c) {
            if (d_.windows) d_.windows->control_channel_up(c.participant);
            return true;
          },
          [&](const media_command::OpenWindow& c) {
            if (d_.windows) d_.windows->open_window(c.participant, c.display, c.may_take);
            return true;
          },
          [&](const media_command::CloseWindow& c) {
            if (d_.windows) d_.windows->close_window(c.participant, c.display);
            return true;
          },
          [&](const media_command::Stop&) { return false; },
      },
      command);
}

void MediaLoop::handle_event(const transport::TransportEvent& event, media::Instant now) {
  namespace ev = transport::event;
  auto signal = [&](const std::string& peer, SignalKind kind, const std::string& payload) {
    d_.signals.send(OutgoingSignal{peer, kind, payload});
  };
  std::visit(Overload{
                 [&](const ev::LocalOffer& e) { signal(e.peer, SignalKind::sdp_offer, e.sdp); },
                 [&](const ev::LocalCandidate& e) { signal(e.peer, SignalKind::ice_candidate, e.candidate); },
                 [&](const ev::PeerConnected& e) { connected_[e.peer] = e.av1; },
                 [&](const ev::WindowMids& e) {
                   if (d_.windows) d_.windows->window_mids(e.peer, e.mids);
                 },
                 [&](const ev::WindowKeyFrameRequest& e) {
                   if (d_.windows) d_.windows->window_key_frame_request(e.peer, e.slot);
                 },
                 [&](const ev::CheckCode& e) { d_.admission.check_code(e.peer, e.code); },
                 [&](const ev::PeerDisconnected&) {},
                 [&](const ev::PeerClosed& e) {
                   // Takes the peer's AV1 flag out of the codec choice. PeerDisconnected leaves
                   // the entry in place, so a peer that has disconnected but not closed still
                   // counts.
                   connected_.erase(e.peer);
                   if (d_.windows) d_.windows->peer_closed(e.peer);
                   d_.admission.peer_closed(e.peer, now);
                 },
                 [&](const ev::KeyFrameRequest&) { d_.picture.request_key_frame(); },
                 [&](const ev::TargetBitrate& e) {
                   // Stored first, because apply_window_bitrate reads the target from the member.
                   target_bitrate_ = e.bitrate;
                   apply_window_bitrate(now);
                 },
             },
             event);
}

// Without window tracks the main picture gets the whole target.
void MediaLoop::apply_window_bitrate(media::Instant now) {
  // With window tracks the undivided target goes to them, and the slow-link update, the stored
  // rates and the main bitrate below are skipped.
  if (d_.windows) return d_.windows->target_bitrate(target_bitrate_, now);
  slow_link_.update_slow_link(target_bitrate_, now);
  const auto [main, per_window] = split_bitrate(target_bitrate_, 0);
  (void)per_window;
  if (d_.bitrates) {
    d_.bitrates->target.store(target_bitrate_);
    d_.bitrates->main.store(main);
  }
  d_.picture.set_main_bitrate(main, now);
}

void MediaLoop::stop() {
  if (d_.picture.has_capture()) d_.picture.stop_capture();
  if (d_.windows) d_.windows->stop_streams(kWindowStreamsJoin);
}

void MediaLoop::picture_round(media::Instant now) {
  // Returns early when there is no capture; the window refresh after it runs in every picture
  // round regardless.
  picture_step(now);
  if (d_.windows) d_.windows->refresh(now);
}

void MediaLoop::picture_step(media::Instant now) {
  auto& picture = d_.picture;
  if (!picture.has_capture()) return;
  // One connected peer without AV1 makes this false for all: flags {true, true, false} give false.
  // With nobody connected it is true, since all_of holds for an empty range.
  const bool every_av1 = std::all_of(connected_.begin(), connected_.end(), [](const auto& c) { return c.second; });
  picture.choose_codec(every_av1);
  PictureRound round;
  round.recipients = recipients_;
  round.known_peers = d_.admission.known_peers();
  if (d_.lease_holder) round.lease_holder = d_.lease_holder();
  // The cursor goes to recipients that are already transport peers: with recipients {a, b} and
  // known peers {b}, the round lists both but the cursor lists b alone.
  for (const auto& p : recipients_)
    if (round.known_peers.count(p)) round.cursor.recipients.push_back(p);
  if (d_.local_cursor) round.cursor.local_cursor = d_.local_cursor();
  round.cursor.recorders = d_.host.list_recorders();
  picture.picture_step(round, now);
}

void run_media_loop(MediaLoop& loop, transport::Receiver<transport::MediaRequest>& commands,
                    transport::Receiver<transport::TransportEvent>& events, media::Clock& clock) {
  auto wake = std::make_shared<const core::WakeSignal>();
  // Both channels and the loop share one signal, so a wait on it can be ended from either side.
  commands.set_wake(wake);
  events.set_wake(wake);
  loop.set_wake(wake->fd());
  for (;;) {
    // Cleared before the channels are read: whatever arrives after signals the next wait.
    wake->clear();
    media::Instant now = clock.now();
    loop.begin_round(now);
    const auto wait = media::elapsed(now, loop.command_deadline(now));
    std::optional<MediaCommand> taken;
    if (wait == media::Duration::zero()) {
      auto request = commands.try_recv();
      // Closure is looked at after an empty receive, so requests already queued are taken first.
      if (!request && commands.closed()) break;
      if (request) taken = to_media_command(std::move(*request));
    } else {
      // The channel waits on the steady clock; the round's time is read on `clock` again after.
      transport::MediaRequest request;
      const auto status = commands.recv_until(std::chrono::steady_clock::now() + wait, request);
      if (status == transport::RecvStatus::Closed) break;
      if (status == transport::RecvStatus::Item) taken = to_media_command(std::move(request));
    }
    // The wait above may have taken up to 20 ms, so the time is read again before it is used for
    // handling.
    now = clock.now();
    if (taken) {
      if (!loop.handle_command(*taken, now)) break;
      // Whatever else already waits is handled in this round too, within the budget.
      bool stop = false;
      const auto budget_end = now + kCommandBudget;
      // `now` moves on with each pass, so the events and the picture below see the time after the
      // last command. The first command was handled before the budget began to count, so at least
      // one is served per round when one waits.
      while (!stop && (now = clock.now()) < budget_end) {
        auto request = commands.try_recv();
        if (!request) break;
        stop = !loop.handle_command(to_media_command(std::move(*request)), now);
      }
      // Stop ends the loop before this round's events and picture are handled.
      if (stop) break;
    }
    while (auto event = events.try_recv()) loop.handle_event(*event, now);
    loop.picture_round(now);
  }
  // Every way out of the loop leads here, so capture and window streams are stopped on Stop and on
  // a closed channel alike.
  loop.stop();
  // The loop was given only a descriptor number, which does not keep the signal alive, so it is
  // taken back before `wake` goes out of scope.
  loop.set_wake(-1);
  commands.set_wake(nullptr);
  events.set_wake(nullptr);
}

}  // namespace vq::engine
