/*
 * Converts one signalling envelope to bytes and back. Decoding checks the size first, then hands
 * the bytes to the generic decoder and wraps its error in EnvelopeMalformed. Encoding computes the
 * exact length and writes the fields in number order.
 */
#include "vq-proto/envelope_codec.hpp"

namespace velmarquin::signal::v1 {

using ::vq::proto::Reader;
using ::vq::proto::WireType;

::vq::Result<Envelope, EnvelopeDecodeError> decode_envelope(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxEnvelopeBytes) {
    return ::vq::err(EnvelopeDecodeError{EnvelopeTooLarge{bytes.size()}});
  }
  auto decoded = ::vq::proto::decode_message<Envelope>(bytes);
  if (!decoded.ok()) {
    return ::vq::err(EnvelopeDecodeError{EnvelopeMalformed{std::move(decoded).error()}});
  }
  return std::move(decoded).value();
}

::vq::proto::Bytes encode_envelope(const Envelope& envelope) {
  const std::size_t len = envelope_encoded_len(envelope);
  ::vq::proto::Bytes out;
  if (len == 0) return out;
  out.resize(len);
  ::vq::proto::Writer w(out.data());
  // Zero is the default and is left out. Writer checks no bounds, so these writes must add up to
  // len.
  if (envelope.seq != 0) ::vq::proto::write_varint_field(w, 1, envelope.seq);
  if (envelope.reply_to != 0) ::vq::proto::write_varint_field(w, 2, envelope.reply_to);
  encode_payload(envelope.payload, w);
  return out;
}

}  // namespace velmarquin::signal::v1
