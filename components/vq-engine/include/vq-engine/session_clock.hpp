// The host's session clock: whole milliseconds since the host object was built. Grant expiry
// times are kept on this clock.
#pragma once

#include <cstdint>
#include <memory>

#include "vq-capture/clock.hpp"

namespace vq::engine {

// Milliseconds from `start` to `now`, saturating; a clock that ran backwards gives 0.
std::uint64_t session_millis(media::Instant start, media::Instant now);

class SessionClock {
 public:
  explicit SessionClock(std::shared_ptr<media::Clock> clock);
  std::uint64_t now_ms() const;
  media::Clock& clock() const { return *clock_; }

 private:
  std::shared_ptr<media::Clock> clock_;
  media::Instant start_;
};

}  // namespace vq::engine
