// The decoders of what the viewer sends: the first byte picks the decoder.
// Decoding never crashes; what decodes re-encodes to the same message; the
// file-message limits hold for whatever encodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vq-proto/data_channel.hpp"

namespace input = ::velmarquin::input::v1;

template <class M>
static void round_trip(const vq::Result<M, vq::proto::MessageDecodeError>& decoded) {
  if (!decoded.ok()) return;
  const auto bytes = vq::proto::encode_message(decoded.value());
  auto again = vq::proto::decode_message<M>(bytes);
  if (!again.ok() || !(again.value() == decoded.value())) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      round_trip(input::decode_input_event(body));
      break;
    case 1:
      round_trip(input::decode_clipboard_message(body));
      break;
    default: {
      auto decoded = input::decode_file_message(body);
      round_trip(decoded);
      if (decoded.ok()) {
        auto encoded = input::encode_file_message(decoded.value());
        if (encoded.ok() && encoded.value().size() > input::kMaxFileMessageBytes) std::abort();
        if (encoded.ok() != input::validate_file_message(decoded.value()).ok()) std::abort();
      }
      break;
    }
  }
  return 0;
}
