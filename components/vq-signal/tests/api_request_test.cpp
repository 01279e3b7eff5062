/*
 * Checks the HTTP calls of the signalling client against a local stub server. Each test sets a
 * canned reply, makes a call, then compares the result and often the raw request the stub
 * recorded. The first tests cover the generic JSON POST, its limits and its URL policy; the later
 * ones cover guest sessions, code redemption, device deregistration and the size-limited GET built
 * for downloads. The status tables matter most, since each call has its own idea of success.
 */
#include <gtest/gtest.h>

#include "http_client.hpp"
#include "http_stub.hpp"
#include "vq-proto/constants.hpp"
#include "vq-signal/api.hpp"
#include "vq-signal/device_auth.hpp"
#include "vq-signal/guest.hpp"
#include "vq-signal/http_get.hpp"

namespace vq::signal {
namespace {

using testing::HttpStub;

std::string header_value(const std::string& head, const std::string& name) {
  const auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<none>";
  const auto start = at + 4 + name.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

class ApiRequest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the recorded requests start empty every
  // time.
  HttpStub stub;
};

TEST_F(ApiRequest, SendsTheExactJsonFormWithAndWithoutToken) {
  // The canned reply stays in force until it is replaced; all three posts below get it.
  stub.reply_status(200, R"({"ok":true})");
  Json body = Json::object();
  body["zeta"] = 1;
  body["alpha"] = Json{{"b", "x"}};
  // Trailing slashes on the base URL must not reach the request line, which is expected to start
  // with a single slash.
  auto r = post_json(stub.base_url() + "//", "/guest/sessions", body);
  ASSERT_TRUE(r.ok()) << r.error().describe();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, Json({{"ok", true}}));
  ASSERT_TRUE(post_json(stub.base_url(), "/auth/desktop/refresh", Json::object(), "tok-123").ok());
  // An empty token is not the same as no token: it still sends the header, with nothing after
  // "Bearer ".
  ASSERT_TRUE(post_json(stub.base_url() + "/", "/x", Json::object(), "").ok());

  const auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].head.substr(0, reqs[0].head.find("\r\n")), "POST /guest/sessions HTTP/1.1");
  EXPECT_EQ(header_value(reqs[0].head, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(header_value(reqs[0].head, "Authorization"), "<none>");
  // Keys keep their insertion order, zeta before alpha, and the text is indented by two spaces.
  // Both are part of the expected bytes, so a sorted or compact serializer would fail here.
  EXPECT_EQ(reqs[0].body, "{\n  \"zeta\": 1,\n  \"alpha\": {\n    \"b\": \"x\"\n  }\n}");
  EXPECT_EQ(header_value(reqs[1].head, "Authorization"), "Bearer tok-123");
  EXPECT_EQ(reqs[1].body, "{}");
  EXPECT_EQ(header_value(reqs[2].head, "Authorization"), "Bearer ");
  EXPECT_EQ(reqs[2].head.substr(0, reqs[2].head.find("\r\n")), "POST /x HTTP/1.1");
}

TEST_F(ApiRequest, EveryStatusIsAReplyAndOnlyJsonBodiesAreRead) {
  struct Case {
    int status;
    std::string body;
    std::string type;
    Json expected;
  };
  // A body that is empty, not JSON or cut short, such as "[1,2", is read as null without failing
  // the call. A bare JSON string is accepted as it is.
  const Case cases[] = {
      {204, "", "", nullptr},
      {502, "<html>bad gateway</html>", "text/html", nullptr},
      {400, R"({"error":"invalid"})", "application/json", Json{{"error", "invalid"}}},
      {200, "[1,2", "application/json", nullptr},
      {500, "\"text\"", "application/json", Json("text")},
  };
  for (const auto& c : cases) {
    stub.reply_status(c.status, c.body, c.type);
    auto r = post_json(stub.base_url(), "/p", Json::object());
    ASSERT_TRUE(r.ok()) << c.status;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.expected) << c.status;
  }
}

