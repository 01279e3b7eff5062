// Single sign-on through a stand-in browser: the start call names the listener's port and the
// attempt's app state; the "browser" comes back to 127.0.0.1 with whatever the case needs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <thread>

#include "vq-app/shell/desktop_sso.hpp"

namespace vq::app::shell {
namespace {

using nlohmann::json;

// Holds a single token and ignores the target, which is enough because these tests use one config.
struct MemoryStore : CredentialStore {
  std::optional<std::string> token;
  std::optional<std::string> read(std::string_view) override { return token; }
  bool write(std::string_view, std::string_view secret) override {
    token = std::string(secret);
    return true;
  }
  bool remove(std::string_view) override {
    token.reset();
    return true;
  }
};

// Sends bytes to the listener (in pieces when asked) and gives back what it answered.
std::string send_to_listener(unsigned port, const std::vector<std::string>& pieces) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    // Returned in place of a reply, so that a failed connection shows up as readable text when
    // replies are compared.
    return "connect failed";
  }
  // MSG_NOSIGNAL is needed because the listener may already have closed the connection: without it
  // a late send would raise SIGPIPE and end the test program.
  for (const auto& p : pieces) {
    (void)::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
    // Gives the listener time to read each piece on its own. Sent back to back, the pieces could
    // arrive joined and the split would not be tested.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[512];
  // Reads until the listener closes or the connection fails, so a connection dropped without a
  // reply gives an empty string.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, std::size_t(n));
  ::close(fd);
  return reply;
}

// Plays both the server and the browser. The start request is recorded, the browser thread takes
// the port and app state from it and makes the visits that browse returns, and their replies are
// collected in order.
class Sso : public ::testing::Test {
 protected:
  void SetUp() override {
    DesktopAuthServices s;
    s.post = [this](std::string_view path, const json& body) -> std::optional<ApiAnswer> {
      paths.emplace_back(path);
      // Any other path counts as the finish call and gets finish_answer, which is unreachable
      // until a test sets it.
      if (path == "/auth/desktop/sso/start") {
        start = body;
        return ApiAnswer{200, {{"url", url}}};
      }
      finish = body;
      return finish_answer;
    };
    s.store = store;
    s.acquire_lock = []() -> std::shared_ptr<void> { return std::make_shared<int>(0); };
    s.open_browser = [this](std::string_view opened_url) {
      opened.emplace_back(opened_url);
      // Relies on the start request having been sent before the browser is opened. Otherwise start
      // is still null and at() throws.
      const unsigned port = start.at("port").get<unsigned>();
      const std::string state = start.at("appState").get<std::string>();
      // The visits need their own thread so that open_browser can return and the attempt can go on
      // to wait for them. browse must be set by then, since calling an empty std::function throws,
      // and in a thread that ends the program.
      browser = std::thread([this, port, state] {
        for (auto& request : browse(state)) replies.push_back(send_to_listener(port, request));
      });
      return true;
    };
    config = std::make_shared<DesktopAuthConfig>("https://help.example.test/api", s);
  }
  // Destroying a std::thread that is still joinable ends the program, so the browser is joined
  // here if a test left without doing so.
  void TearDown() override {
    if (browser.joinable()) browser.join();
  }
  // Joins the browser before returning, so a test can read replies without racing the thread that
  // fills them.
  vq::Result<SsoCallback, AuthError> run(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto r = run_sso_start(*config, "ada@example.com", wait);
    if (browser.joinable()) browser.join();
    return r;
  }

