/*
 * Decides how much queued file data may enter a peer's channel at a given moment, so that video
 * keeps its share of the link. The measured video rate and the target give a file rate, and a
 * pacing pass turns that rate and the channel's buffered amount into messages to write and a time
 * to come back. Credit and refill time live in the queue between passes. Time is always passed in,
 * never read here.
 */
#include "file_pacing.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace vq::transport {
namespace {
std::int64_t micros(Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }
}  // namespace

// Uncounted items are accepted even when the queue is full. A refusal changes nothing in the
// queue, and reaching the limit exactly is still allowed.
bool FileQueue::push(Bytes bytes, bool counted) {
  if (counted) {
    if (counted_total + bytes.size() > kFileQueueLimit) return false;
    counted_total += bytes.size();
  }
  items.push_back({std::move(bytes), counted});
  return true;
}

// The bucket's credit or debt survives a clear.
void FileQueue::clear() {
  items.clear();
  counted_total = 0;
}

FileRateRule file_rate_rule_from_environment() {
#if VQ_TRANSPORT_DEVELOPMENT
  const char* value = std::getenv("VQ_FILE_RATE_RULE");
  return value && std::string_view(value) == "room" ? FileRateRule::Room : FileRateRule::Half;
#else
  return FileRateRule::Half;
#endif
}

std::uint64_t file_rate(bool drop_hold, std::optional<Instant> last_key_frame_request, Instant now,
                        std::optional<std::uint32_t> target, std::uint64_t video_rate, FileRateRule rule) {
  constexpr std::uint64_t kLeast = 64'000;
  if (drop_hold) return 0;
  if (last_key_frame_request && now - *last_key_frame_request < std::chrono::seconds(1)) return 0;
  if (rule == FileRateRule::Room && (!target || video_rate <= *target / 2)) return kUnpacedFileRate;
  if (!target) return kLeast;
  // With a target of 2,000,000 and video at 1,500,000, Half gives 250,000 and Room 500,000. Video
  // above the target leaves 0, raised to the 64,000 minimum.
  std::uint64_t spare = *target > video_rate ? *target - video_rate : 0;
  return std::max<std::uint64_t>(rule == FileRateRule::Half ? spare / 2 : spare, kLeast);
}

// A rate in bit/s divided by 32 is a quarter second of data in bytes: 2,000,000 gives 62,500.
std::uint64_t channel_threshold(std::uint64_t rate) { return std::clamp<std::uint64_t>(rate / 32, 16'384, 262'144); }

PaceResult pace_files(FileQueue& q, std::uint64_t rate, std::uint64_t buffered, Instant now) {
  PaceResult out;
  const bool unpaced = rate == kUnpacedFileRate;
  if (unpaced) {
    // The bucket starts afresh once the rate is paced again.
    q.last_refill.reset();
  } else if (!q.last_refill) {
    q.tokens = kBucketSize;
    q.last_refill = now;
  } else {
    auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(micros(now - *q.last_refill), 0));
    // Less than one byte has been earned, so last_refill stays and the time adds up; at 64,000
    // bit/s a byte takes 125 us. Rate 0 is not tiny: it adds nothing but moves last_refill, so a
    // pause earns no credit.
    bool tiny = rate != 0 && (rate != 0 && us < 8'000'000 / rate + (8'000'000 % rate ? 1 : 0));
    // tiny: us * rate < 8,000,000, tested without overflow
    if (!tiny) {
      std::uint64_t add = (us != 0 && rate > std::numeric_limits<std::uint64_t>::max() / us)
                              ? std::numeric_limits<std::uint64_t>::max() / 8'000'000
                              : us * rate / 8'000'000;
      std::int64_t add_i = static_cast<std::int64_t>(std::min<std::uint64_t>(add, kBucketSize * 2));
      q.tokens = std::min<std::int64_t>(q.tokens + add_i, kBucketSize);
      q.last_refill = now;
    }
  }
  std::uint64_t threshold = channel_threshold(rate);
  while (!q.items.empty()) {
    auto& head = q.items.front();
    // Uncounted items ignore rate and threshold, but keep their place behind a blocked counted
    // one.
    if (!head.counted) {
      out.to_write.push_back(std::move(head.bytes));
      q.items.pop_front();
      continue;
    }
    if (rate == 0 || buffered >= threshold || (!unpaced && q.tokens <= 0)) break;
    // Any positive credit lets a whole message go, and the bucket may go into debt: 100 tokens
    // less 16,384 bytes leaves -16,284, which refills must repay first.
    if (!unpaced) q.tokens -= static_cast<std::int64_t>(head.bytes.size());
    q.counted_total -= std::min<std::uint64_t>(q.counted_total, head.bytes.size());
    buffered += head.bytes.size();
    out.to_write.push_back(std::move(head.bytes));
    q.items.pop_front();
  }
  if (!q.items.empty()) {
    if (!q.items.front().counted) {
      out.wake_up = now;
    } else if (rate != 0 && !unpaced && q.tokens <= 0) {
      // Time until credit is back at 1: with -999 tokens at 64,000 bit/s, 1000 bytes take 125 ms.
      std::uint64_t need = static_cast<std::uint64_t>(1 - q.tokens);
      std::uint64_t us = need * 8'000'000 / rate;
      out.wake_up = now + std::chrono::microseconds(std::max<std::uint64_t>(us, 1000));
    } else {
      // When paused or held by the channel threshold, no end can be computed, so it looks again
      // shortly.
      out.wake_up = now + std::chrono::milliseconds(20);
    }
  }
  return out;
}

void VideoRateSample::update(std::uint64_t total, Instant now) {
  if (!start) {
    start = now;
    bytes_at_start = total;
    return;
  }
  if (now - *start < std::chrono::milliseconds(250)) return;
  auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(micros(now - *start), 1));
  std::uint64_t delta = total > bytes_at_start ? total - bytes_at_start : 0;
  std::uint64_t r = (delta > std::numeric_limits<std::uint64_t>::max() / 8'000'000)
                        ? std::numeric_limits<std::uint64_t>::max() / us
                        : delta * 8'000'000 / us;
  // Averages old and new without overflowing the sum; the remainders restore the lost half, as in
  // 3 and 5: 1 + 2 + 1 = 4.
  rate = rate / 2 + r / 2 + ((rate % 2 + r % 2) / 2);
  start = now;
  bytes_at_start = total;
}

}  // namespace vq::transport
