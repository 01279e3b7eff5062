// The media loop's round without its thread: who gets a peer, when the capture opens and
// stops, the commands of the host and the input thread, and the transport's events. The
// thread body drives it: begin_round, the commands (waiting for the first until
// command_deadline, then taking whatever else waits, within a time budget), every queued
// transport event, then picture_round.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "vq-capture/clock.hpp"
#include "vq-capture/screen_capture.hpp"
#include "vq-engine/main_picture.hpp"
#include "vq-engine/peer_admission.hpp"
#include "vq-engine/session_host.hpp"
#include "vq-engine/signals.hpp"
#include "vq-engine/window_split.hpp"
#include "vq-transport/channel.hpp"
#include "vq-transport/types.hpp"

namespace vq::engine {

// The host's window capture, handed over once at the start for extra window tracks.
class SignalShares;

class WindowCaptureProvider {
 public:
  virtual ~WindowCaptureProvider() = default;
  // A capture factory of its own for one new window stream.
  virtual std::shared_ptr<media::CaptureFactory> capture_factory() = 0;
};

namespace media_command {
struct Signal {
  SignalKind kind = SignalKind::sdp_offer;
  std::string payload;
  ParticipantId participant;
};
struct IceServers { std::vector<transport::IceServer> servers; };
struct Wake {};
struct RestartPeers {};
struct LocalAddresses { std::vector<transport::IpAddress> addresses; };
struct SelectDisplay {
  ParticipantId participant;
  DisplayId display = 0;
};
struct WindowSource { std::shared_ptr<WindowCaptureProvider> provider; };
struct ControlChannelUp { ParticipantId participant; };
struct OpenWindow {
  ParticipantId participant;
  DisplayId display = 0;
  bool may_take = false;  // the input thread saw the participant holding the input lease, or no holder
};
struct CloseWindow {
  ParticipantId participant;
  DisplayId display = 0;
};
struct Stop {};
}  // namespace media_command

using MediaCommand =
    std::variant<media_command::Signal, media_command::IceServers, media_command::Wake, media_command::RestartPeers,
                 media_command::LocalAddresses, media_command::SelectDisplay, media_command::WindowSource,
                 media_command::ControlChannelUp, media_command::OpenWindow, media_command::CloseWindow,
                 media_command::Stop>;

// The media thread's commands travel on the session's request channel: the three the transport
// knows (stop, ICE servers, local addresses) as its own kinds, every other one boxed.
transport::MediaRequest to_media_request(MediaCommand command);
MediaCommand to_media_command(transport::MediaRequest request);
// False when the media thread has ended.
bool send_media_command(const transport::Sender<transport::MediaRequest>& to, MediaCommand command);

// What the window tracks do with the commands and events that concern them.
class WindowCommands {
 public:
  virtual ~WindowCommands() = default;
  virtual void window_source(std::shared_ptr<WindowCaptureProvider> provider) = 0;
  virtual void control_channel_up(const ParticipantId& participant) = 0;
  virtual void open_window(const ParticipantId& participant, DisplayId display, bool lease_ok) = 0;
  virtual void close_window(const ParticipantId& participant, DisplayId display) = 0;
  virtual void peer_closed(const ParticipantId& participant) = 0;
  virtual void refresh(media::Instant now) = 0;
  virtual void window_mids(const ParticipantId& participant,
                           const std::vector<std::pair<std::uint64_t, std::string>>& mids) = 0;
  virtual void window_key_frame_request(const ParticipantId& participant, std::uint64_t slot) = 0;
  // A new target for the whole link: split between the main picture and the window streams.
  virtual void target_bitrate(std::uint32_t bitrate, media::Instant now) = 0;
  // The display stops being a window for everybody; waits a bounded time for its stream threads
  // to end. False when one still runs: the display is not free for the main picture.
  virtual bool release_display_for_main(DisplayId display) = 0;
  virtual bool slow_link() const = 0;
  // The end of the loop: every stream is told to stop; waits at most `limit` for them all.
  virtual void stop_streams(media::Duration limit) = 0;
};

class MediaLoop {
 public:
  struct Deps {
    SessionHost& host;
    transport::Sender<transport::DriverInput> commands;
    transport::Sender<OutgoingSignal> signals;
    PeerAdmission& admission;
    MainPicturePipeline& picture;
    // Read from the input thread's shared state each round; none: nobody.
    std::function<std::optional<ParticipantId>()> lease_holder;
    std::function<std::set<ParticipantId>()> local_cursor;
    // None: the session has no window tracks, and their commands are dropped.
    WindowCommands* windows = nullptr;
    // Where the applied target and main share are published; none: nowhere.
    BitrateShares* bitrates = nullptr;
    // The participants' shares of the queue, given back as their signals are handled; none:
    // the host queues signals without shares.
    SignalShares* signal_shares = nullptr;
  };
  explicit MediaLoop(Deps deps) : d_(std::move(deps)) {}

  // Recipients, departures, arrivals and the capture's opening or stopping.
  void begin_round(media::Instant now);
  // How long the round may wait for a command: 20 ms without a capture, not at all with one.
  media::Instant command_deadline(media::Instant now) const;
  // False when the loop has to end.
  bool handle_command(const MediaCommand& command, media::Instant now);
  void handle_event(const transport::TransportEvent& event, media::Instant now);
  // Codec choice and one step of the main picture, then the window tracks.
  void picture_round(media::Instant now);
  // The end of the loop: the capture stops.
  void stop();
  // The descriptor that ends the capture's wait for a new picture (-1: none).
  void set_wake(int fd) { d_.picture.set_wake(fd); }

  const std::vector<ParticipantId>& recipients() const { return recipients_; }
  std::uint32_t target_bitrate() const { return target_bitrate_; }
  const std::map<ParticipantId, bool>& connected() const { return connected_; }
  bool slow_link() const { return d_.windows ? d_.windows->slow_link() : slow_link_.slow(); }

 private:
  bool is_recipient(const ParticipantId& p) const;
  void picture_step(media::Instant now);
  void apply_window_bitrate(media::Instant now);

  Deps d_;
  std::vector<ParticipantId> recipients_;
  std::map<ParticipantId, bool> connected_;  // the peer negotiated AV1
  std::uint32_t target_bitrate_ = kInitialMainBitrate;
  SlowLink slow_link_;
};

// How long one round may spend on commands that are already waiting, after the first.
inline constexpr std::chrono::milliseconds kCommandBudget{4};
// How long the loop's end waits, all together, for the window stream threads.
inline constexpr std::chrono::milliseconds kWindowStreamsJoin{500};

// The body of "vq-media": rounds until `Stop` or until every command sender is gone, then the
// capture stops. The round waits on the command channel until its deadline (read on `clock`),
// then handles every command already waiting until the channel is empty or kCommandBudget has
// passed on `clock`, so that a burst of commands cannot hold back the ones behind it for long.
// Both channels signal a wake descriptor that the capture's wait for a new picture watches, so a
// command or event that arrives while the screen is still ends that wait instead of its timeout.
void run_media_loop(MediaLoop& loop, transport::Receiver<transport::MediaRequest>& commands,
                    transport::Receiver<transport::TransportEvent>& events, media::Clock& clock);

}  // namespace vq::engine
