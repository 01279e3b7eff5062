/*
 * Decides round by round whether viewers draw the cursor themselves or it stays in the picture,
 * and sends them its shape and position. cursor_step reads the source's cursor, picks the mode and
 * tells the source, then sends the shape and, in local mode with a visible cursor, the position.
 * shape_sent_ holds back repeated shapes, and pacing_ limits how often positions go out. Images
 * are turned into plain RGBA before sending.
 */
#include "vq-engine/cursor_messages.hpp"

#include <algorithm>

#include "vq-proto/data_channel.hpp"

namespace vq::engine {

namespace in = velmarquin::input::v1;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kPositionInterval{16};
constexpr milliseconds kSettleAfter{150};

// Reads one mask bit; none when it lies beyond the data.
std::optional<bool> mask_bit(const media::CursorImage& image, std::size_t row, std::uint32_t x) {
  // The leftmost pixel is the highest bit: x = 10 lies in byte 1 of its row and is shifted down by
  // 5.
  std::size_t index = row * image.pitch + x / 8;
  // The pitch test keeps a large x from reading into the next row, which the size test alone would
  // let through.
  if (x / 8 >= image.pitch || index >= image.pixels.size()) return std::nullopt;
  return ((image.pixels[index] >> (7 - x % 8)) & 1u) != 0;
}

}  // namespace

// The hot spot must lie inside the image, so an image 32 wide allows hot_x from 0 to 31. A null
// image fails first, before its fields are read.
bool usable_local_shape(const media::CursorImage* image) {
  return image && image->width >= 1 && image->width <= kMaxLocalCursorSide && image->height >= 1 &&
         image->height <= kMaxLocalCursorSide && image->hot_x < image->width && image->hot_y < image->height;
}

// Works in two passes: the first converts pixels and marks those that invert the screen, the
// second paints the marked ones. The outline needs the marks of all neighbours, including those
// further right and below.
std::vector<std::uint8_t> cursor_rgba(const media::CursorImage& image) {
  const std::size_t w = image.width, h = image.height;
  std::vector<std::uint8_t> rgba(w * h * 4, 0);
  std::vector<bool> marked(w * h, false);
  auto set = [&](std::size_t x, std::size_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    std::uint8_t* p = &rgba[(y * w + x) * 4];
    p[0] = r, p[1] = g, p[2] = b, p[3] = a;
  };
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      if (image.kind == media::ShapeKind::Monochrome) {
        auto a = mask_bit(image, y, static_cast<std::uint32_t>(x));
        // The two masks are stacked in one image, so with h = 32 the pixel in row 5 takes its
        // second bit from row 37.
        auto b = mask_bit(image, h + y, static_cast<std::uint32_t>(x));
        if (!a || !b) continue;  // outside the masks: transparent
        // A first bit of 0 gives opaque black or white, chosen by the second bit. Bits 1 and 0
        // stay transparent, and 1 and 1 mean invert.
        if (!*a) {
          std::uint8_t v = *b ? 255 : 0;
          set(x, y, v, v, v, 255);
        } else if (*b) {
          marked[y * w + x] = true;
        }
        continue;
      }
      // Colour rows: blue, green, red, alpha (or mask) per pixel; pixels beyond the data stay
      // transparent.
      if (x * 4 + 4 > image.pitch) continue;
      std::size_t at = y * image.pitch + x * 4;
      if (at + 4 > image.pixels.size()) continue;
      const std::uint8_t* s = &image.pixels[at];
      // Color keeps the fourth byte as alpha. Otherwise that byte is a mask: 0 makes the pixel
      // opaque, non-zero with some colour marks it as inverting, and non-zero with black leaves it
      // transparent.
      if (image.kind == media::ShapeKind::Color) {
        set(x, y, s[2], s[1], s[0], s[3]);
      } else if (s[3] == 0) {
        set(x, y, s[2], s[1], s[0], 255);
      } else if (s[0] != 0 || s[1] != 0 || s[2] != 0) {
        marked[y * w + x] = true;
      }
    }
  }
  // Screen-inverting pixels cannot be shown as such: black, with a white outline where the
  // neighbour is clear.
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      if (!marked[y * w + x]) continue;
      set(x, y, 0, 0, 0, 255);
      auto outline = [&](std::size_t nx, std::size_t ny) {
        // A marked neighbour not painted yet still reads as clear, so it is recognised by its mark
        // and not by its colour.
        if (marked[ny * w + nx]) return;
        const std::uint8_t* p = &rgba[(ny * w + nx) * 4];
        if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0) set(nx, ny, 255, 255, 255, 255);
      };
      if (x > 0) outline(x - 1, y);
      if (x + 1 < w) outline(x + 1, y);
      if (y > 0) outline(x, y - 1);
      if (y + 1 < h) outline(x, y + 1);
    }
  }
  return rgba;
}

