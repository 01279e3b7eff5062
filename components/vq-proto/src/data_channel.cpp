/*
 * Turns the messages of the peer channels into bytes and back through the generic codec in
 * wire.hpp. File messages take a stricter way out: encode_file_message has validate_file_message
 * check the content, then encodes, then measures the result. The other encoders go straight to
 * encode_message and report no errors. The decoders check only the wire form, so the limits on a
 * received file message need a separate call to validate_file_message.
 */
#include "vq-proto/data_channel.hpp"

namespace velmarquin::input::v1 {

::vq::Result<void, InvalidMessage> validate_file_message(const FileMessage& message) {
  switch (message.message_case()) {
    case FileMessage::MessageCase::not_set:
      return ::vq::err(InvalidMessage{"empty"});
    case FileMessage::MessageCase::chunk:
      if (message.chunk()->data.size() > kMaxFileChunkData)
        return ::vq::err(InvalidMessage{"chunk too large"});
      break;
    case FileMessage::MessageCase::end:
      // The digest travels as 32 raw bytes; 64 hexadecimal characters would be refused.
      if (message.end()->sha256.size() != 32) return ::vq::err(InvalidMessage{"hash"});
      break;
    case FileMessage::MessageCase::offer: {
      const FileOffer& offer = *message.offer();
      if (offer.name.empty()) return ::vq::err(InvalidMessage{"empty name"});
      // Counts bytes, not characters: 128 two-byte letters make 256 bytes and are refused.
      if (offer.name.size() > kMaxFileNameBytes) return ::vq::err(InvalidMessage{"name too long"});
      if (offer.size > kMaxFileSize) return ::vq::err(InvalidMessage{"file too large"});
      break;
    }
    // The remaining choices have no limit of their own here.
    default:
      break;
  }
  return {};
}

::vq::Result<::vq::proto::Bytes, FileMessageError> encode_file_message(const FileMessage& message) {
  if (auto valid = validate_file_message(message); !valid.ok()) {
    return ::vq::err(FileMessageError{valid.error()});
  }
  ::vq::proto::Bytes out = ::vq::proto::encode_message(message);
  // Validation looks at single fields, and not at those of every choice, so the whole encoding is
  // measured too.
  if (out.size() > kMaxFileMessageBytes) {
    return ::vq::err(FileMessageError{MessageTooLarge{out.size()}});
  }
  return out;
}

::vq::proto::Bytes encode_control_event(const ControlEvent& event) {
  return ::vq::proto::encode_message(event);
}

::vq::proto::Bytes encode_cursor_shape(const CursorShape& shape) {
  return ::vq::proto::encode_message(shape);
}

::vq::proto::Bytes encode_cursor_at(const CursorAt& at) {
  return ::vq::proto::encode_message(at);
}

::vq::proto::Bytes encode_display_preview(const DisplayPreview& preview) {
  return ::vq::proto::encode_message(preview);
}

::vq::proto::Bytes encode_clipboard_message(const ClipboardMessage& message) {
  return ::vq::proto::encode_message(message);
}

::vq::Result<InputEvent, ::vq::proto::MessageDecodeError> decode_input_event(
    std::span<const std::uint8_t> bytes) {
  return ::vq::proto::decode_message<InputEvent>(bytes);
}

::vq::Result<ClipboardMessage, ::vq::proto::MessageDecodeError> decode_clipboard_message(
    std::span<const std::uint8_t> bytes) {
  return ::vq::proto::decode_message<ClipboardMessage>(bytes);
}

::vq::Result<FileMessage, ::vq::proto::MessageDecodeError> decode_file_message(
    std::span<const std::uint8_t> bytes) {
  return ::vq::proto::decode_message<FileMessage>(bytes);
}

}  // namespace velmarquin::input::v1
