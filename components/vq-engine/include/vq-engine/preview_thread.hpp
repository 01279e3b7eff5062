// Display previews: the thread "vq-previews" sends every technician that asked small JPEG
// pictures of the displays other than the one the main picture shows, one display per turn,
// within about a tenth of the link's target bitrate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vq-capture/clock.hpp"
#include "vq-capture/display.hpp"
#include "vq-capture/thumbnail.hpp"
#include "vq-engine/session_host.hpp"
#include "vq-transport/types.hpp"

namespace vq::engine {

inline constexpr std::uint32_t kPreviewMaxSide = 320;
inline constexpr std::uint32_t kPreviewMinBitrate = 300'000;
inline constexpr std::size_t kPreviewMaxBytes = 24'576;
inline constexpr std::size_t kPreviewMaxDisplays = 4;
inline constexpr std::chrono::milliseconds kPreviewPass{50};

// Sends an encoded DisplayPreview on each recipient's "previews" channel.
class PreviewSink {
 public:
  virtual ~PreviewSink() = default;
  virtual void send_preview(const std::vector<ParticipantId>& recipients, transport::Bytes bytes) = 0;
};
std::unique_ptr<PreviewSink> transport_preview_sink(transport::Sender<transport::DriverInput> out);

// The JPEG of a thumbnail (baseline, 4:2:0) at a quality; none when encoding fails.
std::optional<std::vector<std::uint8_t>> encode_preview_jpeg(const media::Thumbnail& picture, int quality);

// max(bytes x 8 / (bitrate / 10) s, 1 s / n), in microseconds, saturating.
media::Duration pacing_wait(std::uint64_t bytes, std::uint32_t bitrate, std::size_t n);
// min(bitrate / 8 x 100 / 1000, 24,576) bytes.
std::size_t preview_budget(std::uint32_t bitrate);
// FNV-1a, 64 bits.
std::uint64_t fnv1a64(const std::vector<std::uint8_t>& bytes);

// What the previews read of the session, each taken fresh at every use.
struct PreviewInputs {
  // The participants that asked for previews.
  std::function<std::set<ParticipantId>()> wanted;
  // The display table and the main picture's display.
  std::function<std::pair<std::vector<media::DisplayInfo>, std::optional<DisplayId>>()> displays;
  std::function<std::uint32_t()> target_bitrate;
  // The main picture captures and shows something.
  std::function<bool()> picture_live;
  std::atomic<std::uint64_t>* sent = nullptr;
};

// One pass after another on the caller's clock; the thread body sleeps 50 ms before each.
class Previews {
 public:
  Previews(SessionHost& host, PreviewSink& sink, PreviewInputs inputs, media::ThumbnailSourceFactory* thumbnails);
  ~Previews();
  void pass(media::Instant now);
  // The thread's end: previews are reported as stopped.
  void finish();

  std::vector<ParticipantId> preview_recipients();
  bool running() const { return running_; }
  std::optional<media::Instant> next_due() const { return next_due_; }
  std::optional<DisplayId> last_display() const { return last_display_; }
  std::size_t cached() const { return cache_.size(); }

 private:
  struct Cached {
    transport::Bytes message;
    media::Instant sent_at{};
    std::uint64_t hash = 0;
    bool resend = false;
  };
  SessionHost& host_;
  PreviewSink& sink_;
  PreviewInputs in_;
  media::ThumbnailSourceFactory* factory_;
  std::unique_ptr<media::ThumbnailSource> source_;
  bool source_tried_ = false;
  bool running_ = false;
  std::optional<media::Instant> last_active_;
  std::optional<media::Instant> next_due_;
  std::optional<DisplayId> last_display_;
  std::map<DisplayId, Cached> cache_;
  std::vector<ParticipantId> previous_recipients_;
  std::map<ParticipantId, media::Instant> started_reports_;
};

// Body of "vq-previews": passes until `stop` is set.
void run_previews(Previews& previews, media::Clock& clock, const std::atomic<bool>& stop);

struct EngineShared;

// "vq-previews" beside the media loop, over the session's shared record; no thread without
// thumbnails. Stopped (and joined) by stop() or when it goes.
class PreviewThread {
 public:
  PreviewThread(std::shared_ptr<media::ThumbnailSourceFactory> thumbnails, std::shared_ptr<SessionHost> host,
                transport::Sender<transport::DriverInput> out, std::shared_ptr<EngineShared> shared,
                std::shared_ptr<media::Clock> clock);
  ~PreviewThread() { stop(); }
  PreviewThread(const PreviewThread&) = delete;
  PreviewThread& operator=(const PreviewThread&) = delete;
  void stop();

 private:
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

}  // namespace vq::engine
