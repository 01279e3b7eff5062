/*
 * Tests the serving value first as a file in a fresh folder under /tmp, then as text against a
 * table of accepted and refused forms. The reader returns an optional text that goes straight into
 * the parser, so a refused file and a wrong text both end in false. Both tests use the address in
 * kApi, whose suffix has to be the second line of the text.
 */
#include "vq-os/serving_value.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vq-os/server_tag.hpp"

namespace vq::os {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kApi = "https://app.example/api";

TEST(ServingValue, WrittenAtomicallyWithItsModesAndReadBack) {
  char tmpl[] = "/tmp/vq-serving-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  const fs::path file = root / "velmarquin" / "serving";
  const auto text = serving_text(kApi, "org-1");
  ASSERT_TRUE(write_serving_value(file, text).ok());
  struct stat st{};
  ASSERT_EQ(stat(file.parent_path().c_str(), &st), 0);
  // The mask 07777 takes in the set-user-ID, set-group-ID and sticky bits, so these must be clear
  // too.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(fs::exists(fs::path(file).concat(".new")));
  EXPECT_EQ(read_serving_value(file, geteuid()), text);
  EXPECT_TRUE(parse_serving_value(read_serving_value(file, geteuid()), kApi, std::nullopt));
  // Trusted only when the owner is the expected one, and never through a link.
  EXPECT_EQ(read_serving_value(file, geteuid() + 1), std::nullopt);
  fs::create_symlink(file, root / "link");
  EXPECT_EQ(read_serving_value(root / "link", geteuid()), std::nullopt);
  fs::create_directory(root / "dir");
  EXPECT_EQ(read_serving_value(root / "dir", geteuid()), std::nullopt);
  // A regular file with the right owner is still refused at 256 bytes.
  std::ofstream(root / "long") << std::string(256, 'a');
  EXPECT_EQ(read_serving_value(root / "long", geteuid()), std::nullopt);
  ASSERT_TRUE(clear_serving_value(file).ok());
  // Clearing a value that is already gone counts as success.
  EXPECT_TRUE(clear_serving_value(file).ok());
  EXPECT_EQ(read_serving_value(file, geteuid()), std::nullopt);
  fs::remove_all(root);
}

TEST(ServingValue, ParseTable) {
  const std::string tag = reach_object_suffix(kApi);
  std::string upper = tag;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(reach_object_suffix("https://app.example/api//"), tag);
  // An org of nullopt accepts whichever organization the text names. A given one is compared
  // without regard to case, so "ORG-1" matches org-1, while the suffix in upper case is refused.
  struct Case {
    std::string text;
    std::optional<std::string> org;
    bool ok;
  } cases[] = {
      {"vq-serving 1\n" + tag + "\norg-1", std::nullopt, true},
      {"vq-serving 1\r\n" + tag + "\r\norg-1\r\n", std::nullopt, true},
      {"vq-serving 1\n" + tag + "\norg-1\n", std::string("ORG-1"), true},
      {"vq-serving 1\n" + tag + "\norg-1", std::string("org-2"), false},
      {"vq-serving 1\n" + upper + "\norg-1", std::nullopt, false},
      {"vq-serving 1\n" + tag + "\n" + std::string(65, 'a'), std::nullopt, false},
      {"vq-serving 1\n" + tag + "\norg 1", std::nullopt, false},
      {"vq-serving 1\n" + tag + "\norg_1", std::nullopt, false},
      {"vq-serving 1\n" + tag + "\norg-1\nmore", std::nullopt, false},
      {"vq-serving 2\n" + tag + "\norg-1", std::nullopt, false},
      {"vq-serving 1\n" + reach_object_suffix("https://other.example/api") + "\norg-1", std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_serving_value(c.text, kApi, c.org), c.ok) << c.text;
  EXPECT_FALSE(parse_serving_value(std::nullopt, kApi, std::nullopt));
}

}  // namespace
}  // namespace vq::os
