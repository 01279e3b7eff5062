/*
 * Checks the two comparisons that tell the app's own pages from other content. is_app_origin()
 * takes a scheme and host that are already split and compares them exactly, while
 * allow_navigation() takes a whole URL as text and has to find the host in it first.
 */
#include <gtest/gtest.h>

#include "vq-app/shell/app_origin.hpp"

namespace {

using namespace vq::app::shell;

TEST(AppOrigin, IsThePageSchemeWithThePageHostOnly) {
  EXPECT_TRUE(is_app_origin("vq", "localhost"));
  const struct {
    const char* scheme;
    const char* host;
  } refused[] = {
      {"vq", "other"},        {"vq", ""},           {"https", "localhost"}, {"http", "localhost"},
      {"https", "vq.localhost"}, {"http", "ipc.localhost"}, {"file", ""},       {"about", ""},
      {"data", ""},            {"vq", "localhost."}, {"vq", "x.localhost"},  {"vqs", "localhost"},
      {"VQ", "localhost"},     {"", "localhost"},
  };
  for (const auto& r : refused) EXPECT_FALSE(is_app_origin(r.scheme, r.host)) << r.scheme << "://" << r.host;
}

TEST(AllowNavigation, AdmitsOnlyTheAppsOwnPages) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"vq://localhost/index.html", true},
      {"vq://localhost/console/index.html#/this-computer", true},
      {"vq://localhost", true},
      {"vq://localhost:1234/x?y#z", true},
      {"VQ://LOCALHOST/index.html", true},
      {"vq://user@localhost/index.html", true},
      {"vq://other/index.html", false},
      {"vq://localhost.evil.test/", false},
      {"vq://localhost@evil.test/", false},
      {"vq://evil.test/?localhost", false},
      {"vq://evil.test#@localhost", false},
      {"vq://localhost:abc/", false},
      {"vq:localhost/index.html", false},
      {"vq-app://localhost/index.html", false},
      {"blob:vq://localhost/2f0e", false},
      {"vq:/index.html", false},
      {"https://localhost/", false},
      {"http://vq.localhost/", false},
      {"https://help.example.test/legal/privacy/", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"data:text/html,<script>1</script>", false},
      {"javascript:alert(1)", false},
      {"", false},
      {"://localhost/", false},
      {" vq://localhost/", false},
      {"vq://local\thost/", false},
      {"vq://localhost\\@evil.test/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allow_navigation(c.url), c.allowed) << c.url;
}

}  // namespace
