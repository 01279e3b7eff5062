#include "vq-signal/endpoint.hpp"

#include <gtest/gtest.h>

namespace vq::signal {
namespace {

TEST(EndpointPolicy, AcceptsTlsEverywhereAndPlainOnlyOnLoopback) {
  struct Case {
    const char* url;
    int verdict;  // 1 secure, 0 plain loopback, -1 insecure_url
  };
  const Case cases[] = {
      {"https://api.example.org/api", 1},
      {"wss://api.example.org:8443/api/signal", 1},
      {"https://user:pass@api.example.org/", 1},
      {"wss://10.0.0.1", 1},
      {"http://localhost/api", 0},
      {"http://localhost:8080/api", 0},
      {"http://127.0.0.1", 0},
      {"http://127.0.0.1:9/x", 0},
      {"ws://[::1]/api/signal", 0},
      {"ws://[::1]:8080/api/signal", 0},
      {"ws://127.0.0.1:8080/signal", 0},
      {"http://localhost#frag@ment", 0},
      {"http://localhost?q=a@b", 0},
      {"http://user@localhost/", -1},
      {"ws://user:pw@127.0.0.1:80/", -1},
      {"http://localhost.example.org/", -1},
      {"http://LOCALHOST/", -1},
      {"http://localhost./", -1},
      {"http://0.0.0.0/", -1},
      {"http://127.0.0.2/", -1},
      {"http://[::ffff:127.0.0.1]/", -1},
      {"http://api.example.org/", -1},
      {"ws://example.org/api/signal", -1},
      {"HTTPS://api.example.org/", -1},
      {"Wss://api.example.org/", -1},
      {"ftp://localhost/", -1},
      {"file:///etc/passwd", -1},
      {"localhost:8080", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    auto r = check_endpoint_url(c.url);
    if (c.verdict < 0) {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error().code(), SignalErrorCode::insecure_url) << c.url;
    } else {
      ASSERT_TRUE(r.ok()) << c.url;
      EXPECT_EQ(*r, c.verdict == 1) << c.url;
    }
  }
}

}  // namespace
}  // namespace vq::signal