TEST_F(ApiRequest, DoesNotFollowRedirectsWithTheToken) {
  // 307 asks a client to repeat the same POST elsewhere, which would carry the token along. The
  // single recorded request and the returned 307 show that the redirect is handed to the caller
  // instead.
  stub.reply("HTTP/1.1 307 X\r\nLocation: http://127.0.0.1:1/steal\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto r = post_json(stub.base_url(), "/p", Json::object(), "secret-token");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(stub.requests().size(), 1u);
}

TEST_F(ApiRequest, HostileRepliesGiveClearTransportErrorsWithoutSecrets) {
  // A reply body far above the limit.
  const std::string huge = "[" + std::string(2 << 20, ' ') + "]";
  // 2 << 20 is 2097152 blanks, so with its brackets the body has 2097154 bytes. It is valid JSON,
  // so only its size can make the call fail.
  stub.reply_status(200, huge);
  auto r = post_json(stub.base_url(), "/p", Json::object(), "secret-token");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), SignalErrorCode::transport);
  EXPECT_EQ(r.error().text().find("secret-token"), std::string::npos);

  // Deep nesting within the limit is refused as JSON, not a crash.
  stub.reply_status(200, std::string(400000, '[') + std::string(400000, ']'));
  // These 800000 bytes nest 400000 levels deep. The call still has to return a reply, since
  // unreadable JSON is not a transport error.
  auto deep = post_json(stub.base_url(), "/p", Json::object());
  ASSERT_TRUE(deep.ok());

  // A token that cannot stand in a header is refused before anything is sent.
  const auto before = stub.requests().size();
  // The last case passes its length of 3, because a string_view made from the bare literal would
  // end at the zero byte and hold just "a".
  for (std::string_view bad : {std::string_view("a\r\nX-Evil: 1"), std::string_view("a\nb"), std::string_view("a\x7f"), std::string_view("a\0b", 3)}) {
    auto t = post_json(stub.base_url(), "/p", Json::object(), bad);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().code(), SignalErrorCode::transport);
    EXPECT_EQ(t.error().text().find(bad), std::string::npos);
  }
  // The count is unchanged, so the four tokens were refused before any request reached the stub.
  EXPECT_EQ(stub.requests().size(), before);

  // A body that cannot be serialized (not UTF-8).
  auto s = post_json(stub.base_url(), "/p", Json{{"x", "\xff"}});
  // The byte 0xFF never occurs in UTF-8. The failure to serialize must come back as an error value
  // and not escape as an exception.
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code(), SignalErrorCode::transport);
}

TEST_F(ApiRequest, AServerThatNeverAnswersEndsAtTheLimit) {
  // With an empty reply the client gets no answer, and the 300 ms limit has to end the call. The
  // normal limit is only compared as a constant, so that the test need not wait 15 seconds.
  stub.reply("");
  auto r = detail::post_raw(stub.base_url(), "/p", "{}", std::nullopt, std::chrono::milliseconds(300));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), SignalErrorCode::transport);
  EXPECT_EQ(detail::kApiRequestLimit, std::chrono::seconds(15));
}

TEST(ApiRequestPolicy, RefusedUrlsAndDeadServers) {
  // The three URLs fail for different reasons: plain HTTP to a host that is not local, a scheme
  // other than HTTP, and user information even though the host is local. All three calls must
  // apply the same policy.
  for (auto url : {"http://example.org", "ftp://localhost", "http://user@localhost"}) {
    auto r = post_json(url, "/p", Json::object());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), SignalErrorCode::insecure_url);
    auto g = create_guest_session(url);
    EXPECT_EQ(g.error().code(), SignalErrorCode::insecure_url);
    auto d = redeem_code(url, "0123456789");
    EXPECT_EQ(d.error().code(), SignalErrorCode::insecure_url);
  }
  // Port 1 on loopback: nothing listens.
  auto r = post_json("http://127.0.0.1:1", "/p", Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), SignalErrorCode::transport);
  // The text depends on the platform, so the test only asks that there is one.
  EXPECT_FALSE(r.error().text().empty());
}

// Status tables of the three requests.
struct StatusCase {
  int status;
  SignalError expected;
};

