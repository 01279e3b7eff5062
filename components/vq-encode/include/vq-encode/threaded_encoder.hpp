// Runs a video encoder on a thread of its own ("vq-encoder"); its operations become requests
// to that thread, each answered before the next is sent.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "vq-encode/encoder.hpp"

namespace vq::media {

namespace detail {
struct EncoderLink;
}

// An encoder thread that is still building (or has built) its encoder.
class PendingEncoder {
 public:
  PendingEncoder(PendingEncoder&&) noexcept;
  PendingEncoder& operator=(PendingEncoder&&) noexcept;
  // Dropping it lets the thread finish building, drop its encoder and end on its own.
  ~PendingEncoder();

  // True once the thread has reported (a built encoder or its error); never blocks.
  bool ready() const;

 private:
  friend PendingEncoder spawn_encoder_thread(std::unique_ptr<EncoderFactory>);
  friend Result<std::unique_ptr<VideoEncoder>, EncoderError> wait_encoder_ready(PendingEncoder,
                                                                               Duration, Duration);
  PendingEncoder() = default;
  std::shared_ptr<detail::EncoderLink> link_;
  std::thread thread_;
};

// Starts "vq-encoder", which calls the factory on its own thread.
PendingEncoder spawn_encoder_thread(std::unique_ptr<EncoderFactory> factory);

// The encoder once the thread has built it, or the error it reported; WorkerGone when the
// thread ended without reporting; StartTimedOut when nothing came within `limit` (the thread
// is then left to end by itself, so that a hung start cannot hold up the caller).
// Each later operation waits at most `reply_limit` for the thread's answer: an encoder that hangs
// gives the caller an error (the "answer" call failed) instead of holding it up, and from then on
// every operation fails at once; the hung thread is left to end by itself.
inline constexpr Duration kEncoderStartLimit = std::chrono::seconds(5);
inline constexpr Duration kEncoderReplyLimit = std::chrono::seconds(5);
Result<std::unique_ptr<VideoEncoder>, EncoderError> wait_encoder_ready(
    PendingEncoder pending, Duration limit = kEncoderStartLimit, Duration reply_limit = kEncoderReplyLimit);

}  // namespace vq::media
