/*
 * Reads and writes STUN messages, the binary format that ICE and TURN use. Parsing checks the
 * framing and the fingerprint and yields a list of attributes, which typed getters then decode;
 * encoding writes such a list back, with integrity and fingerprint computed afresh. Message
 * integrity is not checked while parsing, because that needs a key: the caller passes the parsed
 * message and the same raw bytes to a separate check.
 */
#include "vq-rtc/stun.hpp"

#include "vq-rtc/bytes.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <cstring>

namespace vq::rtc::stun {
namespace {


std::array<std::uint8_t, 20> hmac_sha1(std::string_view key, const std::uint8_t* data, std::size_t len) {
  std::array<std::uint8_t, 20> out{};
  unsigned int out_len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data, len, out.data(), &out_len);
  return out;
}

// CRC-32 XORed with the constant STUN defines for this attribute, which sets it apart from a plain
// CRC-32 over the same bytes.
std::uint32_t fingerprint_of(const std::uint8_t* data, std::size_t len) {
  auto crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, data, static_cast<uInt>(len));
  return static_cast<std::uint32_t>(crc) ^ 0x5354554eu;
}

}  // namespace

// The first of several attributes with the same type wins. The pointer goes into the attributes
// vector, so adding an attribute can invalidate it.
const Attribute* Message::find(std::uint16_t attr_type) const {
  for (const auto& a : attributes)
    if (a.type == attr_type) return &a;
  return nullptr;
}

std::optional<std::string> Message::username() const {
  const auto* a = find(kUsername);
  if (!a) return std::nullopt;
  return std::string(a->value.begin(), a->value.end());
}

// A value of the wrong size reads as absent, so callers can't tell the two cases apart.
std::optional<std::uint32_t> Message::u32(std::uint16_t attr_type) const {
  const auto* a = find(attr_type);
  if (!a || a->value.size() != 4) return std::nullopt;
  return rd32(a->value.data());
}

std::optional<std::uint64_t> Message::u64(std::uint16_t attr_type) const {
  const auto* a = find(attr_type);
  if (!a || a->value.size() != 8) return std::nullopt;
  return (std::uint64_t{rd32(a->value.data())} << 32) | rd32(a->value.data() + 4);
}

// IPv4 only: a zero byte, the family (1), two bytes of port, four of address. The port is XORed
// with the upper half of the cookie, 0x2112, so port 5000 (0x1388) travels as 0x329A.
std::optional<SocketAddr> Message::xor_mapped_address() const {
  const auto* a = find(kXorMappedAddress);
  if (!a || a->value.size() != 8 || a->value[1] != 0x01) return std::nullopt;
  SocketAddr addr;
  addr.port = static_cast<std::uint16_t>(rd16(a->value.data() + 2) ^ (kMagicCookie >> 16));
  const std::uint32_t ip = rd32(a->value.data() + 4) ^ kMagicCookie;
  addr.ip = {static_cast<std::uint8_t>(ip >> 24), static_cast<std::uint8_t>(ip >> 16),
             static_cast<std::uint8_t>(ip >> 8), static_cast<std::uint8_t>(ip)};
  return addr;
}

// The hundreds digit sits in the low three bits of the third byte and the rest in the fourth: 4
// and 1 give 401.
std::optional<int> Message::error_code() const {
  const auto* a = find(kErrorCode);
  if (!a || a->value.size() < 4) return std::nullopt;
  return (a->value[2] & 0x07) * 100 + a->value[3];
}

void Message::add(std::uint16_t attr_type, Bytes value) { attributes.push_back({attr_type, std::move(value)}); }

void Message::add_text(std::uint16_t attr_type, std::string_view text) {
  add(attr_type, Bytes(text.begin(), text.end()));
}

void Message::add_u32(std::uint16_t attr_type, std::uint32_t v) {
  Bytes b;
  wr32(b, v);
  add(attr_type, std::move(b));
}

// High word first, the order in which u64 puts the halves together.
void Message::add_u64(std::uint16_t attr_type, std::uint64_t v) {
  Bytes b;
  wr32(b, static_cast<std::uint32_t>(v >> 32));
  wr32(b, static_cast<std::uint32_t>(v));
  add(attr_type, std::move(b));
}

void Message::add_xor_address(std::uint16_t attr_type, const SocketAddr& addr) {
  Bytes b{0x00, 0x01};
  wr16(b, static_cast<std::uint16_t>(addr.port ^ (kMagicCookie >> 16)));
  wr32(b, addr.ip_u32() ^ kMagicCookie);
  add(attr_type, std::move(b));
}