  std::string url = "https://idp.example.test/authorize?x=1";
  // The outer list holds the connections, made one after another. Each inner list holds the pieces
  // sent on that connection.
  std::function<std::vector<std::vector<std::string>>(const std::string& state)> browse;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<DesktopAuthConfig> config;
  std::vector<std::string> paths, opened, replies;
  json start, finish;
  std::optional<ApiAnswer> finish_answer;
  std::thread browser;
};

// Values may have 1 to 128 characters from letters, digits, "-" and "_". Nothing is
// percent-decoded, so an escaped value is refused as it stands. The name has to match in full:
// xcode does not count as code.
TEST(SsoParts, SplitQueryTakesPlainValuesOnly) {
  EXPECT_EQ(split_query("a=1&code=abc_-9", "code"), "abc_-9");
  EXPECT_EQ(split_query("code=a%2F&code=good", "code"), "good");  // a bad value is skipped
  EXPECT_EQ(split_query("code=a.b", "code"), std::nullopt);
  EXPECT_EQ(split_query("code=a~b", "code"), std::nullopt);
  EXPECT_EQ(split_query("code=" + std::string(129, 'a'), "code"), std::nullopt);
  EXPECT_EQ(split_query("code=" + std::string(128, 'a'), "code"), std::string(128, 'a'));
  EXPECT_EQ(split_query("code&code=", "code"), std::nullopt);
  EXPECT_EQ(split_query("xcode=1", "code"), std::nullopt);
}

TEST(SsoParts, VerifierAndChallengeAreBase64UrlOfRightLength) {
  const auto v = random_token_b64();
  ASSERT_TRUE(v);
  // 43 characters is the unpadded base64url length of 32 bytes: ten groups of three bytes give 40
  // characters and the last two bytes give 3.
  EXPECT_EQ(v->size(), 43u);
  EXPECT_EQ(v->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(random_token_b64(), v);
  // As computed independently (Python hashlib + base64.urlsafe_b64encode).
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mJ92K9qXsyBcFyBzUpcdCb1q6v4vcY"), "xUyvaX4cGK-q8x9ZtbwTj8299JZeKttXwo7ZTFqc7c4");
}

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// Six connections reach one listener, and only the last carries the right app state in a readable
// GET. The five before must neither end the attempt nor use up the listener.
TEST_F(Sso, StrayRequestsDoNotEndTheWaitAndTheRightStateDoes) {
  browse = [](const std::string& state) {
    return std::vector<std::vector<std::string>>{
        {get("/sso?app_state=someone-else&code=c1")},                        // 404, wait on
        {"POST /sso?app_state=" + state + "&code=c1 HTTP/1.1\r\n\r\n"},      // no reply
        {"GET /sso?app_state=\xff HTTP/1.1\r\n\r\n"},                       // not UTF-8: no reply
        {std::string(8200, 'x')},                                              // no line end: dropped
        {get("/favicon.ico")},                                                 // 404
        {"GET /sso?app_st", "ate=" + state + "&code=the-code HTTP/1.1\r", "\n\r\n"},  // in pieces
    };
  };
  // The token stored when the attempt begins comes back as the snapshot, which the finish step
  // later compares with the store.
  store->token = "before";
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().code;
  EXPECT_EQ(r.value().code, "the-code");
  EXPECT_EQ(r.value().snapshot, "before");
  // The server gets only the challenge at the start. The verifier handed back must hash to that
  // same challenge, or the finish call could not prove that it belongs to this attempt.
  EXPECT_EQ(pkce_challenge(r.value().verifier), start["challenge"]);
  EXPECT_EQ(start["email"], "ada@example.com");
  EXPECT_EQ(opened, std::vector<std::string>{url});
  ASSERT_EQ(replies.size(), 6u);
  EXPECT_EQ(replies[0], sso_not_found_reply());
  EXPECT_EQ(replies[1], "");
  EXPECT_EQ(replies[2], "");
  EXPECT_EQ(replies[3], "");
  EXPECT_EQ(replies[4], sso_not_found_reply());
  EXPECT_EQ(replies[5], sso_done_reply());
  // The length must equal the number of bytes in the page, so changing the page's text changes
  // this number too.
  EXPECT_NE(replies[5].find("Content-Length: 149\r\n"), std::string::npos);
}

// With the right app state the callback ends the attempt whatever else it carries. An error wins
// over a code, and a missing or malformed code gives sso_expired instead of more waiting.
TEST_F(Sso, CallbackOutcomes) {
  struct Case {
    std::string query;  // after the app state
    std::optional<std::string> code;
    std::optional<AuthError> error;
  };
  const std::vector<Case> cases = {
      {"&error=access_denied&code=c1", std::nullopt, AuthError{"access_denied", 403}},  // error wins
      {"&code=a%2Fb", std::nullopt, AuthError{"sso_expired", 0}},
      {"", std::nullopt, AuthError{"sso_expired", 0}},
      {"&code=ok-1", "ok-1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Captures the row by reference, which works because run joins the browser thread before the
    // loop moves on.
    browse = [&](const std::string& state) {
      return std::vector<std::vector<std::string>>{{get("/sso?app_state=" + state + c.query)}};
    };
    auto r = run();
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r.value().code, *c.code);
    }
  }
}

// The server's answer itself is fine, but its URL is not https. The check comes before
// open_browser, so no browser thread starts and browse can stay unset.
TEST_F(Sso, PlainHttpProviderIsRefusedWithoutOpeningTheBrowser) {
  url = "http://idp.example.test/authorize";
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (AuthError{"sso_provider_unavailable", 0}));
  EXPECT_TRUE(opened.empty());
}

