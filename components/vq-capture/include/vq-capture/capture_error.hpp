// Errors of display listing, capture and frame composition.
#pragma once

#include <cstdint>
#include <string>

namespace vq::media {

struct CaptureError {
  enum class Kind : uint8_t { Call, NoDisplay };
  Kind kind = Kind::Call;
  std::string call;   // the failed call or step (Kind::Call)
  uint32_t code = 0;  // its status code, 0 when the call succeeded but gave nothing usable

  static CaptureError failed(std::string call_name, uint32_t status = 0) {
    return CaptureError{Kind::Call, std::move(call_name), status};
  }
  static CaptureError no_display() { return CaptureError{Kind::NoDisplay, {}, 0}; }

  // "<call> failed (0x0000000b)" or "no display attached".
  std::string text() const;
  bool operator==(const CaptureError&) const = default;
};

}  // namespace vq::media
