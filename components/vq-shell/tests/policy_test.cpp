/*
 * Checks two pure functions: policy_text, which joins a map of directives into one policy line or
 * returns nothing when a part could break out of it, and content_type, which picks a type from the
 * path's extension.
 */
#include <gtest/gtest.h>

#include "rules.hpp"

namespace vq::shell {
namespace {

TEST(PolicyText, TheAppPolicyInDirectiveOrder) {
  const std::map<std::string, std::string> policy = {
      {"default-src", "'none'"},
      {"script-src", "'self'"},
      {"style-src", "'self'"},
      {"img-src", "'self' data: blob:"},
      {"media-src", "'self' blob:"},
      {"font-src", "'self'"},
      {"connect-src", "https://app.example wss://app.example"},
  };
  // The order is that of the map's sorted keys, so connect-src comes first although it is written
  // last above.
  EXPECT_EQ(policy_text(policy),
            "connect-src https://app.example wss://app.example; "
            "default-src 'none'; font-src 'self'; img-src 'self' data: blob:; "
            "media-src 'self' blob:; script-src 'self'; style-src 'self'");
}

TEST(PolicyText, EdgeCases) {
  EXPECT_EQ(policy_text({}), "");
  // A directive without a value is its bare name, with no trailing space.
  EXPECT_EQ(policy_text({{"upgrade-insecure-requests", ""}}), "upgrade-insecure-requests");
  // Nothing that would end the header line or the directive may pass.
  const std::map<std::string, std::string> refused[] = {
      {{"script-src", "'self'\nX-Other: 1"}},
      {{"script-src", "'self'\r"}},
      {{"script-src", "'self'; script-src *"}},
      {{"script-src", "'self', *"}},
      {{"script src", "'self'"}},
      {{"", "'self'"}},
  };
  // An empty policy gives an empty string, but a refused one gives nullopt, so the two can be told
  // apart. A semicolon would start another directive and a comma another policy.
  for (const auto& policy : refused) {
    EXPECT_EQ(policy_text(policy), std::nullopt) << policy.begin()->first << ": " << policy.begin()->second;
  }
}

TEST(ContentType, ByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // Only a dot in the last path segment counts: /dir.v2/file has no extension and gets the same
  // fallback as the unlisted .exe.
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/console/assets/console-Qpa5mCfi.js", "text/javascript; charset=utf-8"},
      {"/app.css", "text/css; charset=utf-8"},
      {"/logo.png", "image/png"},
      {"/third-party-notices.txt", "text/plain; charset=utf-8"},
      {"/no-extension", "application/octet-stream"},
      {"/dir.v2/file", "application/octet-stream"},
      {"/x.exe", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace vq::shell