// A local program trickling one byte at a time cannot hold the listener: its connection is
// dropped after its own short limit, and the browser's callback behind it still comes through
// within the attempt.
TEST_F(Sso, ATricklingConnectionIsDroppedAndTheCallbackBehindItServed) {
  std::thread trickler;
  std::atomic<bool> dropped = false;
  // Runs on the browser thread, which is where trickler gets assigned. run joins that thread
  // first, so the test may touch trickler after it returns.
  browse = [&](const std::string& state) {
    const unsigned port = start.at("port").get<unsigned>();
    trickler = std::thread([port, &dropped] {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(std::uint16_t(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // one byte every 50 ms for up to a minute, until the listener lets go
        for (int i = 0; i < 1200 && ::send(fd, "G", 1, MSG_NOSIGNAL) == 1; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        dropped = true;
      }
      ::close(fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the trickler goes first
    return std::vector<std::vector<std::string>>{{get("/sso?app_state=" + state + "&code=behind")}};
  };
  auto r = run(std::chrono::seconds(20));
  // Joined before the first ASSERT: a failing ASSERT leaves the test at once, and destroying a
  // running thread would end the program.
  trickler.join();
  ASSERT_TRUE(r.ok()) << r.error().code;
  EXPECT_EQ(r.value().code, "behind");
  EXPECT_TRUE(dropped);
}

// The browser opens but makes no connection, so only the wait limit can end the attempt. It is set
// to 300 ms in place of the default 10 s to keep the test short.
TEST_F(Sso, NobodyReturningEndsInTimeout) {
  browse = [](const std::string&) { return std::vector<std::vector<std::string>>{}; };
  auto r = run(std::chrono::milliseconds(300));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (AuthError{"sso_timeout", 0}));
}

TEST_F(Sso, FinishStoresOrPassesTheNextStepOnOrSeesItWasSuperseded) {
  // No snapshot means that nothing was stored when the attempt began. The store is still empty, so
  // the finish may go ahead.
  SsoCallback callback{"c1", "v1", std::nullopt};
  finish_answer = ApiAnswer{200, {{"accessToken", "at"}, {"refreshToken", "t-sso"}}};
  auto r = run_sso_finish(*config, callback);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(finish, (json{{"code", "c1"}, {"verifier", "v1"}}));
  EXPECT_FALSE(r.value().contains("refreshToken"));
  EXPECT_EQ(store->token, "t-sso");

  // A sign-in completed while the browser was open: the older attempt does not overwrite it.
  paths.clear();
  // The snapshot says "older" but the store holds t-sso, so another sign-in came first. This is
  // found before any request, and the code c2 is not sent.
  r = run_sso_finish(*config, SsoCallback{"c2", "v2", "older"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (AuthError{"sso_superseded", 0}));
  EXPECT_TRUE(paths.empty());
  EXPECT_EQ(store->token, "t-sso");

  finish_answer = ApiAnswer{200, {{"ssoPasswordRequired", true}, {"confirmToken", "k"}, {"refreshToken", "x"}}};
  // The snapshot matches the store this time. The answer asks for a further step, so the refresh
  // token in it is neither stored nor shown to the caller, and t-sso stays.
  r = run_sso_finish(*config, SsoCallback{"c3", "v3", "t-sso"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), (json{{"ssoPasswordRequired", true}, {"confirmToken", "k"}}));
  EXPECT_EQ(store->token, "t-sso");
}

}  // namespace
}  // namespace vq::app::shell
