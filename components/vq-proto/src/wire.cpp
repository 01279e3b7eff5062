/*
 * Reads protobuf wire data piece by piece for the message codecs and checks text and nesting on
 * the way. A codec takes a key with read_key, then passes its wire type to the matching merge
 * function, or to skip_field when the number is not declared. Each step moves the one shared
 * Reader forward, so the order of calls is the order of the bytes. Failures come back as a
 * DecodeStatus, and decoding stops at the first one.
 */
#include "vq-proto/wire.hpp"

namespace vq::proto {

std::string_view reason_text(DecodeReason reason) noexcept {
  switch (reason) {
    case DecodeReason::invalid_varint: return "invalid varint";
    case DecodeReason::invalid_key: return "invalid key value";
    case DecodeReason::invalid_wire_type_value: return "invalid wire type value";
    case DecodeReason::invalid_tag: return "invalid tag value: 0";
    case DecodeReason::unexpected_wire_type: return "invalid wire type";
    case DecodeReason::buffer_underflow: return "buffer underflow";
    case DecodeReason::delimited_length_exceeded: return "delimited length exceeded";
    case DecodeReason::invalid_string: return "invalid string value: data is not UTF-8 encoded";
    case DecodeReason::recursion_limit: return "recursion limit reached";
    case DecodeReason::unexpected_end_group: return "unexpected end group tag";
  }
  return "unknown";
}

std::string MessageDecodeError::describe() const {
  // with_context appends an entry at each level as the failure travels outwards, so reading the
  // list in order goes from the inner field to the outer message.
  std::string out;
  for (const auto& entry : context) {
    out.append(entry.message).append(".").append(entry.field).append(": ");
  }
  out.append(reason_text(reason));
  return out;
}

DecodeStatus Reader::read_varint(std::uint64_t& out) noexcept {
  std::uint64_t value = 0;
  const std::size_t avail = remaining();
  // A 64-bit value needs at most ten groups of seven bits. With no input left max is 0, the loop
  // is skipped and the read fails.
  const std::size_t max = avail < 10 ? avail : 10;
  for (std::size_t i = 0; i < max; ++i) {
    const std::uint8_t byte = p_[i];
    // The lowest seven bits come first: AC 02 gives 0x2C + (2 << 7) = 300.
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) {
      // The tenth byte may only carry the 64th bit.
      if (i == 9 && byte > 1) return fail(DecodeReason::invalid_varint);
      // The position and out change only on success; a failed read leaves both as they were.
      p_ += i + 1;
      out = value;
      return {};
    }
  }
  return fail(DecodeReason::invalid_varint);
}

DecodeStatus Reader::read_key(std::uint32_t& field, WireType& wire_type) noexcept {
  std::uint64_t key = 0;
  if (auto s = read_varint(key); !s.ok()) return s;
  if (key > 0xFFFFFFFFull) return fail(DecodeReason::invalid_key);
  // The low three bits are the wire type and the rest is the field number: key 0x0A gives type 2,
  // field 1.
  const auto wt = static_cast<std::uint8_t>(key & 7);
  if (wt > 5) return fail(DecodeReason::invalid_wire_type_value);
  const auto number = static_cast<std::uint32_t>(key >> 3);
  if (number == 0) return fail(DecodeReason::invalid_tag);
  field = number;
  wire_type = static_cast<WireType>(wt);
  return {};
}

DecodeStatus Reader::read_length_delimited(std::span<const std::uint8_t>& out) noexcept {
  std::uint64_t len = 0;
  if (auto s = read_varint(len); !s.ok()) return s;
  // Compared as 64-bit values before the cast, so a huge length cannot shrink to one that fits.
  if (len > remaining()) return fail(DecodeReason::buffer_underflow);
  // The span points into the reader's input and copies nothing, so it is valid only as long as
  // that input.
  out = std::span<const std::uint8_t>(p_, static_cast<std::size_t>(len));
  p_ += len;
  return {};
}

DecodeStatus check_wire_type(WireType expected, WireType actual) noexcept {
  if (expected != actual) return fail(DecodeReason::unexpected_wire_type);
  return {};
}

DecodeStatus merge_uint64(WireType wt, std::uint64_t& value, Reader& r) noexcept {
  if (auto s = check_wire_type(WireType::varint, wt); !s.ok()) return s;
  return r.read_varint(value);
}

DecodeStatus merge_int64(WireType wt, std::int64_t& value, Reader& r) noexcept {
  std::uint64_t raw = 0;
  if (auto s = merge_uint64(wt, raw, r); !s.ok()) return s;
  value = static_cast<std::int64_t>(raw);
  return {};
}

DecodeStatus merge_uint32(WireType wt, std::uint32_t& value, Reader& r) noexcept {
  std::uint64_t raw = 0;
  if (auto s = merge_uint64(wt, raw, r); !s.ok()) return s;
  // Keeps the low 32 bits instead of refusing a larger number: 4294967301 becomes 5.
  value = static_cast<std::uint32_t>(raw);
  return {};
}