// Success for this call is 201, so even 200 is an error. The body sent with each status is a
// complete guest reply, which proves that the status alone decides.
TEST_F(ApiRequest, GuestStatusesMapToErrors) {
  const StatusCase cases[] = {
      {200, SignalError::transport("HTTP 200")}, {400, SignalError::transport("HTTP 400")},
      {403, SignalError::transport("HTTP 403")}, {429, SignalError::rate_limited()},
      {500, SignalError::transport("HTTP 500")}, {503, SignalError::unavailable()},
      {302, SignalError::transport("HTTP 302")},
  };
  for (const auto& c : cases) {
    stub.reply_status(c.status, R"({"code":"0123456789","sessionId":"s","participantId":"p","token":"t"})");
    auto r = create_guest_session(stub.base_url());
    ASSERT_FALSE(r.ok()) << c.status;
    EXPECT_EQ(r.error(), c.expected) << c.status;
  }
  // Creating a guest session sends an empty object, not an empty body.
  EXPECT_EQ(stub.requests().back().body, "{}");
}

TEST_F(ApiRequest, GuestRepliesAreReadStrictly) {
  const auto bad_reply = SignalError::protocol(protocol_text::unexpected_guest_session_response);
  const auto bad_code = SignalError::protocol(protocol_text::unexpected_guest_code);
  struct Case {
    std::string body;
    std::optional<SignalError> error;
    std::uint64_t expires_in = 0;
    std::uint64_t code_expires_in = 600;
  };
  // The lifetimes are optional: a negative, fractional or text value falls back to the default, 0
  // for expiresIn and 600 for codeExpiresIn. The other four fields must be strings, and the code
  // must be exactly ten digits. A code of the wrong form has its own error text, while a code of
  // the wrong type counts as an unexpected reply.
  const Case cases[] = {
      {R"({"code":"0123456789","sessionId":"s","participantId":"p","token":"t","expiresIn":3600,"codeExpiresIn":300})",
       std::nullopt, 3600, 300},
      {R"({"code":"0123456789","sessionId":"s","participantId":"p","token":"t","codeExpiresIn":-5})", std::nullopt},
      {R"({"code":"0123456789","sessionId":"s","participantId":"p","token":"t","codeExpiresIn":1.5,"expiresIn":"9"})",
       std::nullopt},
      {R"({"code":"012345678","sessionId":"s","participantId":"p","token":"t"})", bad_code},
      {R"({"code":"01234567890","sessionId":"s","participantId":"p","token":"t"})", bad_code},
      {R"({"code":"01234a6789","sessionId":"s","participantId":"p","token":"t"})", bad_code},
      {R"({"code":123,"sessionId":"s","participantId":"p","token":"t"})", bad_reply},
      {R"({"sessionId":"s","participantId":"p","token":"t"})", bad_reply},
      {R"({"code":"0123456789","participantId":"p","token":"t"})", bad_reply},
      {R"({"code":"0123456789","sessionId":"s","participantId":"p","token":7})", bad_reply},
      {"not json", bad_reply},
      {"", bad_reply},
  };
  for (const auto& c : cases) {
    stub.reply_status(201, c.body);
    auto r = create_guest_session(stub.base_url());
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error(), *c.error) << c.body;
    } else {
      ASSERT_TRUE(r.ok()) << c.body;
      EXPECT_EQ(r->code, "0123456789");
      EXPECT_EQ(r->token, "t");
      EXPECT_EQ(r->expires_in, c.expires_in) << c.body;
      EXPECT_EQ(r->code_expires_in, c.code_expires_in) << c.body;
    }
  }
}

// A complete redeem reply. It accompanies the failing statuses below and is the base for the
// altered copies, each of which changes one field.
const char* kRedeemOk =
    R"({"sessionId":"s1","participantId":"p1","token":"t1","expiresIn":900,)"
    R"("organization":{"name":"Acme","verificationLevel":"domain","branding":{"name":"Acme","domain":"acme.example"}},)"
    R"("technician":{"displayName":"Tess"}})";