// Splits the code the way error_code joins it: 438 becomes the bytes 4 and 38, followed by the
// reason text.
void Message::add_error_code(int code, std::string_view reason) {
  Bytes b{0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
  b.insert(b.end(), reason.begin(), reason.end());
  add(kErrorCode, std::move(b));
}

// A cheap test for telling packets on a shared socket apart: DTLS records and RTP start with
// larger first bytes. The size comes first, so the cookie is read only when a whole header is
// there.
bool looks_like_stun(ByteView bytes) {
  return bytes.size() >= 20 && bytes[0] <= 3 && rd32(bytes.data() + 4) == kMagicCookie;
}

Result<Message, Error> parse(ByteView bytes) {
  if (!looks_like_stun(bytes)) return err(Error{"not a STUN message"});
  const std::uint8_t* p = bytes.data();
  const std::size_t length = rd16(p + 2);
  // The header's length leaves out the 20 header bytes and must match the datagram exactly, so
  // trailing bytes are refused as well.
  if (length % 4 != 0 || 20 + length != bytes.size()) return err(Error{"STUN length mismatch"});
  Message msg;
  msg.type = rd16(p) & 0x3FFF;
  std::memcpy(msg.transaction.data(), p + 8, 12);
  std::size_t off = 20;
  while (off < bytes.size()) {
    if (bytes.size() - off < 4) return err(Error{"truncated STUN attribute"});
    const std::uint16_t type = rd16(p + off);
    const std::size_t len = rd16(p + off + 2);
    // Values are padded to four bytes but the length field counts them unpadded: a length of 5
    // takes up 8.
    const std::size_t padded = (len + 3) & ~std::size_t{3};
    if (bytes.size() - off - 4 < padded) return err(Error{"truncated STUN attribute"});
    if (msg.has_fingerprint) return err(Error{"attribute after FINGERPRINT"});
    // The integrity hash covers only what precedes it, so nothing but a fingerprint may follow.
    // This also refuses a second MESSAGE-INTEGRITY.
    if (msg.integrity_offset && type != kFingerprint) return err(Error{"attribute after MESSAGE-INTEGRITY"});
    if (type == kMessageIntegrity) {
      if (len != 20) return err(Error{"bad MESSAGE-INTEGRITY length"});
      // Offset of the attribute's header, where check_integrity ends the hashed part.
      msg.integrity_offset = off;
    }
    if (type == kFingerprint) {
      if (len != 4) return err(Error{"bad FINGERPRINT length"});
      // The CRC runs over everything before this attribute, with the header length as received,
      // which already counts the fingerprint.
      if (rd32(p + off + 4) != fingerprint_of(p, off)) return err(Error{"FINGERPRINT mismatch"});
      msg.has_fingerprint = true;
    }
    msg.attributes.push_back({type, Bytes(p + off + 4, p + off + 4 + len)});
    off += 4 + padded;
  }
  return msg;
}

// raw must be the very bytes msg was parsed from, since the offset points into them. The 24 is the
// attribute's 4-byte header and 20-byte hash.
bool check_integrity(const Message& msg, ByteView raw, std::string_view key) {
  if (!msg.integrity_offset || *msg.integrity_offset + 24 > raw.size()) return false;
  const std::size_t at = *msg.integrity_offset;
  Bytes head(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(at));
  // The sender hashed with a length that ended at this attribute. With the attribute at 40 that is
  // 44, though a fingerprint behind it makes the received header say 52; hence the patched copy.
  put16(head, 2, static_cast<std::uint16_t>(at + 24 - 20));
  const auto mac = hmac_sha1(key, head.data(), head.size());
  // Compares in a time that doesn't depend on where the hashes differ.
  return CRYPTO_memcmp(mac.data(), raw.data() + at + 4, 20) == 0;
}

Bytes encode(const Message& msg, std::optional<std::string_view> integrity_key, bool fingerprint) {
  Bytes b;
  b.reserve(128);
  wr16(b, msg.type);
  wr16(b, 0);
  wr32(b, kMagicCookie);
  b.insert(b.end(), msg.transaction.begin(), msg.transaction.end());
  for (const auto& a : msg.attributes) {
    // Old values would not fit the bytes written here; both are made anew below if asked for.
    if (a.type == kMessageIntegrity || a.type == kFingerprint) continue;
    wr16(b, a.type);
    wr16(b, static_cast<std::uint16_t>(a.value.size()));
    b.insert(b.end(), a.value.begin(), a.value.end());
    while (b.size() % 4 != 0) b.push_back(0);
  }
  if (integrity_key) {
    // The length must count the integrity attribute before hashing, as check_integrity assumes.
    put16(b, 2, static_cast<std::uint16_t>(b.size() + 24 - 20));
    const auto mac = hmac_sha1(*integrity_key, b.data(), b.size());
    wr16(b, kMessageIntegrity);
    wr16(b, 20);
    b.insert(b.end(), mac.begin(), mac.end());
  }
  if (fingerprint) {
    // Comes after the integrity attribute because the CRC covers that too; its own 8 bytes are
    // counted first.
    put16(b, 2, static_cast<std::uint16_t>(b.size() + 8 - 20));
    const std::uint32_t crc = fingerprint_of(b.data(), b.size());
    wr16(b, kFingerprint);
    wr16(b, 4);
    wr32(b, crc);
  }
  // Needed when neither attribute was added; otherwise it writes the same value again.
  put16(b, 2, static_cast<std::uint16_t>(b.size() - 20));
  return b;
}

// The result is the 16 raw MD5 bytes, not hex text, and may hold zero bytes, so it must be passed
// on with its length.
std::string long_term_key(std::string_view user, std::string_view realm, std::string_view password) {
  std::string input = std::string(user) + ":" + std::string(realm) + ":" + std::string(password);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), md, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

}  // namespace vq::rtc::stun