DecodeStatus merge_int32(WireType wt, std::int32_t& value, Reader& r) noexcept {
  std::uint64_t raw = 0;
  if (auto s = merge_uint64(wt, raw, r); !s.ok()) return s;
  // A negative number arrives sign-extended to 64 bits, and its low 32 bits restore it.
  value = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
  return {};
}

DecodeStatus merge_sint32(WireType wt, std::int32_t& value, Reader& r) noexcept {
  std::uint64_t raw = 0;
  if (auto s = merge_uint64(wt, raw, r); !s.ok()) return s;
  // Zigzag puts the sign in the lowest bit: raw 3 gives 1 ^ -1 = -2.
  value = unzigzag32(static_cast<std::uint32_t>(raw));
  return {};
}

DecodeStatus merge_bool(WireType wt, bool& value, Reader& r) noexcept {
  std::uint64_t raw = 0;
  if (auto s = merge_uint64(wt, raw, r); !s.ok()) return s;
  value = raw != 0;
  return {};
}

DecodeStatus merge_string(WireType wt, std::string& value, Reader& r) {
  if (auto s = check_wire_type(WireType::length_delimited, wt); !s.ok()) return s;
  std::span<const std::uint8_t> content;
  if (auto s = r.read_length_delimited(content); !s.ok()) return s;
  // Checked before the assignment, so a refused string leaves value untouched. A repeated
  // occurrence replaces the earlier text.
  if (!is_valid_utf8(content)) return fail(DecodeReason::invalid_string);
  value.assign(reinterpret_cast<const char*>(content.data()), content.size());
  return {};
}

DecodeStatus merge_bytes(WireType wt, Bytes& value, Reader& r) {
  if (auto s = check_wire_type(WireType::length_delimited, wt); !s.ok()) return s;
  std::span<const std::uint8_t> content;
  if (auto s = r.read_length_delimited(content); !s.ok()) return s;
  value.assign(content.begin(), content.end());
  return {};
}

DecodeStatus skip_field(WireType wt, std::uint32_t field, Reader& r, std::uint32_t budget) {
  // Every skipped field needs some budget left, even a plain varint. Each group level uses up one,
  // which bounds the recursion on nested input.
  if (budget == 0) return fail(DecodeReason::recursion_limit);
  // Stays 0 for varints and groups, whose bytes are already consumed when the switch ends; for the
  // other types it is the count still to pass over.
  std::uint64_t skip = 0;
  switch (wt) {
    case WireType::varint: {
      std::uint64_t ignored = 0;
      if (auto s = r.read_varint(ignored); !s.ok()) return s;
      break;
    }
    case WireType::fixed64: skip = 8; break;
    case WireType::fixed32: skip = 4; break;
    case WireType::length_delimited:
      if (auto s = r.read_varint(skip); !s.ok()) return s;
      break;
    case WireType::start_group:
      for (;;) {
        std::uint32_t inner = 0;
        WireType inner_wt{};
        if (auto s = r.read_key(inner, inner_wt); !s.ok()) return s;
        if (inner_wt == WireType::end_group) {
          // A group has no length, so it ends only at an end key with the number that opened it.
          // Inner groups consume their own end keys in the recursive call.
          if (inner != field) return fail(DecodeReason::unexpected_end_group);
          break;
        }
        if (auto s = skip_field(inner_wt, inner, r, budget - 1); !s.ok()) return s;
      }
      break;
    case WireType::end_group:
      return fail(DecodeReason::unexpected_end_group);
  }
  if (skip > r.remaining()) return fail(DecodeReason::buffer_underflow);
  r.advance(static_cast<std::size_t>(skip));
  return {};
}

DecodeStatus merge_empty_occurrence(WireType wt, Reader& r, std::uint32_t budget) {
  // A field may read past the declared end here; merge_delimited notices that after the callback
  // and reports it.
  return merge_delimited(wt, r, budget, [](Reader& in, std::uint32_t inner_budget) -> DecodeStatus {
    std::uint32_t field = 0;
    WireType inner_wt{};
    if (auto s = in.read_key(field, inner_wt); !s.ok()) return s;
    return skip_field(inner_wt, field, in, inner_budget);
  });
}

bool is_valid_utf8(std::span<const std::uint8_t> text) noexcept {
  const std::uint8_t* p = text.data();
  const std::uint8_t* end = p + text.size();
  while (p < end) {
    const std::uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
      // n is the number of continuation bytes, cp the bits collected so far, and min the smallest
      // code point that needs this length.
      n = 1; cp = c & 0x1F; min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2; cp = c & 0x0F; min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3; cp = c & 0x07; min = 0x10000;
    } else {
      // A continuation byte without a lead byte, or a lead byte of F8 and above.
      return false;
    }
    // The lead byte and n more must be present, so the loop below never reads past the end.
    if (static_cast<std::size_t>(end - p) <= n) return false;
    for (std::size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      // E2 82 AC goes from 0x2 to 0x82 to 0x20AC, which is above min 0x800 and accepted; C0 80
      // gives 0, below 0x80, and is refused as overlong.
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += n + 1;
  }
  return true;
}

}  // namespace vq::proto
