#include "vq-signal/endpoint.hpp"

#include <gtest/gtest.h>

#include "ws_url.hpp"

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

TEST(SignalUrl, SplitsHostPortAndTarget) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* host_header;
    const char* target;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:8080/signal", false, "127.0.0.1", "8080", "127.0.0.1:8080", "/signal"},
      {"wss://api.example.org/api/signal?x=1#f", true, "api.example.org", "443", "api.example.org", "/api/signal?x=1"},
      {"ws://[::1]:9/a", false, "::1", "9", "[::1]:9", "/a"},
      {"ws://localhost", false, "localhost", "80", "localhost", "/"},
      {"wss://u:p@h.example:444?q", true, "h.example", "444", "h.example:444", "/?q"},
  };
  for (const auto& c : cases) {
    auto u = detail::parse_ws_url(c.url, c.tls);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->host_header, c.host_header) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
  for (auto bad : {"ws://:80/", "ws://h:0/", "ws://h:65536/", "ws://h:x/", "ws://[::1/"})
    EXPECT_FALSE(detail::parse_ws_url(bad, false)) << bad;
}

}  // namespace
}  // namespace vq::signal
