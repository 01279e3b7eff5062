/*
 * Encodes messages for the writer; one above os::kMaxFrameBytes is dropped, and the caller is not
 * told.
 */
#include "vq-helper/helper_pipe.hpp"

#include "vq-proto/wire.hpp"

namespace vq::helper {

void HelperPipe::write(const FromHelper& message) {
  if (::vq::proto::MessageTraits<FromHelper>::encoded_len(message) > os::kMaxFrameBytes) return;
  (void)writer_.send(::vq::proto::encode_message(message));
}

}  // namespace vq::helper