TEST_F(ApiRequest, RedeemStatusesAndReplies) {
  // Here 200 is the success and 201 the error, the reverse of guest creation. 400 means a wrong
  // code, and 503 has no special meaning as it has there.
  const StatusCase cases[] = {
      {201, SignalError::transport("HTTP 201")}, {400, SignalError::invalid_code()},
      {429, SignalError::rate_limited()},        {503, SignalError::transport("HTTP 503")},
      {404, SignalError::transport("HTTP 404")},
  };
  for (const auto& c : cases) {
    stub.reply_status(c.status, kRedeemOk);
    auto r = redeem_code(stub.base_url(), "0123456789");
    ASSERT_FALSE(r.ok()) << c.status;
    EXPECT_EQ(r.error(), c.expected) << c.status;
  }
  EXPECT_EQ(stub.requests().back().body, "{\n  \"code\": \"0123456789\"\n}");
  EXPECT_EQ(header_value(stub.requests().back().head, "Authorization"), "<none>");

  stub.reply_status(200, kRedeemOk);
  auto ok = redeem_code(stub.base_url(), "0123456789");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->session_id, "s1");
  EXPECT_EQ(ok->participant_id, "p1");
  EXPECT_EQ(ok->token, "t1");
  EXPECT_EQ(ok->expires_in, 900u);
  EXPECT_EQ(ok->organization_name, "Acme");
  EXPECT_EQ(ok->verification_level, "domain");
  EXPECT_EQ(ok->technician_display_name, "Tess");
  ASSERT_TRUE(ok->branding);
  EXPECT_EQ(ok->branding->domain, "acme.example");

  const auto bad = SignalError::protocol(protocol_text::unexpected_redeem_response);
  Json missing_tech = Json::parse(kRedeemOk);
  missing_tech.erase("technician");
  Json bad_branding = Json::parse(kRedeemOk);
  // A branding name of 41 characters is refused, but only the branding is dropped and the redeem
  // still succeeds. A missing technician or a numeric level fails the whole reply.
  bad_branding["organization"]["branding"]["name"] = std::string(41, 'x');
  Json level_number = Json::parse(kRedeemOk);
  level_number["organization"]["verificationLevel"] = 2;

  stub.reply_status(200, missing_tech.dump());
  // The code "1" is sent as it is; its form is not checked locally, so the reply alone decides the
  // result.
  EXPECT_EQ(redeem_code(stub.base_url(), "1").error(), bad);
  stub.reply_status(200, level_number.dump());
  EXPECT_EQ(redeem_code(stub.base_url(), "1").error(), bad);
  stub.reply_status(200, "");
  // A body that is not JSON is a transport error here, while JSON of the wrong shape is a protocol
  // error. Guest creation reports both as protocol errors.
  EXPECT_EQ(redeem_code(stub.base_url(), "1").error().code(), SignalErrorCode::transport);
  stub.reply_status(200, "<html>");
  EXPECT_EQ(redeem_code(stub.base_url(), "1").error().code(), SignalErrorCode::transport);
  stub.reply_status(200, bad_branding.dump());
  auto no_branding = redeem_code(stub.base_url(), "1");
  ASSERT_TRUE(no_branding.ok());
  EXPECT_FALSE(no_branding->branding);
}

