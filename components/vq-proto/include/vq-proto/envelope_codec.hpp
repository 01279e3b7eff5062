// The bytes of one signalling WebSocket message and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "vq-proto/velmarquin/signal/v1/envelope.hpp"
#include "vq-proto/wire.hpp"

namespace velmarquin::signal::v1 {

// A received message longer than this is refused before any parsing.
inline constexpr std::size_t kMaxEnvelopeBytes = 65536;

// The received length, always above kMaxEnvelopeBytes.
struct EnvelopeTooLarge {
  std::size_t length = 0;
  bool operator==(const EnvelopeTooLarge&) const = default;
};

struct EnvelopeMalformed {
  ::vq::proto::MessageDecodeError error;
  bool operator==(const EnvelopeMalformed&) const = default;
};

using EnvelopeDecodeError = std::variant<EnvelopeTooLarge, EnvelopeMalformed>;

// Decodes one received message. Pure: the input is only read. A refused
// message yields no partial envelope.
::vq::Result<Envelope, EnvelopeDecodeError> decode_envelope(std::span<const std::uint8_t> bytes);

// Encodes an envelope into a buffer allocated once at its exact size. Never
// fails and imposes no size limit.
::vq::proto::Bytes encode_envelope(const Envelope& envelope);

// Appends the key, length and fields of the one set payload member (nothing
// when none is set) to a buffer that already has room for them.
inline void encode_payload(const Envelope::Payload& payload, ::vq::proto::Writer& w) noexcept {
  write_envelope_payload(payload, w);
}

}  // namespace velmarquin::signal::v1
