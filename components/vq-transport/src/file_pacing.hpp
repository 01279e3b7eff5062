// Pacing of file data on a peer's "files" channel: a token bucket refilled at the file rate, a
// buffered-amount threshold on the channel, and the counted per-peer file queue.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

#include "vq-transport/types.hpp"

namespace vq::transport {

inline constexpr std::uint64_t kFileQueueLimit = 16 * 1024 * 1024;
inline constexpr std::int64_t kBucketSize = 8192;

struct FileItem {
  Bytes bytes;
  bool counted = false;
};

struct FileQueue {
  std::deque<FileItem> items;
  std::uint64_t counted_total = 0;
  // Last refill and credit of the token bucket.
  std::optional<Instant> last_refill;
  std::int64_t tokens = 0;

  // Appends an item; a counted one that would pass 16 MiB of counted bytes is refused.
  bool push(Bytes bytes, bool counted);
  void clear();
};

// The file rate of a link with room: no token bucket, file data goes as fast as the association's
// congestion control takes it, and only the channel threshold bounds what waits in the channel.
inline constexpr std::uint64_t kUnpacedFileRate = std::numeric_limits<std::uint64_t>::max();

// How file data shares the link with the video.
//  - Half: half of what the target leaves beside the video, at least 64 kbit/s, and 64 kbit/s
//    without a target, so that the video and the control messages keep their latency.
//  - Room: unpaced while there is no target or the video uses at most half of it; else what the
//    target leaves beside the video, at least 64 kbit/s. Faster, but it fills a narrow link's
//    queue (see bench/files/latency.mjs); kept only for that comparison.
enum class FileRateRule : std::uint8_t { Half, Room };
// Half, unless VQ_FILE_RATE_RULE=room in a development build (for the benchmark).
FileRateRule file_rate_rule_from_environment();

// File rate in bit/s: 0 during a bandwidth-drop hold or within 1 s of a screen key-frame request;
// otherwise as `rule` says.
std::uint64_t file_rate(bool drop_hold, std::optional<Instant> last_key_frame_request, Instant now,
                        std::optional<std::uint32_t> target, std::uint64_t video_rate,
                        FileRateRule rule = FileRateRule::Half);
// The channel's buffered-amount threshold for a file rate.
std::uint64_t channel_threshold(std::uint64_t rate);

struct PaceResult {
  std::vector<Bytes> to_write;        // in order, one message each
  std::optional<Instant> wake_up;     // when entries remain
};
// One pacing pass over the queue. At kUnpacedFileRate the bucket is left alone and counted items
// go while the channel is below its threshold.
PaceResult pace_files(FileQueue& queue, std::uint64_t rate, std::uint64_t buffered, Instant now);

// The smoothed video send rate of a peer, sampled at most every 250 ms.
struct VideoRateSample {
  std::optional<Instant> start;
  std::uint64_t bytes_at_start = 0;
  std::uint64_t rate = 0;
  void update(std::uint64_t total, Instant now);
};

}  // namespace vq::transport
