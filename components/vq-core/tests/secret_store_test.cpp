#include "vq-core/secret_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_dir.hpp"

namespace vq::core {
namespace {

using testing::TempDir;

const std::vector<std::uint8_t> kSecret = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

class SecretStore : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path key = dir / "keys/secret.key";
  DataProtector protector{key, "label-of-the-app"};
};

TEST_F(SecretStore, RoundTripsAndCreatesAnOwnerOnlyKey) {
  auto blob = protector.protect_data(kSecret);
  ASSERT_TRUE(blob.ok());
  EXPECT_EQ(blob->size(), 12 + kSecret.size() + 16);
  EXPECT_EQ(std::search(blob->begin(), blob->end(), kSecret.begin() + 4, kSecret.begin() + 12),
            blob->end())
      << "the secret shows in the clear";
  auto back = protector.unprotect_data(*blob);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, kSecret);

  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // Every blob has its own nonce.
  EXPECT_NE(*protector.protect_data(kSecret), *blob);
}

TEST_F(SecretStore, RefusesChangedBlobsOtherLabelsAndOtherKeys) {
  const auto blob = *protector.protect_data(kSecret);
  for (std::size_t i : {std::size_t{0}, std::size_t{11}, std::size_t{12}, blob.size() - 17,
                        blob.size() - 1}) {
    auto changed = blob;
    changed[i] ^= 0x01;
    auto r = protector.unprotect_data(changed);
    ASSERT_FALSE(r.ok()) << "byte " << i;
    EXPECT_EQ(r.error(), std::make_error_code(std::errc::bad_message));
  }
  auto cut = blob;
  cut.resize(27);
  EXPECT_FALSE(protector.unprotect_data(cut).ok());

  DataProtector other_label{key, "label-of-the-service"};
  EXPECT_FALSE(other_label.unprotect_data(blob).ok());

  DataProtector other_key{dir / "other.key", "label-of-the-app"};
  ASSERT_TRUE(other_key.protect_data(kSecret).ok());
  EXPECT_FALSE(other_key.unprotect_data(blob).ok());
}

TEST_F(SecretStore, RefusesAKeyFileOthersCanReadAndNeverMakesOneToUnprotect) {
  const auto blob = *protector.protect_data(kSecret);
  ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
  auto r = protector.unprotect_data(blob);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::make_error_code(std::errc::permission_denied));
  EXPECT_FALSE(protector.protect_data(kSecret).ok());

  DataProtector missing{dir / "none.key", "label-of-the-app"};
  EXPECT_FALSE(missing.unprotect_data(blob).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "none.key"));
}

TEST(SecretStorePath, FollowsXdgDataHome) {
  ::setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
  EXPECT_EQ(user_secret_key_path(), "/tmp/xdg-data/velmarquin/secret.key");
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace vq::core
