// One display open as a window track: its own thread "vq-window-<id>" captures the display,
// encodes it with its own H.264 encoder at the bitrate share the media loop gives it, and hands
// every encoded frame to the transport for the technicians that watch it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vq-capture/clock.hpp"
#include "vq-capture/screen_capture.hpp"
#include "vq-encode/encoder.hpp"
#include "vq-engine/session_host.hpp"
#include "vq-transport/types.hpp"

namespace vq::engine {

struct PictureStats;

inline constexpr std::uint32_t kWindowMaxFps = 30;
// How long a new stream waits for an earlier stream of its display to end.
inline constexpr std::chrono::milliseconds kPredecessorWait{500};

// Tells whether a stream thread has ended: the thread holds the sending end, and dropping it
// (at the thread's end, or when the thread never started) is the signal.
class StreamDone {
 public:
  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  // True when the thread ended within `limit`.
  bool wait_for(std::chrono::steady_clock::duration limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_; });
  }
  void mark_ended() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool ended_ = false;
};

// The thread's end of a StreamDone; marks it ended when dropped.
class StreamDoneSender {
 public:
  StreamDoneSender() = default;
  explicit StreamDoneSender(std::shared_ptr<StreamDone> done) : done_(std::move(done)) {}
  StreamDoneSender(StreamDoneSender&&) noexcept = default;
  StreamDoneSender& operator=(StreamDoneSender&& other) noexcept {
    if (this != &other) {
      if (done_) done_->mark_ended();
      done_ = std::move(other.done_);
    }
    return *this;
  }
  ~StreamDoneSender() {
    if (done_) done_->mark_ended();
  }

 private:
  std::shared_ptr<StreamDone> done_;
};

struct WindowViewer {
  ParticipantId participant;
  std::uint64_t slot = 0;
  bool operator==(const WindowViewer&) const = default;
};

inline constexpr std::uint8_t kStreamFailedCapture = 0;  // capture failed, or the thread never started
inline constexpr std::uint8_t kStreamNoEncoder = 1;      // no encoder (on the rate-controlled tier) for the size
inline constexpr std::uint8_t kStreamRunning = 2;        // running, or ended on request

// What the media loop and one stream thread share.
class WindowStreamControl {
 public:
  explicit WindowStreamControl(std::uint32_t bitrate) : bitrate(bitrate) {}

  std::vector<WindowViewer> viewers() const {
    std::lock_guard lock(viewers_mutex_);
    return viewers_;
  }
  // Replaces the list; true when it gained an entry it did not have.
  bool set_viewers(std::vector<WindowViewer> list) {
    std::lock_guard lock(viewers_mutex_);
    bool gained = false;
    for (const auto& v : list)
      if (std::find(viewers_.begin(), viewers_.end(), v) == viewers_.end()) gained = true;
    viewers_ = std::move(list);
    return gained;
  }
  std::uint8_t status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
  }
  void set_status(std::uint8_t s) {
    std::lock_guard lock(status_mutex_);
    status_ = s;
  }

  std::atomic<std::uint32_t> bitrate;
  std::atomic<bool> stop{false};
  std::atomic<bool> key_frame_request{true};
  std::atomic<bool> hold{false};

 private:
  mutable std::mutex viewers_mutex_;
  std::vector<WindowViewer> viewers_;
  mutable std::mutex status_mutex_;
  std::uint8_t status_ = kStreamRunning;
};

// Frames per second for a window share: 30 from 1.5 Mbit/s, 10 below 500 kbit/s, else b / 50,000.
std::uint32_t window_frame_rate(std::uint32_t bitrate);

// Makes the encoder of a stream (H.264) for these settings; the real one runs it on its own
// "vq-encoder" thread.
using WindowEncoderMaker = std::function<Result<std::unique_ptr<media::VideoEncoder>, media::EncoderError>(
    media::ScreenCapture& capture, const media::EncoderSettings& settings)>;

// What one stream thread is given when it starts.
struct WindowStreamArgs {
  DisplayId display = 0;
  std::shared_ptr<WindowStreamControl> control;
  StreamDoneSender done;
  std::vector<std::shared_ptr<StreamDone>> predecessors;
  std::shared_ptr<std::atomic<std::uint32_t>> live_streams;
  std::shared_ptr<media::CaptureFactory> captures;
  transport::Sender<transport::DriverInput> out;
  std::shared_ptr<SessionHost> host;
  // The main picture's flags (capturing, no picture) and where sent frames are counted.
  std::shared_ptr<const PictureStats> picture;
  std::shared_ptr<std::atomic<std::uint64_t>> frames_sent;
  WindowEncoderMaker encoders;
  std::shared_ptr<media::Clock> clock;
};

// Body of "vq-window-<id>": returns when the stream ends (stop, capture error, no encoder).
void run_window_stream(WindowStreamArgs args);

// The real encoder maker: the capture's factory on a thread of its own, H.264 always.
WindowEncoderMaker threaded_window_encoders(
    std::function<std::unique_ptr<media::EncoderFactory>(media::ScreenCapture&, const media::EncoderSettings&)> make);

}  // namespace vq::engine