bool CursorMessages::cursor_step(media::FrameSource& source, const CursorRound& round, media::Instant now,
                                 const transport::Sender<transport::DriverInput>& out) {
  media::CursorState cursor = source.cursor_state();
  // One recipient without local drawing, or a single recorder, puts the cursor back into the
  // picture for everyone. The test for no recipients is needed because all_of is true for an empty
  // list.
  bool local = !round.recipients.empty() && round.recorders.empty() &&
               std::all_of(round.recipients.begin(), round.recipients.end(),
                           [&](const ParticipantId& p) { return round.local_cursor.count(p) != 0; }) &&
               usable_local_shape(cursor.shape.get());
  source.set_local_cursor(local);
  send_shape(cursor, local, out);
  if (local && cursor.visible && cursor.shape && !round.no_picture) {
    send_position(source, cursor, now, out);
  } else {
    // Clearing the pacing empties sent_at, so the first position after the cursor comes back goes
    // out at once.
    pacing_ = Pacing{};
  }
  return local;
}

void CursorMessages::send_shape(const media::CursorState& cursor, bool local,
                                const transport::Sender<transport::DriverInput>& out) {
  // Local mode already implies a usable shape, so the shape pointer can be followed below without
  // another null check.
  bool with_image = local && cursor.visible;
  // The cursor's serial counts only when an image is sent. A shape that changes while the cursor
  // is hidden or in the picture therefore causes no message.
  ShapeSent now_shape{!local, local && !cursor.visible, with_image ? cursor.serial : 0};
  if (shape_sent_ == now_shape) return;
  shape_sent_ = now_shape;
  ++shape_messages_;
  in::CursorShape shape;
  shape.in_picture = now_shape.in_picture;
  shape.hidden = now_shape.hidden;
  // This numbers the messages and is not the cursor's own serial, so it also rises when the cursor
  // is merely hidden.
  shape.serial = shape_messages_;
  if (with_image) {
    const media::CursorImage& image = *cursor.shape;
    shape.width = image.width;
    shape.height = image.height;
    shape.hot_x = image.hot_x;
    shape.hot_y = image.hot_y;
    shape.rgba = cursor_rgba(image);
  }
  out.send(transport::TransportCommand{transport::command::BroadcastCursor{in::encode_cursor_shape(shape)}});
}

void CursorMessages::send_position(media::FrameSource& source, const media::CursorState& cursor,
                                   media::Instant now, const transport::Sender<transport::DriverInput>& out) {
  auto [full_w, full_h] = source.scaled_size(1, 1);
  auto normalize = [](std::int32_t v, std::uint32_t size) -> std::uint32_t {
    // Maps 0 to size - 1 onto 0 to 65535: at size 1920, v = 960 gives 960 * 65535 / 1919 = 32784.
    // Sizes below 3 divide by 1, so an empty picture cannot divide by zero, and positions outside
    // are clamped to the edge.
    std::int64_t d = size < 3 ? 1 : static_cast<std::int64_t>(size) - 1;
    std::int64_t c = std::clamp<std::int64_t>(v, 0, d);
    return static_cast<std::uint32_t>(c * 65535 / d);
  };
  Position pos{normalize(cursor.x, full_w), normalize(cursor.y, full_h)};
  Pacing& p = pacing_;
  // Each move restarts the settling time and allows one more closing message.
  if (p.seen != pos) {
    p.seen = pos;
    p.changed = now;
    p.settled = false;
  }
  auto since = [&](const std::optional<media::Instant>& t) { return media::elapsed(*t, now); };
  bool send = false;
  if (!p.sent_at) {
    send = true;
    if (p.changed && since(p.changed) >= kSettleAfter) p.settled = true;
  } else if (p.last_sent == pos) {
    // A cursor at rest has its position sent once more after 150 ms. Then settled stops further
    // repeats until it moves.
    if (!p.settled && p.changed && since(p.changed) >= kSettleAfter) {
      send = true;
      p.settled = true;
    }
  } else if (p.settled || !p.changed) {
    send = since(p.sent_at) >= kPositionInterval;
  } else if (since(p.sent_at) >= kPositionInterval) {
    // With moves at 0, 5, 10 and 17 ms, positions go out at 0 and 17; those between are replaced
    // by the newest one.
    send = true;
    if (since(p.changed) >= kSettleAfter) p.settled = true;
  } else if (since(p.changed) >= kSettleAfter) {
    send = true;
    p.settled = true;
  }
  if (!send) return;
  // Updated only on a send, so a position held back still differs from last_sent in the next round
  // and goes out when its time comes.
  p.last_sent = pos;
  p.sent_at = now;
  out.send(transport::TransportCommand{
      transport::command::BroadcastPointer{in::encode_cursor_at(in::CursorAt{pos.first, pos.second})}});
}

}  // namespace vq::engine
