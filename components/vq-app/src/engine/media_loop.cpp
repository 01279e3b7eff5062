/*
 * Runs the media side of a session as a loop of rounds. Each round refreshes the recipients from
 * the host and starts or stops the capture to match, takes at most one command, drains the waiting
 * transport events, then gives the picture pipeline one step. Commands and events turn into calls
 * on the admission, picture and transport objects, or into state kept between rounds: the sorted
 * recipients, an AV1 flag per connected peer and the target bitrate. begin_round has to come
 * first, because command handling and the picture step read the recipients it leaves.
 */
#include "vq-app/engine/media_loop.hpp"

#include <algorithm>
#include <chrono>

namespace vq::engine {

namespace {

using namespace std::chrono_literals;
namespace cmd = transport::command;

// Merges several lambdas into one callable, so std::visit picks the overload for the alternative
// held; an alternative without a handler fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// The binary search relies on the order begin_round gives the list; an unsorted list could miss a
// participant who is there.
bool MediaLoop::is_recipient(const ParticipantId& p) const {
  return std::binary_search(recipients_.begin(), recipients_.end(), p);
}

void MediaLoop::begin_round(media::Instant now) {
  // For an ended session the list stays empty, so the steps below drop the peers and stop the
  // capture just as when nobody is left.
  recipients_.clear();
  if (!d_.host.check_session_ended()) {
    recipients_ = d_.host.list_feature_recipients();
    std::sort(recipients_.begin(), recipients_.end());
    // std::unique only drops neighbouring duplicates, hence the sort first: b, a, b becomes a, b,
    // b and then a, b.
    recipients_.erase(std::unique(recipients_.begin(), recipients_.end()), recipients_.end());
  }
  d_.admission.remove_departed(recipients_);
  d_.admission.admit(recipients_, now);

  auto& picture = d_.picture;
  if (recipients_.empty()) {
    if (picture.has_capture()) picture.stop_capture();
    return;
  }
  // Without a retry time the capture is opened at once; with one, rounds pass without an attempt
  // until that time is reached.
  if (!picture.has_capture() && (!picture.retry_at() || now >= *picture.retry_at())) picture.open_and_start(now);
}

// A running capture gives a deadline of now, so the loop only polls for commands; without one, the
// round may sleep up to 20 ms waiting for a command.
media::Instant MediaLoop::command_deadline(media::Instant now) const {
  return d_.picture.has_capture() ? now : now + 20ms;
}

// Returns false for Stop alone, which ends the loop; the other commands return true even when
// their signal is dropped.
bool MediaLoop::handle_command(const MediaCommand& command, media::Instant) {
  auto send = [&](transport::TransportCommand c) { d_.commands.send(transport::DriverInput{std::move(c)}); };
  return std::visit(
      Overload{
          [&](const media_command::Signal& s) {
            // Answers and candidates pass only if the sender is both known to admission and in
            // this round's recipients; otherwise they are dropped silently.
            const bool admitted = d_.admission.known_peers().count(s.participant) && is_recipient(s.participant);
            switch (s.kind) {
              case SignalKind::sdp_answer:
                if (admitted) send(cmd::ApplyAnswer{s.participant, s.payload});
                break;
              case SignalKind::ice_candidate:
                if (admitted) send(cmd::AddRemoteCandidate{s.participant, s.payload});
                break;
              case SignalKind::check_commitment:
                // Not gated by the flag above: admission receives the recipients and the payload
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
                 [&](const ev::WindowMids&) {},
                 [&](const ev::WindowKeyFrameRequest&) {},
                 [&](const ev::CheckCode& e) { d_.admission.check_code(e.peer, e.code); },
                 [&](const ev::PeerDisconnected&) {},
                 [&](const ev::PeerClosed& e) {
                   // Only closing removes the AV1 flag. A peer that is merely disconnected keeps
                   // its entry and still counts in the codec choice.
                   connected_.erase(e.peer);
                   d_.admission.peer_closed(e.peer, now);
                 },
                 [&](const ev::KeyFrameRequest&) { d_.picture.request_key_frame(); },
                 [&](const ev::TargetBitrate& e) {
                   target_bitrate_ = e.bitrate;
                   apply_window_bitrate(now);
                 },
             },
             event);
}

// Without window streams the main picture gets the whole target.
void MediaLoop::apply_window_bitrate(media::Instant now) {
  slow_link_.update_slow_link(target_bitrate_, now);
  const auto [main, per_window] = split_bitrate(target_bitrate_, 0);
  (void)per_window;
  d_.picture.set_main_bitrate(main, now);
}

void MediaLoop::stop() {
  if (d_.picture.has_capture()) d_.picture.stop_capture();
}

void MediaLoop::picture_round(media::Instant now) {
  auto& picture = d_.picture;
  if (!picture.has_capture()) return;
  // One peer without AV1 makes this false for the whole picture. With no connected peers
  // std::all_of yields true.
  const bool every_av1 = std::all_of(connected_.begin(), connected_.end(), [](const auto& c) { return c.second; });
  picture.choose_codec(every_av1);
  PictureRound round;
  round.recipients = recipients_;
  round.known_peers = d_.admission.known_peers();
  if (d_.lease_holder) round.lease_holder = d_.lease_holder();
  // The cursor goes to a narrower list than the picture round: with recipients a, b, c and known
  // peers a, c it holds a, c.
  for (const auto& p : recipients_)
    if (round.known_peers.count(p)) round.cursor.recipients.push_back(p);
  if (d_.local_cursor) round.cursor.local_cursor = d_.local_cursor();
  round.cursor.recorders = d_.host.list_recorders();
  picture.picture_step(round, now);
}

// Ends on Stop or when the command channel is closed; both ways reach the final stop, so a running
// capture does not outlive the loop.
void run_media_loop(MediaLoop& loop, transport::Receiver<MediaCommand>& commands,
                    transport::Receiver<transport::TransportEvent>& events, media::Clock& clock) {
  for (;;) {
    media::Instant now = clock.now();
    loop.begin_round(now);
    const auto wait = media::elapsed(now, loop.command_deadline(now));
    MediaCommand command;
    std::optional<MediaCommand> taken;
    if (wait == media::Duration::zero()) {
      taken = commands.try_recv();
      // Closure counts only once nothing was taken, so commands queued before the channel closed
      // are still handled, one per round.
      if (!taken && commands.closed()) break;
    } else {
      // The channel waits on the steady clock; the round's time is read on `clock` again after.
      const auto status = commands.recv_until(std::chrono::steady_clock::now() + wait, command);
      if (status == transport::RecvStatus::Closed) break;
      if (status == transport::RecvStatus::Item) taken = std::move(command);
    }
    // The wait may have used up the 20 ms, so the time is read again before it reaches the
    // handlers and the picture step.
    now = clock.now();
    if (taken && !loop.handle_command(*taken, now)) break;
    while (auto event = events.try_recv()) loop.handle_event(*event, now);
    // Runs after the events are drained, so a key frame request or a new bitrate already applies
    // to this round's picture.
    loop.picture_round(now);
  }
  loop.stop();
}

}  // namespace vq::engine
