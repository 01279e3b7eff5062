// Any bytes: decoding a helper-pipe message never crashes, and what decodes re-encodes to
// bytes that decode to the same message, in both directions of the pipe.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vq-proto/velmarquin/agent/v1/agent.hpp"
#include "vq-proto/wire.hpp"

namespace {

template <typename M>
void round_trip(const std::uint8_t* data, std::size_t size) {
  auto decoded = ::vq::proto::decode_message<M>({data, size});
  if (!decoded.ok()) return;
  const auto bytes = ::vq::proto::encode_message(decoded.value());
  auto again = ::vq::proto::decode_message<M>(bytes);
  if (!again.ok() || !(again.value() == decoded.value())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  round_trip<::velmarquin::agent::v1::ToHelper>(data, size);
  round_trip<::velmarquin::agent::v1::FromHelper>(data, size);
  return 0;
}
