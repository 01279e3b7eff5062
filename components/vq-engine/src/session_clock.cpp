#include "vq-engine/session_clock.hpp"

#include <limits>

namespace vq::engine {

std::uint64_t session_millis(media::Instant start, media::Instant now) {
  if (now <= start) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  auto ms = static_cast<std::uint64_t>(ns) / 1'000'000u;
  return ms;  // a steady clock's range stays far below the u64 limit in milliseconds
}

SessionClock::SessionClock(std::shared_ptr<media::Clock> clock)
    : clock_(clock ? std::move(clock) : media::system_clock()), start_(clock_->now()) {}

std::uint64_t SessionClock::now_ms() const { return session_millis(start_, clock_->now()); }

}  // namespace vq::engine
