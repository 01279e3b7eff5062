// Protocol Buffers wire format: the reading and writing primitives that the
// generated message codecs are built from, and the decoding errors they report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vq-core/result.hpp"

namespace vq::proto {

using Bytes = std::vector<std::uint8_t>;

enum class WireType : std::uint8_t {
  varint = 0,
  fixed64 = 1,
  length_delimited = 2,
  start_group = 3,
  end_group = 4,
  fixed32 = 5,
};

// Why a message was refused.
enum class DecodeReason : std::uint8_t {
  invalid_varint,            // cut off, empty, or a tenth byte above 1
  invalid_key,               // a key above 4,294,967,295
  invalid_wire_type_value,   // wire type 6 or 7
  invalid_tag,               // field number 0
  unexpected_wire_type,      // a known field with the wrong wire type
  buffer_underflow,          // a length or fixed width past the end of the input
  delimited_length_exceeded, // a field ran past its message's declared end
  invalid_string,            // string content that is not UTF-8
  recursion_limit,           // nesting budget used up
  unexpected_end_group,      // an end group without its start, or with another number
};

std::string_view reason_text(DecodeReason reason) noexcept;

// One message level that a failure passed through: the message's name and the
// field (or oneof) it was reading.
struct ContextEntry {
  std::string_view message;
  std::string_view field;
  bool operator==(const ContextEntry&) const = default;
};

struct MessageDecodeError {
  DecodeReason reason;
  std::vector<ContextEntry> context;  // innermost first

  // "Hello.client_version: Envelope.payload: invalid string"
  std::string describe() const;
  bool operator==(const MessageDecodeError&) const = default;
};

using DecodeStatus = vq::Result<void, MessageDecodeError>;

inline DecodeStatus fail(DecodeReason reason) {
  return vq::err(MessageDecodeError{reason, {}});
}

// Adds one context level to a failed status and passes it on.
inline DecodeStatus with_context(DecodeStatus status, std::string_view message,
                                 std::string_view field) {
  if (!status.ok()) status.error().context.push_back({message, field});
  return status;
}

// A reader over the remaining input of one message being decoded. It only reads.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) noexcept
      : p_(data.data()), end_(data.data() + data.size()) {}

  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }
  bool empty() const noexcept { return p_ == end_; }
  const std::uint8_t* position() const noexcept { return p_; }
  void advance(std::size_t n) noexcept { p_ += n; }

  DecodeStatus read_varint(std::uint64_t& out) noexcept;
  // Reads a key: field number and wire type, with the key's own checks.
  DecodeStatus read_key(std::uint32_t& field, WireType& wire_type) noexcept;
  // Reads a varint length and the bytes it announces.
  DecodeStatus read_length_delimited(std::span<const std::uint8_t>& out) noexcept;

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// A writer into a buffer that already has room for everything written.
class Writer {
 public:
  explicit Writer(std::uint8_t* begin) noexcept : p_(begin) {}
  std::uint8_t* position() const noexcept { return p_; }

