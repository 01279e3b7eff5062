// Secrets in memory are overwritten with zeros when their holder is released.
#include <gtest/gtest.h>

#include <algorithm>
#include <new>

#include "vq-core/device_key.hpp"
#include "vq-core/printable_text.hpp"
#include "vq-core/secure_array.hpp"

namespace vq::core {
namespace {

template <class T>
bool all_zero(const T& storage) {
  return std::all_of(std::begin(storage), std::end(storage), [](unsigned char b) { return b == 0; });
}

TEST(SecureArray, ZeroedOnReleaseAndClear) {
  // The object is built in a plain byte buffer that outlives it, so its bytes can still be
  // inspected after the explicit destructor call.
  alignas(SecureArray<32>) unsigned char storage[sizeof(SecureArray<32>)];
  std::array<std::uint8_t, 32> secret;
  secret.fill(0xA5);
  auto* held = new (storage) SecureArray<32>(secret);
  EXPECT_FALSE(all_zero(storage));
  SecureArray<32> copy(*held);
  held->~SecureArray<32>();
  EXPECT_TRUE(all_zero(storage));
  EXPECT_EQ(copy.bytes(), secret);
  copy.clear();
  EXPECT_TRUE(all_zero(copy.bytes()));
}

TEST(SecureArray, DeviceKeySeedIsZeroedWithTheKey) {
  Ed25519Seed seed;
  seed.fill(0x5A);
  alignas(DeviceKey) unsigned char storage[sizeof(DeviceKey)];
  auto* key = new (storage) DeviceKey(*DeviceKey::from_seed(seed));
  EXPECT_EQ(key->seed(), seed);
  const auto* seed_bytes = key->seed().data();
  // The offset is worked out while the key is alive, because seed() must not be called after the
  // destructor. The subtraction needs the seed to lie inside the key object itself.
  const auto offset = static_cast<std::size_t>(seed_bytes - reinterpret_cast<const std::uint8_t*>(storage));
  key->~DeviceKey();
  EXPECT_TRUE(std::all_of(storage + offset, storage + offset + 32, [](unsigned char b) { return b == 0; }));
}

TEST(PrintableText, ControlsDroppedAndCharactersCounted) {
  std::string out;
  // The tab, the two-byte control U+0085 and 0x7f go, while the two-byte c3 a9 stays. The literal
  // is split after \x85 because the following c would otherwise count as another hex digit.
  keep_printable_text(out, "a\tb\xc2\x85" "c\x7f\xc3\xa9");
  EXPECT_EQ(out, "abc\xc3\xa9");
  EXPECT_EQ(first_characters("\xc3\xa9\xc3\xa9x", 2), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(first_characters("ab", 5), "ab");
}

}  // namespace
}  // namespace vq::core
