// The main picture: the screen video every admitted technician receives on the stream
// "screen". One step per media-loop round: take the newest frame, hand it to the encoder when
// the send budget allows, force key frames on request, re-send a still picture, lower the frame
// rate and then the picture's size when reading and encoding a frame takes longer than its
// interval, scale the picture down when frames keep waiting for the link, up again when both
// allow, and send what comes out.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vq-capture/clock.hpp"
#include "vq-capture/screen_capture.hpp"
#include "vq-encode/encoder.hpp"
#include "vq-encode/frame_work.hpp"
#include "vq-encode/rate_control.hpp"
#include "vq-engine/cursor_messages.hpp"
#include "vq-engine/displays.hpp"
#include "vq-engine/session_host.hpp"
#include "vq-transport/types.hpp"

namespace vq::engine {

class FrameTrace;

inline constexpr std::uint32_t kInitialMainBitrate = 2'000'000;
inline constexpr std::uint32_t kMainFps = 60;
// Picture size at each scale level, as numerator / denominator.
inline constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 3> kScaleLevels{{{1, 1}, {3, 4}, {1, 2}}};

// An encoder being built on its own thread.
class EncoderBuild {
 public:
  virtual ~EncoderBuild() = default;
  // True once the build has finished (either way); never blocks.
  virtual bool ready() const = 0;
  // The encoder or the build error; waits for the build when it has not finished.
  virtual Result<std::unique_ptr<media::VideoEncoder>, media::EncoderError> take() = 0;
};

class EncoderStarter {
 public:
  virtual ~EncoderStarter() = default;
  // Starts building an encoder for the capture's codec with these settings.
  virtual std::unique_ptr<EncoderBuild> start_encoder(media::ScreenCapture& capture,
                                                      const media::EncoderSettings& settings) = 0;
};

// Builds every encoder on its own "vq-encoder" thread from the factory `make` returns.
using EncoderFactoryMaker =
    std::function<std::unique_ptr<media::EncoderFactory>(media::ScreenCapture&, const media::EncoderSettings&)>;
std::unique_ptr<EncoderStarter> threaded_encoder_starter(EncoderFactoryMaker make);

// What the picture tells the rest of the session; read by other threads.
struct PictureStats {
  std::atomic<bool> capturing{false};
  std::atomic<std::uint64_t> capture_stopped_ms{0};  // since the session base
  std::atomic<bool> no_picture{false};
  std::atomic<bool> av1_in_use{false};
  std::atomic<std::uint64_t> frames_sent{0}, bytes_sent{0}, key_frames_sent{0}, key_frames_forced{0};
  std::atomic<std::uint64_t> encoder_failures{0}, encoder_stalls{0};
  std::atomic<std::uint32_t> last_width{0}, last_height{0};
};

// What one round knows about the peers.
struct PictureRound {
  std::vector<ParticipantId> recipients;  // current feature recipients
  std::set<ParticipantId> known_peers;    // peers the transport knows
  std::optional<ParticipantId> lease_holder;
  CursorRound cursor;
};

class MainPicturePipeline : public MainPicture {
 public:
  struct Deps {
    media::CaptureFactory& captures;
    EncoderStarter& encoders;
    SessionHost& host;
    SharedDisplays& shared_displays;
    PauseCell& pause;
    PictureStats& stats;
    transport::Sender<transport::DriverInput> out;
    media::Instant session_base;
    // Stops window tracks of a display about to become the main picture; false when a stream
    // still holds it after a bounded wait.
    std::function<bool(DisplayId)> release_display;
    // Told when the capture fails while the picture is wanted (the system's message: it stopped
    // or cannot be opened again) and when it delivers a frame again after that (none).
    std::function<void(const std::optional<std::string>&)> capture_failed;
    // The picture's bytes that wait in the fullest pacer of the connected technicians (none when
    // empty): the next frame waits while they are more than the send budget allows.
    std::function<std::uint64_t()> screen_waiting;
  };
  MainPicturePipeline(Deps deps, media::Instant now);
  ~MainPicturePipeline() override;

  // MainPicture
  bool has_capture() const override { return capture_ != nullptr; }
  void drop_capture() override;
  bool release_display_for_main(DisplayId display) override;
  Result<std::unique_ptr<media::ScreenCapture>, std::string> open_capture(std::optional<DisplayId> display) override;
  void start_capture(std::unique_ptr<media::ScreenCapture> capture, const ParticipantId& switcher,
                     media::Instant now) override;
  void stop_capture() override;
  void retry_capture_at(media::Instant at) override { retry_at_ = at; }

  // Opens the current display (or the default one); on failure retries after 2 s.
  bool open_and_start(media::Instant now);
  // Every round before the picture step: AV1 only when every connected peer negotiated it.
  void choose_codec(bool every_peer_av1);
  // One round while a capture is open.
  void picture_step(const PictureRound& round, media::Instant now);

  void request_key_frame() { key_frame_wanted_ = true; }
  // A participant's display choice; replaces one not yet carried out.
  void select_display(const ParticipantId& participant, DisplayId display) {
    pending_switch_ = PendingSwitch{participant, display};
  }
  void set_main_bitrate(std::uint32_t bitrate, media::Instant now);
  // A descriptor that ends the capture's wait for a new picture when readable (-1: none).
  void set_wake(int fd) { wake_fd_ = fd; }