  void varint(std::uint64_t value) noexcept {
    while (value >= 0x80) {
      *p_++ = static_cast<std::uint8_t>(value) | 0x80;
      value >>= 7;
    }
    *p_++ = static_cast<std::uint8_t>(value);
  }
  void key(std::uint32_t field, WireType wire_type) noexcept {
    varint((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(wire_type));
  }
  void raw(const void* data, std::size_t size) noexcept {
    if (size != 0) std::memcpy(p_, data, size);
    p_ += size;
  }

 private:
  std::uint8_t* p_;
};

constexpr std::size_t varint_len(std::uint64_t value) noexcept {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}
constexpr std::size_t key_len(std::uint32_t field) noexcept {
  return varint_len(static_cast<std::uint64_t>(field) << 3);
}

// Value forms on the wire.
constexpr std::uint64_t enum_to_wire(std::int32_t value) noexcept {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}
constexpr std::uint32_t zigzag32(std::int32_t value) noexcept {
  return (static_cast<std::uint32_t>(value) << 1) ^ static_cast<std::uint32_t>(value >> 31);
}
constexpr std::int32_t unzigzag32(std::uint32_t value) noexcept {
  return static_cast<std::int32_t>(value >> 1) ^ -static_cast<std::int32_t>(value & 1);
}

// Field writers, one per wire form.
inline void write_varint_field(Writer& w, std::uint32_t field, std::uint64_t value) noexcept {
  w.key(field, WireType::varint);
  w.varint(value);
}
inline void write_bytes_field(Writer& w, std::uint32_t field, const void* data,
                              std::size_t size) noexcept {
  w.key(field, WireType::length_delimited);
  w.varint(size);
  w.raw(data, size);
}
inline void write_message_header(Writer& w, std::uint32_t field, std::size_t body_len) noexcept {
  w.key(field, WireType::length_delimited);
  w.varint(body_len);
}
constexpr std::size_t varint_field_len(std::uint32_t field, std::uint64_t value) noexcept {
  return key_len(field) + varint_len(value);
}
constexpr std::size_t message_field_len(std::uint32_t field, std::size_t body_len) noexcept {
  return key_len(field) + varint_len(body_len) + body_len;
}
constexpr std::size_t bytes_field_len(std::uint32_t field, std::size_t size) noexcept {
  return key_len(field) + varint_len(size) + size;
}

// Readers of one occurrence of a scalar field.
DecodeStatus check_wire_type(WireType expected, WireType actual) noexcept;
DecodeStatus merge_uint64(WireType wt, std::uint64_t& value, Reader& r) noexcept;
DecodeStatus merge_int64(WireType wt, std::int64_t& value, Reader& r) noexcept;
DecodeStatus merge_uint32(WireType wt, std::uint32_t& value, Reader& r) noexcept;
DecodeStatus merge_int32(WireType wt, std::int32_t& value, Reader& r) noexcept;
DecodeStatus merge_sint32(WireType wt, std::int32_t& value, Reader& r) noexcept;
DecodeStatus merge_bool(WireType wt, bool& value, Reader& r) noexcept;
DecodeStatus merge_string(WireType wt, std::string& value, Reader& r);
DecodeStatus merge_bytes(WireType wt, Bytes& value, Reader& r);

// Skips one occurrence of a field the message does not declare.
DecodeStatus skip_field(WireType wt, std::uint32_t field, Reader& r, std::uint32_t budget);

bool is_valid_utf8(std::span<const std::uint8_t> text) noexcept;

// Reads one length-delimited occurrence of a message: checks the wire type and
// the budget, then calls field(reader, budget - 1) once per field until the
// declared end.
template <class FieldFn>
DecodeStatus merge_delimited(WireType wt, Reader& r, std::uint32_t budget, FieldFn&& field) {
  if (auto s = check_wire_type(WireType::length_delimited, wt); !s.ok()) return s;
  if (budget == 0) return fail(DecodeReason::recursion_limit);
  std::uint64_t len = 0;
  if (auto s = r.read_varint(len); !s.ok()) return s;
  if (len > r.remaining()) return fail(DecodeReason::buffer_underflow);
  const std::size_t limit = r.remaining() - static_cast<std::size_t>(len);
  while (r.remaining() > limit) {
    if (auto s = field(r, budget - 1); !s.ok()) return s;
  }
  if (r.remaining() != limit) return fail(DecodeReason::delimited_length_exceeded);
  return {};
}

// The merge of every message without fields: skips whatever the occurrence holds.
DecodeStatus merge_empty_occurrence(WireType wt, Reader& r, std::uint32_t budget);
template <class Empty>
DecodeStatus merge_empty_message(WireType wt, Empty&, Reader& r, std::uint32_t budget) {
  return merge_empty_occurrence(wt, r, budget);
}

// An enumeration field: a signed 32-bit number that may or may not be named.
template <class E>
std::optional<E> enum_from_number(std::int32_t number) noexcept;

template <class E>
struct OpenEnum {
  std::int32_t value = 0;

  constexpr OpenEnum() noexcept = default;
  constexpr OpenEnum(E e) noexcept : value(static_cast<std::int32_t>(e)) {}
  constexpr explicit OpenEnum(std::int32_t number) noexcept : value(number) {}

  // The named value, or nothing for a number the enumeration does not name.
  std::optional<E> known() const noexcept { return enum_from_number<E>(value); }

  friend constexpr bool operator==(OpenEnum a, OpenEnum b) noexcept { return a.value == b.value; }
  friend constexpr bool operator==(OpenEnum a, E b) noexcept {
    return a.value == static_cast<std::int32_t>(b);
  }
};

// What the generated code provides for every message type M:
//   MessageTraits<M>::name, ::merge_field(M&, field, wire type, Reader&, budget),
//   ::encoded_len(const M&), ::write(const M&, Writer&).
template <class M>
struct MessageTraits;

// Encodes a whole message into a new buffer of exactly its length.
template <class M>
Bytes encode_message(const M& message) {
  using T = MessageTraits<M>;
  Bytes out(T::encoded_len(message));
  Writer w(out.data());
  T::write(message, w);
  return out;
}

// Decodes a message standing alone (for example the signed bytes of a grant),
// with a nesting budget of 100.
template <class M>
vq::Result<M, MessageDecodeError> decode_message(std::span<const std::uint8_t> data) {
  using T = MessageTraits<M>;
  M message{};
  Reader r(data);
  while (!r.empty()) {
    std::uint32_t field = 0;
    WireType wt{};
    if (auto s = r.read_key(field, wt); !s.ok()) return vq::err(std::move(s).error());
    if (auto s = T::merge_field(message, field, wt, r, 100); !s.ok())
      return vq::err(std::move(s).error());
  }
  return message;
}

}  // namespace vq::proto
