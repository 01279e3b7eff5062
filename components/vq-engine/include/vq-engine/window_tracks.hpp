// The window tracks' bookkeeping inside the media loop: which technician watches which display
// in which of its two track slots, which displays have a stream, whether an open is allowed or
// refused and why, how the link is shared between the main picture and the window streams, when
// the link is too slow for windows, and the Windows event each technician gets. Runs on the
// media-loop thread; only the stream threads run elsewhere.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "vq-capture/clock.hpp"
#include "vq-engine/input_state.hpp"
#include "vq-engine/main_picture.hpp"
#include "vq-engine/media_loop.hpp"
#include "vq-engine/session_host.hpp"
#include "vq-engine/window_split.hpp"
#include "vq-engine/window_stream.hpp"
#include "vq-proto/velmarquin/input/v1/input.hpp"
#include "vq-transport/types.hpp"

namespace vq::engine {

inline constexpr std::uint32_t kMaxLiveStreams = 4;
// How long the main picture waits for a display's window streams to give the display up.
inline constexpr std::chrono::milliseconds kReleaseDisplayWait{3000};
inline constexpr std::size_t kMaxOpenWindows = 2;

struct WindowSlot {
  std::optional<std::string> mid;
  bool in_use = false;
  DisplayId display = 0;
  bool operator==(const WindowSlot&) const = default;
};

using WindowRefusalReason = ::velmarquin::input::v1::WindowRefusalReason;
using WindowsEvent = ::velmarquin::input::v1::Windows;

namespace window_command {
struct StartStream { DisplayId display = 0; };
struct StopStream { DisplayId display = 0; };
struct ForwardWindowCount { ParticipantId participant; std::uint64_t count = 0; };
struct SetViewers { std::vector<WindowViewer> viewers; DisplayId display = 0; };
struct ForwardWindowSlot { ParticipantId participant; std::optional<DisplayId> display; std::uint64_t slot = 0; };
struct RequestKeyFrame { DisplayId display = 0; };
struct SendWindows { ParticipantId participant; WindowsEvent event; };
struct ReportOpened { ParticipantId participant; DisplayId display = 0; };
}  // namespace window_command
using WindowCommand =
    std::variant<window_command::StartStream, window_command::StopStream, window_command::ForwardWindowCount,
                 window_command::SetViewers, window_command::ForwardWindowSlot, window_command::RequestKeyFrame,
                 window_command::SendWindows, window_command::ReportOpened>;

// Starts the thread of one stream; false when it could not be started (the thread is then never
// run, and its done sender is already dropped).
class WindowStreamStarter {
 public:
  virtual ~WindowStreamStarter() = default;
  virtual bool start_stream(WindowStreamArgs args) = 0;
};
// Threads "vq-window-<id>" running run_window_stream.
std::unique_ptr<WindowStreamStarter> thread_window_starter();

class WindowTracks final : public WindowCommands {
 public:
  struct Deps {
    SessionHost& host;
    transport::Sender<transport::DriverInput> out;
    WindowStreamStarter& starter;
    // The media loop's recipients of its current round (sorted), and the lease holder.
    std::function<std::vector<ParticipantId>()> recipients{};
    std::function<std::optional<ParticipantId>()> lease_holder{};
    // The display of the main picture and the display table, as the media loop knows them.
    std::function<std::optional<DisplayId>()> main_display{};
    std::function<std::vector<media::DisplayInfo>()> display_table{};
    // Whether the main picture's encoder runs on the rate-controlled tier (none: not known now).
    std::function<std::optional<bool>()> main_hardware{};
    // Hands the main picture its share.
    std::function<void(std::uint32_t main, media::Instant now)> set_main_bitrate{};
    // Where the target, the main share and the window display ids are published.
    BitrateShares* bitrates = nullptr;
    SharedWindowTracks* shared_windows = nullptr;
    // Bumped when the window ids change, so that the input thread copies them again.
    SharedDisplays* shared_displays = nullptr;
    // Read for the instant of a report to the host; none: the instant of the last refresh.
    std::shared_ptr<media::Clock> clock{};
    // What each stream thread is given besides its own parts.
    std::function<void(WindowStreamArgs&)> fill_stream_args{};
  };
  explicit WindowTracks(Deps deps);
  ~WindowTracks() override;

