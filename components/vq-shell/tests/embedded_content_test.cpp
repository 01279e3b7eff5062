/*
 * Compares embedded files with the originals on disk. An entry is found by its path in the table
 * from content(), decompressed, and held against what source() reads. Damaged entries are made
 * from a good one by changing its sizes or bytes, and decompress must not pass them off as the
 * original.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "rules.hpp"

namespace vq_shell_test {
const vq::shell::EmbeddedContent& content();
}

namespace vq::shell {
namespace {

// The path is appended to the content directory as it is, with its leading slash. A file that
// cannot be opened fails the test but still returns an empty string.
std::string source(const std::string& path) {
  std::ifstream in(std::string(VQ_SHELL_TEST_CONTENT) + path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedContent, EveryFileComesBackUnchanged) {
  const auto& content = vq_shell_test::content();
  ASSERT_EQ(content.files.size(), 4u);
  for (const char* path : {"/index.html", "/console/assets/app-x1.js", "/empty.txt", "/logo.png"}) {
    const EmbeddedFile* file = find_file(content, path);
    ASSERT_NE(file, nullptr) << path;
    auto data = decompress(*file);
    ASSERT_TRUE(data.has_value()) << path;
    EXPECT_EQ(*data, source(path)) << path;
  }
  // Stored compressed: the page compresses to less than it is.
  EXPECT_LT(find_file(content, "/index.html")->size, find_file(content, "/index.html")->original_size);
}

TEST(EmbeddedContent, LookupIsByExactPath) {
  const auto& content = vq_shell_test::content();
  for (const char* path : {"index.html", "/index.html/", "/Index.html", "/index.htm", "//index.html",
                           "/./index.html", "/console/assets/", "/app-x1.js", "", "/"}) {
    EXPECT_EQ(find_file(content, path), nullptr) << path;
  }
}

TEST(EmbeddedContent, DamagedDataIsRefused) {
  const auto& content = vq_shell_test::content();
  const EmbeddedFile* file = find_file(content, "/index.html");
  ASSERT_NE(file, nullptr);
  // A writable copy of the compressed bytes. All the entries below point into it through raw, so
  // it must not be resized while they are in use.
  std::string bytes(reinterpret_cast<const char*>(file->data), file->size);
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());

  EmbeddedFile truncated{file->path, raw, file->size / 2, file->original_size};
  EXPECT_EQ(decompress(truncated), std::nullopt);
  // The data is intact here; only the stated size is one byte off, which must be enough for a
  // refusal.
  EmbeddedFile wrong_size{file->path, raw, file->size, file->original_size - 1};
  EXPECT_EQ(decompress(wrong_size), std::nullopt);
  EmbeddedFile longer{file->path, raw, file->size, file->original_size + 1};
  EXPECT_EQ(decompress(longer), std::nullopt);
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
  EmbeddedFile flipped{file->path, raw, file->size, file->original_size};
  auto out = decompress(flipped);
  // A flipped bit pattern may still decompress to the right length, so different output is
  // accepted as well as a refusal.
  EXPECT_TRUE(!out || *out != source("/index.html"));
}

}  // namespace
}  // namespace vq::shell