TEST_F(ApiRequest, DeregistrationIsSignedAndItsStatusesMap) {
  const auto key = *core::DeviceKey::generate();
  // 200 is a failure for this call too; only the two statuses further down count as done.
  const StatusCase failures[] = {
      {200, SignalError::transport("HTTP 200")}, {403, SignalError::forbidden()},
      {429, SignalError::rate_limited()},        {401, SignalError::transport("HTTP 401")},
  };
  for (const auto& c : failures) {
    stub.reply_status(c.status);
    auto r = deregister_device(stub.base_url(), "dev-9", key);
    ASSERT_FALSE(r.ok()) << c.status;
    EXPECT_EQ(r.error(), c.expected) << c.status;
  }
  // 404 is accepted like 204, so a device the server does not find counts as deregistered.
  for (int ok_status : {204, 404}) {
    stub.reply_status(ok_status);
    EXPECT_TRUE(deregister_device(stub.base_url(), "dev-9", key).ok()) << ok_status;
  }

  const auto req = stub.requests().back();
  EXPECT_EQ(req.head.substr(0, req.head.find("\r\n")), "POST /devices/deregister HTTP/1.1");
  EXPECT_EQ(header_value(req.head, "Authorization"), "<none>");
  const Json body = Json::parse(req.body);
  ASSERT_EQ(body.size(), 3u);
  EXPECT_EQ(body.begin().key(), "deviceId");
  EXPECT_EQ(body["deviceId"], "dev-9");
  const auto issued_at = body["issuedAt"].get<std::uint64_t>();
  // The bound has the size of a Unix time in milliseconds. A value in seconds would be about a
  // thousand times smaller and fail.
  EXPECT_GT(issued_at, 1'600'000'000'000u);
  const auto sig_text = body["signature"].get<std::string>();
  // An Ed25519 signature has 64 bytes, or 512 bits. At 6 bits per character that takes 86
  // characters without padding.
  ASSERT_EQ(sig_text.size(), 86u);
  EXPECT_EQ(sig_text.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Ed25519 is deterministic, so signing the same message again must give the same bytes. This
  // ties the signature that was sent to this device ID and issue time.
  const auto signature = sign_ed25519(key, deregister_message("dev-9", issued_at));
  EXPECT_EQ(base64url_unpadded(signature), sig_text);
  EXPECT_TRUE(core::verify_ed25519(key.public_key(), deregister_message("dev-9", issued_at), signature));

  // The signed bytes are the context, a zero byte, the ID, a colon and the time in decimal.
  const auto m = deregister_message("d", 12);
  EXPECT_EQ(std::string(m.begin(), m.end()),
            std::string(constants::kDeviceDeregisterContext) + std::string(1, '\0') + "d:12");
}

TEST(DeviceAuthMessage, IsContextZeroChallengeAndId) {
  const auto empty = device_auth_message({}, "dev");
  // The context takes 25 bytes and the zero byte makes 26. A 32-byte challenge then fills
  // positions 26 to 57, so the ID starts at 58, as the checks below confirm.
  EXPECT_EQ(empty.size(), 26u + 3u);
  EXPECT_EQ(std::string(empty.begin(), empty.end()),
            std::string(constants::kDeviceAuthContext) + std::string(1, '\0') + "dev");
  const std::vector<std::uint8_t> challenge(32, 0xAB);
  const auto full = device_auth_message(challenge, "dev");
  EXPECT_EQ(full.size(), 58u + 3u);
  EXPECT_EQ(full[25], 0);
  EXPECT_EQ(full[26], 0xAB);
  EXPECT_EQ(full[57], 0xAB);
  EXPECT_EQ(full[58], 'd');
}

// A bounded GET: the body up to its limit; one byte more, with or without a declared length,
// ends the request; only 200 is an answer.
TEST_F(ApiRequest, BoundedGet) {
  struct Case {
    std::string raw;
    std::string expected;  // the body, or the error's text
  };
  const std::string ten(10, 'b');
  // Without a Content-Length the body ends when the connection closes, so the limit has to be
  // applied while reading.
  const auto plain = [](const std::string& body) { return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body; };
  const auto sized = [](const std::string& body, std::size_t length) {
    return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + body;
  };
  // The limit is 10 bytes: ten pass and eleven fail, whether or not the length is declared.
  const Case cases[] = {
      {sized(ten, 10), ten},
      {plain(ten), ten},
      {sized(ten + "b", 11), "reply body too large"},
      {plain(ten + "b"), "reply body too large"},
      {plain(std::string(1 << 20, 'b')), "reply body too large"},
      {"HTTP/1.1 404 No\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", "HTTP 404"},
      {"HTTP/1.1 302 Elsewhere\r\nLocation: /x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", "HTTP 302"},
  };
  for (const auto& c : cases) {
    stub.reply(c.raw);
    auto r = http_get_limited(stub.base_url() + "/download/x.bin", 10, std::chrono::seconds(10));
    // Folds body and error text into one string, so that a single comparison covers both outcomes.
    const std::string got = r.ok() ? std::string(r->begin(), r->end()) : r.error().text();
    EXPECT_EQ(got, c.expected) << c.raw.substr(0, 60);
  }
  EXPECT_EQ(stub.requests().front().head.substr(0, stub.requests().front().head.find("\r\n")),
            "GET /download/x.bin HTTP/1.1");
  // The GET follows the same URL policy as the posts.
  auto refused = http_get_limited("http://example.org/x", 10, std::chrono::seconds(1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), SignalErrorCode::insecure_url);
}

}  // namespace
}  // namespace vq::signal