  // WindowCommands
  void window_source(std::shared_ptr<WindowCaptureProvider> provider) override;
  void control_channel_up(const ParticipantId& participant) override;
  void open_window(const ParticipantId& participant, DisplayId display, bool lease_ok) override;
  void close_window(const ParticipantId& participant, DisplayId display) override;
  void peer_closed(const ParticipantId& participant) override;
  void refresh(media::Instant now) override { refresh_windows(now); }
  void window_mids(const ParticipantId& participant,
                   const std::vector<std::pair<std::uint64_t, std::string>>& mids) override;
  void window_key_frame_request(const ParticipantId& participant, std::uint64_t slot) override;
  void target_bitrate(std::uint32_t bitrate, media::Instant now) override;
  bool release_display_for_main(DisplayId display) override;
  bool slow_link() const override { return slow_; }
  void stop_streams(media::Duration limit) override;

  void refresh_windows(media::Instant now);
  void apply_window_bitrate(media::Instant now);
  void apply_window_commands(std::vector<WindowCommand> commands);
  std::vector<WindowCommand> close_window_display(DisplayId display, std::optional<WindowRefusalReason> reason);
  WindowCommand windows_event_for(const ParticipantId& participant,
                                  std::optional<std::pair<DisplayId, WindowRefusalReason>> refusal) const;

  // State, for tests.
  const std::set<ParticipantId>& registered() const { return registered_; }
  const std::map<ParticipantId, std::array<WindowSlot, 2>>& slots() const { return slots_; }
  const std::map<DisplayId, std::set<ParticipantId>>& viewers_by_display() const { return viewers_by_display_; }
  std::vector<DisplayId> stream_displays() const;
  std::size_t retiring_count() const { return retiring_.size(); }
  std::shared_ptr<WindowStreamControl> control_of(DisplayId display) const;
  std::uint32_t live_streams() const { return live_->load(); }
  bool available() const { return available_; }
  bool at_limit() const { return at_limit_; }
  std::uint32_t target() const { return target_; }
  std::uint32_t main_bitrate() const { return main_bitrate_; }

 private:
  struct Stream {
    std::shared_ptr<StreamDone> done;
    std::shared_ptr<WindowStreamControl> control;
  };
  void release_slots(const ParticipantId& p, DisplayId d, std::vector<WindowCommand>& out);
  void drop_participant_display(const ParticipantId& p, DisplayId d, std::vector<WindowCommand>& out);
  std::vector<WindowViewer> viewer_list(DisplayId d) const;
  void refuse(const ParticipantId& p, DisplayId d, WindowRefusalReason reason);

  Deps d_;
  media::Instant now_{};
  // WindowState
  std::set<ParticipantId> registered_;
  std::map<ParticipantId, std::array<WindowSlot, 2>> slots_;
  std::map<DisplayId, std::set<ParticipantId>> viewers_by_display_;
  std::set<ParticipantId> allowed_;
  bool available_ = false;
  bool windows_slow_ = true;  // as last sent to the technicians
  bool at_limit_ = false;
  // Streams.
  std::map<DisplayId, Stream> streams_;
  std::vector<std::pair<DisplayId, std::shared_ptr<StreamDone>>> retiring_;
  std::shared_ptr<std::atomic<std::uint32_t>> live_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<WindowCaptureProvider> provider_;
  std::vector<DisplayId> window_ids_;
  std::map<std::pair<ParticipantId, DisplayId>, media::Instant> opened_reports_;
  // The bitrate split and the slow link.
  std::uint32_t target_ = 2'000'000;
  std::uint32_t main_bitrate_ = 2'000'000;
  bool slow_ = true;  // as last applied
  SlowLink slow_link_;
};

struct EngineShared;

// Notes in `hardware` (1 yes, 0 no) whether each encoder the factories build runs on the
// rate-controlled tier.
EncoderFactoryMaker note_encoder_tier(EncoderFactoryMaker make, std::shared_ptr<std::atomic<int>> hardware);

// A provider that makes a new factory for every stream.
std::shared_ptr<WindowCaptureProvider> window_capture_provider(std::function<std::shared_ptr<media::CaptureFactory>()> make);

// The window tracks of the media thread: over the session's shared record, the main picture and
// the tier its encoders noted.
WindowTracks::Deps window_tracks_deps(SessionHost& host, transport::Sender<transport::DriverInput> out,
                                      WindowStreamStarter& starter, std::shared_ptr<EngineShared> shared,
                                      MainPicturePipeline& picture, std::shared_ptr<std::atomic<int>> main_hardware,
                                      std::shared_ptr<media::Clock> clock, WindowEncoderMaker encoders,
                                      std::shared_ptr<SessionHost> host_ref,
                                      std::function<std::vector<ParticipantId>()> recipients);

}  // namespace vq::engine
