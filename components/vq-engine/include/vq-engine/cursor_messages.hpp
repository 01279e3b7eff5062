// The shared computer's mouse cursor as the technicians see it: drawn into the picture, or left
// out and drawn by every viewer from two small messages, the cursor's shape (channel "cursor")
// and its position (channel "pointer"). Runs on the media thread once per picture round.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "vq-capture/clock.hpp"
#include "vq-capture/cursor.hpp"
#include "vq-capture/frame_source.hpp"
#include "vq-engine/session_host.hpp"
#include "vq-transport/types.hpp"

namespace vq::engine {

// Largest cursor the viewers draw themselves, in pixels each way.
inline constexpr std::uint32_t kMaxLocalCursorSide = 96;

// What one round knows about the session.
struct CursorRound {
  std::vector<ParticipantId> recipients;    // frame recipients
  std::set<ParticipantId> local_cursor;     // viewers that draw the cursor themselves
  std::vector<ParticipantId> recorders;     // who records now
  bool no_picture = false;                  // the main picture is paused
};

// The cursor image as rows of red, green, blue, alpha, top to bottom.
std::vector<std::uint8_t> cursor_rgba(const media::CursorImage& image);

// Whether a shape can be drawn by the viewers.
bool usable_local_shape(const media::CursorImage* image);

class CursorMessages {
 public:
  // After every capture (re)start the next round sends a shape again.
  void reset_shape() { shape_sent_.reset(); }
  // Decides the cursor mode, tells the frame source and sends what changed (shape first).
  // Returns whether the viewers draw the cursor.
  bool cursor_step(media::FrameSource& source, const CursorRound& round, media::Instant now,
                   const transport::Sender<transport::DriverInput>& out);
  std::uint32_t shape_messages() const { return shape_messages_; }
  // No position is followed, or the last one seen was sent and has settled: no round is needed
  // for the position until the pointer moves again.
  bool position_at_rest() const {
    return !pacing_.seen || (pacing_.settled && pacing_.last_sent == pacing_.seen);
  }

 private:
  struct ShapeSent {
    bool in_picture = false;
    bool hidden = false;
    std::uint32_t serial = 0;
    bool operator==(const ShapeSent&) const = default;
  };
  using Position = std::pair<std::uint32_t, std::uint32_t>;
  struct Pacing {
    std::optional<Position> seen;
    std::optional<media::Instant> changed;
    bool settled = false;
    std::optional<Position> last_sent;
    std::optional<media::Instant> sent_at;
  };

  void send_shape(const media::CursorState& cursor, bool local,
                  const transport::Sender<transport::DriverInput>& out);
  void send_position(media::FrameSource& source, const media::CursorState& cursor, media::Instant now,
                     const transport::Sender<transport::DriverInput>& out);

  std::optional<ShapeSent> shape_sent_;
  std::uint32_t shape_messages_ = 0;
  Pacing pacing_;
};

}  // namespace vq::engine
