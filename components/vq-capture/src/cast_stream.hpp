// A display's screen cast as its grabber reads it: the stream of pictures a compositor records
// for one monitor, and the session that names its node and connects to it. The PipeWire stream
// of Mutter's screen cast is one; tests drive the grabber with streams of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vq-capture/capture_error.hpp"
#include "vq-capture/clock.hpp"
#include "vq-capture/cursor.hpp"
#include "vq-capture/display.hpp"
#include "vq-capture/screen_grabber.hpp"
#include "vq-core/result.hpp"

namespace vq::media {

struct StreamPointer {
  bool visible = false;
  int32_t x = 0;  // the hot spot, in the stream's pixels
  int32_t y = 0;
  CursorImageRef shape;  // the last shape sent; its hot spot is in it
};

struct StreamTaken {
  bool picture = false;  // `into` holds a newer picture
  // With picture: the rectangles that changed since the picture taken before; none: all.
  std::optional<std::vector<PixelRect>> changed;
  bool pointer_changed = false;
};

class CastStream {
 public:
  virtual ~CastStream() = default;
  // Readable while something new waits to be taken (-1: none to wait on).
  virtual int fd() const = 0;
  // The size of the pictures now.
  virtual std::pair<uint32_t, uint32_t> size() const = 0;
  // False once the stream ended or failed.
  virtual bool running() const = 0;
  // Moves the newest picture (tight BGRx rows) into `into`, when there is one, and the pointer.
  virtual StreamTaken take(std::vector<uint8_t>& into, StreamPointer& pointer) = 0;
  // Since when the compositor owes a picture (see OwedPicture); none: it owes none.
  virtual std::optional<Instant> picture_owed_since() const = 0;
};

// The screen-cast session as the grabber of one display sees it.
class CastLink {
 public:
  struct Node {
    uint32_t node_id = 0;
    DisplayInfo display;
  };
  virtual ~CastLink() = default;
  // False once the compositor ended the session: no stream of it comes back.
  virtual bool alive() = 0;
  // The display's stream; none while the session has none for it.
  virtual std::optional<Node> node() = 0;
  // Connects to the node and waits at most `wait` for its first picture.
  virtual Result<std::unique_ptr<CastStream>, CaptureError> connect(uint32_t node_id, Duration wait) = 0;
};

// How often the grabbers of this process connected to a stream again because it owed a picture
// (see OwedPicture) or stopped, since the start.
uint64_t cast_stream_recoveries();

// A back end over one display's screen cast. A stream that owes a picture for a second is
// connected again (a new connection gets a fresh picture); one line per recovery goes to `log`.
// When no connection gives a picture for several seconds, start() says so as an error.
std::unique_ptr<ScreenGrabber> cast_grabber(std::unique_ptr<CastLink> link, std::shared_ptr<Clock> clock,
                                            std::function<void(const std::string&)> log);

}  // namespace vq::media
