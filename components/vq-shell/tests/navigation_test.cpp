/*
 * Pins down which addresses count as the app's own. allow_navigation is given whole URLs parsed by
 * QUrl, so the parser's lower-casing and rejections are part of the result, while is_app_origin
 * gets scheme and host already separated and compares them exactly.
 */
#include <gtest/gtest.h>

#include "navigation.hpp"
#include "rules.hpp"

namespace vq::shell {
namespace {

TEST(Navigation, OnlyTheAppOrigin) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"vq://localhost/index.html", true},
      {"vq://localhost/console/index.html#/this-computer", true},
      {"vq://localhost:8080/index.html?x=1", true},  // ports, queries, fragments are not looked at
      {"VQ://LOCALHOST/index.html", true},            // scheme and host are parsed lower case
      {"vq://other/index.html", false},
      {"vq://app.localhost/index.html", false},
      {"vq://localhost.example.com/", false},
      {"http://localhost/index.html", false},
      {"https://localhost/index.html", false},
      {"https://app.example.com/", false},
      {"https://vq.localhost/index.html", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"data:text/html,<b>x</b>", false},
      {"javascript:alert(1)", false},
      {"blob:vq://localhost/2f0e", false},
      {"", false},
      {"vq://localhost", true},
      {"vq://user@localhost/index.html", true},
      {"vq://localhost.evil.test/", false},
      {"vq://localhost@evil.test/", false},
      {"vq://evil.test/?localhost", false},
      {"vq://evil.test#@localhost", false},
      {"vq://localhost:abc/", false},
      {"vq:localhost/index.html", false},
      {"vq-app://localhost/index.html", false},
      {"vq:/index.html", false},
      {"http://ipc.localhost/", false},
      {"://localhost/", false},
      {"vq://local\thost/", false},
      {"vq://localhost\\@evil.test/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allow_navigation(QUrl(QString::fromUtf8(c.url))), c.allowed) << c.url;
  }
}

TEST(Navigation, AppOriginIsExact) {
  EXPECT_TRUE(is_app_origin("vq", "localhost"));
  EXPECT_FALSE(is_app_origin("vq", ""));
  EXPECT_FALSE(is_app_origin("", "localhost"));
  EXPECT_FALSE(is_app_origin("vqs", "localhost"));
  const struct {
    const char* scheme;
    const char* host;
  } refused[] = {
      {"vq", "other"},  {"https", "localhost"}, {"http", "localhost"},    {"https", "vq.localhost"},
      {"http", "ipc.localhost"}, {"file", ""},   {"about", ""},            {"data", ""},
      {"vq", "localhost."}, {"vq", "x.localhost"}, {"VQ", "localhost"},
  };
  for (const auto& r : refused) EXPECT_FALSE(is_app_origin(r.scheme, r.host)) << r.scheme << "://" << r.host;
}

}  // namespace
}  // namespace vq::shell
