/*
 * Turns an EncoderError into a readable message, using just the fields that belong to its kind.
 */
#include "vq-encode/encoder.hpp"

namespace vq::media {

std::string EncoderError::text() const {
  switch (kind) {
    case Kind::NoEncoder: return "no suitable video encoder";
    case Kind::FrameSizeChanged:
      return "frame size changed to " + std::to_string(width) + "x" + std::to_string(height);
    case Kind::Call: return operation + " failed (" + std::to_string(code) + ")";
    case Kind::FrameTransfer: return "frame transfer: " + transfer.text();
    case Kind::WorkerGone: return "encoder thread gone";
    case Kind::StartTimedOut: return "encoder start timed out";
  }
  // Reached when kind matches no case; having no default lets compilers warn about an unhandled
  // enumerator.
  return "encoder error";
}

}  // namespace vq::media
