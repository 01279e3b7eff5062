// Messages of the peer data channels: one encoded message per channel message,
// with no framing of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "vq-proto/velmarquin/input/v1/input.hpp"
#include "vq-proto/wire.hpp"

namespace velmarquin::input::v1 {

inline constexpr std::size_t kMaxFileChunkData = 32768;
inline constexpr std::size_t kMaxFileNameBytes = 255;
inline constexpr std::uint64_t kMaxFileSize = 2147483648ull;  // 2^31, itself allowed
inline constexpr std::size_t kMaxFileMessageBytes = 32832;     // a full chunk and 64 bytes

// A file message that breaks a limit; text is one of "empty", "chunk too large",
// "hash", "empty name", "name too long", "file too large".
struct InvalidMessage {
  std::string_view text;
  bool operator==(const InvalidMessage&) const = default;
};

// An encoding longer than kMaxFileMessageBytes, with its length.
struct MessageTooLarge {
  std::size_t length = 0;
  bool operator==(const MessageTooLarge&) const = default;
};

using FileMessageError = std::variant<InvalidMessage, MessageTooLarge>;

// The limits of a file message, the same for sending and receiving.
::vq::Result<void, InvalidMessage> validate_file_message(const FileMessage& message);

// Validates, then encodes into a buffer of exactly the encoded length.
::vq::Result<::vq::proto::Bytes, FileMessageError> encode_file_message(const FileMessage& message);

// A control event without a choice encodes as zero bytes. No size limit.
::vq::proto::Bytes encode_control_event(const ControlEvent& event);

::vq::proto::Bytes encode_cursor_shape(const CursorShape& shape);
::vq::proto::Bytes encode_cursor_at(const CursorAt& at);
::vq::proto::Bytes encode_display_preview(const DisplayPreview& preview);
::vq::proto::Bytes encode_clipboard_message(const ClipboardMessage& message);

// Decoders of what the viewer sends. The caller limits the size first.
::vq::Result<InputEvent, ::vq::proto::MessageDecodeError> decode_input_event(
    std::span<const std::uint8_t> bytes);
::vq::Result<ClipboardMessage, ::vq::proto::MessageDecodeError> decode_clipboard_message(
    std::span<const std::uint8_t> bytes);
::vq::Result<FileMessage, ::vq::proto::MessageDecodeError> decode_file_message(
    std::span<const std::uint8_t> bytes);

}  // namespace velmarquin::input::v1
