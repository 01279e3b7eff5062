// Any bytes: decoding never crashes, and what decodes re-encodes to bytes that
// decode to the same envelope.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vq-proto/envelope_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sig = ::velmarquin::signal::v1;
  auto decoded = sig::decode_envelope({data, size});
  if (!decoded.ok()) return 0;
  const auto bytes = sig::encode_envelope(decoded.value());
  auto again = sig::decode_envelope(bytes);
  if (!again.ok() || !(again.value() == decoded.value())) std::abort();
  return 0;
}
