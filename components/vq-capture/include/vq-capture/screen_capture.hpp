// Opening a display for capture.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vq-capture/capture_error.hpp"
#include "vq-capture/display.hpp"
#include "vq-capture/frame_source.hpp"
#include "vq-core/result.hpp"

namespace vq::media {

// An open capture of one display; it keeps the computer from sleeping while it lives.
class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  virtual FrameSource& frame_source() = 0;
  // The displays now attached; empty when they cannot be read.
  virtual std::vector<DisplayInfo> list_displays() = 0;
  virtual std::optional<uint32_t> captured_display_id() const = 0;
  // Whether sessions may switch to AV1 (they stay on H.264).
  virtual bool av1_supported() const = 0;
  virtual void set_av1(uint8_t av1) = 0;
  // 1 selects AV1 for encoder factories made afterwards.
  virtual uint8_t av1() const = 0;
};

class CaptureFactory {
 public:
  virtual ~CaptureFactory() = default;
  // The display with this id, or the primary one; the error as text.
  virtual Result<std::unique_ptr<ScreenCapture>, std::string> open_screen_capture(
      std::optional<uint32_t> display_id) = 0;
};

}  // namespace vq::media
