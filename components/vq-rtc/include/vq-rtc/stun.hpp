// STUN messages (RFC 8489) as ICE uses them: parsing, building, short-term
// MESSAGE-INTEGRITY (HMAC-SHA1) and FINGERPRINT (CRC-32).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vq-core/result.hpp"
#include "vq-rtc/types.hpp"

namespace vq::rtc::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;

// Message types.
inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kBindingError = 0x0111;
inline constexpr std::uint16_t kBindingIndication = 0x0011;

// Attribute types.
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kUnknownAttributes = 0x000A;
inline constexpr std::uint16_t kRealm = 0x0014;
inline constexpr std::uint16_t kNonce = 0x0015;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kPriority = 0x0024;
inline constexpr std::uint16_t kUseCandidate = 0x0025;
inline constexpr std::uint16_t kSoftware = 0x8022;
inline constexpr std::uint16_t kFingerprint = 0x8028;
inline constexpr std::uint16_t kIceControlled = 0x8029;
inline constexpr std::uint16_t kIceControlling = 0x802A;

using TransactionId = std::array<std::uint8_t, 12>;

struct Attribute {
  std::uint16_t type = 0;
  Bytes value;
};

struct Message {
  std::uint16_t type = 0;
  TransactionId transaction{};
  std::vector<Attribute> attributes;
  // Where MESSAGE-INTEGRITY starts in the parsed bytes (for verification); unset when absent
  // or when the message was built rather than parsed.
  std::optional<std::size_t> integrity_offset;
  bool has_fingerprint = false;

  const Attribute* find(std::uint16_t attr_type) const;
  std::optional<std::string> username() const;
  std::optional<std::uint32_t> u32(std::uint16_t attr_type) const;
  std::optional<std::uint64_t> u64(std::uint16_t attr_type) const;
  // XOR-MAPPED-ADDRESS (IPv4 only; IPv6 gives none).
  std::optional<SocketAddr> xor_mapped_address() const;
  // ERROR-CODE as class * 100 + number.
  std::optional<int> error_code() const;

  void add(std::uint16_t attr_type, Bytes value);
  void add_text(std::uint16_t attr_type, std::string_view text);
  void add_u32(std::uint16_t attr_type, std::uint32_t v);
  void add_u64(std::uint16_t attr_type, std::uint64_t v);
  void add_xor_address(std::uint16_t attr_type, const SocketAddr& addr);
  void add_error_code(int code, std::string_view reason);
};

// First-byte and cookie test of RFC 7983 / RFC 8489: a datagram of at least 20 bytes whose first
// byte is at most 3 and that carries the magic cookie.
bool looks_like_stun(ByteView bytes);

// Parses a whole STUN message. A FINGERPRINT, when present, must be the last attribute and correct;
// MESSAGE-INTEGRITY may be followed only by FINGERPRINT.
Result<Message, Error> parse(ByteView bytes);

// True when the parsed bytes carry a MESSAGE-INTEGRITY computed with the given key.
bool check_integrity(const Message& msg, ByteView raw, std::string_view key);

// Serialises the message; adds MESSAGE-INTEGRITY with the key when given, then FINGERPRINT when asked.
Bytes encode(const Message& msg, std::optional<std::string_view> integrity_key, bool fingerprint);

// Long-term credential key (MD5 of "user:realm:password").
std::string long_term_key(std::string_view user, std::string_view realm, std::string_view password);

}  // namespace vq::rtc::stun