  // State, for the media loop and tests.
  std::optional<media::Instant> retry_at() const { return retry_at_; }
  const MainDisplays& displays() const { return displays_; }
  std::uint32_t main_bitrate() const { return main_bitrate_; }
  unsigned scale_level() const { return scale_level_; }
  bool has_encoder() const { return encoder_ != nullptr; }
  bool use_av1() const { return use_av1_; }
  bool av1_failed() const { return av1_failed_; }
  bool key_frame_wanted() const { return key_frame_wanted_; }
  media::Duration upgrade_backoff() const { return upgrade_backoff_; }
  const media::FrameWorkGovernor& frame_work() const { return work_; }
  const media::FrameFeeder& feeder() const { return feeder_; }

 private:
  void tell_capture_failed(const std::string& why);
  void tell_capture_works();
  enum class StepEnd { Continue, Skip };
  void reset_capture_state(media::Instant now);
  void encode_round(const PictureRound& round, media::Instant now);
  StepEnd take_frame(media::CapturedFrame frame, media::Instant now);
  void cancel_scale_change();
  void drop_encoder_after_failure();
  void evaluate_scale(media::Instant now);
  // The processor's part: the frame rate's ceiling, and a smaller picture when even the least
  // rate cannot hold a frame's work. True when a scale change was started.
  bool evaluate_frame_work(media::Instant now);
  void scale_down(media::Instant now);
  void start_scale_change(unsigned level);
  void poll_scale_change();
  void key_frames_and_resends(media::Instant now);
  // When the still picture is next sent again (re-send or keep-alive), if it is.
  std::optional<media::Instant> next_resend_at() const;
  // How long a round without pending work waits for the screen.
  media::Duration frame_wait(media::Instant now) const;
  StepEnd feed(media::Instant now);
  void collect_output(const PictureRound& round, media::Instant now);
  void check_display_list(media::Instant now);
  void carry_out_switch(const PictureRound& round, media::Instant now);

  Deps d_;
  media::Instant now_{};  // the instant of the latest call that told it
  MainDisplays displays_;
  std::unique_ptr<media::ScreenCapture> capture_;
  std::unique_ptr<media::VideoEncoder> encoder_;
  std::unique_ptr<media::VideoEncoder> prepared_;
  std::unique_ptr<EncoderBuild> scale_build_;
  media::FrameFeeder feeder_;
  media::SendBudget budget_;
  media::FrameWorkGovernor work_;
  media::Duration stored_capture_work_{};  // of the frame the feeder holds
  CursorMessages cursor_;
  std::optional<media::Instant> retry_at_;
  // The capture failure last told (see Deps::capture_failed); none while it delivers.
  std::optional<std::string> failure_told_;
  std::optional<media::Instant> last_switch_at_;
  struct PendingSwitch {
    ParticipantId participant;
    DisplayId display;
  };
  std::optional<PendingSwitch> pending_switch_;
  std::optional<media::Instant> display_gone_since_;
  media::Instant displays_checked_at_{};
  bool use_av1_ = false, av1_failed_ = false, capture_restarting_ = false;
  bool key_frame_wanted_ = false;
  int wake_fd_ = -1;
  std::optional<media::Instant> last_forced_key_frame_;
  std::uint32_t main_bitrate_ = kInitialMainBitrate;
  media::Instant last_output_{};
  bool last_feed_refused_ = false;
  // Re-sending a still picture.
  std::optional<media::CapturedFrame> last_new_frame_;
  std::uint32_t resends_ = 0;
  std::optional<media::Instant> last_sent_at_;  // the last units that went out
  // Scale bookkeeping.
  unsigned scale_level_ = 0, wanted_level_ = 0;
  bool scale_for_work_ = false;  // the change being built was asked for by the frames' work
  media::Instant window_started_at_{};
  media::Duration busy_{};
  std::optional<media::Instant> busy_since_;
  std::uint32_t frames_in_window_ = 0, bytes_in_window_ = 0;
  std::optional<media::Instant> overload_since_, upgrade_since_, last_upgrade_at_;
  // Since when frames wait for the smaller picture a fall of the link stepped to, rather than go
  // out at the larger size.
  std::optional<media::Instant> held_for_smaller_since_;
  media::Duration upgrade_backoff_;
  std::array<double, 3> left_at_bitrate_{};
  // The delta frames' mean size (bytes) at each size when the picture last stepped down from it.
  std::array<double, 3> left_frame_bytes_{};
  // The recent delta frames' mean size at this picture size (bytes), and how many it holds.
  double delta_frame_bytes_ = 0;
  std::uint32_t delta_frames_ = 0;
  // A fall of the bit rate far below what the picture's frames need: one size down at once.
  void step_down_for_bitrate(std::uint32_t bitrate, media::Instant now);
  // Per-frame timestamps for the latency bench (VQ_FRAME_TRACE); none normally.
  std::unique_ptr<FrameTrace> trace_;
};

}  // namespace vq::engine
