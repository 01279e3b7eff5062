// The device's side: its proof, the answers to it, the events of its connection, and its
// requests to the organization API.
#include <gtest/gtest.h>

#include "http_stub.hpp"
#include "vq-proto/constants.hpp"
#include "vq-signal/device_auth.hpp"
#include "vq-signal/device_calls.hpp"
#include "vq-signal/device_client.hpp"

namespace vq::signal {
namespace {

using testing::HttpStub;
using vq::core::Ceiling;
using vq::core::ConsentMode;
using vq::core::DeviceKey;

DeviceKey key_of(std::uint8_t fill) {
  vq::core::Ed25519Seed seed;
  seed.fill(fill);
  return *DeviceKey::from_seed(seed);
}

TEST(DeviceProof, SignsContextZeroChallengeAndIdDeterministically) {
  const auto key = key_of(7);
  const std::vector<std::uint8_t> c1{1, 2, 3}, c2{1, 2, 4};
  const auto a = build_device_proof(c1, "dev-1", key);
  EXPECT_EQ(a.device_id, "dev-1");
  EXPECT_TRUE(a.in_session_id.empty());
  ASSERT_EQ(a.signature.size(), 64u);
  EXPECT_EQ(a.signature, build_device_proof(c1, "dev-1", key).signature);
  EXPECT_NE(a.signature, build_device_proof(c2, "dev-1", key).signature);
  EXPECT_NE(a.signature, build_device_proof(c1, "dev-2", key).signature);

  std::vector<std::uint8_t> message(constants::kDeviceAuthContext.begin(), constants::kDeviceAuthContext.end());
  message.push_back(0);
  message.insert(message.end(), c1.begin(), c1.end());
  for (char ch : std::string("dev-1")) message.push_back(static_cast<std::uint8_t>(ch));
  EXPECT_TRUE(vq::core::verify_ed25519(key.public_key(), message, a.signature));
}

TEST(DeviceProof, AnswerTable) {
  auto reply = [](sig::ErrorCode code) {
    sig::ErrorReply r;
    r.code = code;
    return Incoming{IncomingPayload{1, 0, Payload{r}}};
  };
  const SignalError expected_online = SignalError::protocol(protocol_text::expected_device_online);
  const struct {
    Incoming in;
    SignalError error;
  } cases[] = {
      {reply(sig::ErrorCode::ERROR_CODE_UNSUPPORTED_VERSION), SignalError::unsupported_version()},
      {reply(sig::ErrorCode::ERROR_CODE_UNAUTHENTICATED), SignalError::unauthenticated()},
      {reply(sig::ErrorCode::ERROR_CODE_FORBIDDEN), SignalError::forbidden()},
      {reply(sig::ErrorCode::ERROR_CODE_RATE_LIMITED), SignalError::protocol(protocol_text::refused_by_server)},
      {ClosedByServer{4403}, SignalError::removed()},
      {ClosedByServer{4401}, SignalError::unauthenticated()},
      {ClosedByServer{1000}, expected_online},
      {ClosedByServer{std::nullopt}, expected_online},
      {IncomingPayload{1, 0, Payload{ses::Authenticated{}}}, expected_online},
      {SignalError::transport("reset"), SignalError::transport("reset")},
  };
  for (const auto& c : cases) EXPECT_EQ(device_proof_answer_error(c.in), c.error);
  EXPECT_EQ(SignalError::removed().describe(), "removed");
}

TEST(DeviceEvents, OnlyTheFourKindsPassAndClosedIsLast) {
  sig::Envelope e;
  e.set_session_request().session_id = "s1";
  EXPECT_TRUE(std::holds_alternative<device_event::SessionRequest>(*payload_to_device_event(std::move(e.payload))));
  e.set_signed_wake().key_id = "k";
  EXPECT_TRUE(std::holds_alternative<device_event::SignedWake>(*payload_to_device_event(std::move(e.payload))));
  e.set_error_reply().message = "m";
  EXPECT_TRUE(std::holds_alternative<device_event::ErrorReply>(*payload_to_device_event(std::move(e.payload))));
  e.set_device_online().device_id = "d";
  EXPECT_TRUE(std::holds_alternative<device_event::DeviceOnline>(*payload_to_device_event(std::move(e.payload))));
  e.set_session_update();
  EXPECT_FALSE(payload_to_device_event(std::move(e.payload)));
  e.set_grant_update();
  EXPECT_FALSE(payload_to_device_event(std::move(e.payload)));

  DeviceEventQueue q;
  int notified = 0;
  q.set_notify([&] { ++notified; });
  q.push(device_event::ErrorReply{1, "x"});
  q.push(device_event::Closed{4403});
  q.end();
  q.push(device_event::ErrorReply{2, "after the end"});
  EXPECT_EQ(notified, 3);
  EXPECT_FALSE(q.ended());
  EXPECT_TRUE(std::holds_alternative<device_event::ErrorReply>(*q.try_next()));
  auto closed = q.next_for(std::chrono::milliseconds(0));
  ASSERT_TRUE(closed);
  EXPECT_EQ(std::get<device_event::Closed>(*closed).code, 4403);
  EXPECT_TRUE(q.ended());
  EXPECT_FALSE(q.next_for(std::chrono::milliseconds(1)));
}

TEST(DeviceCalls, CeilingJsonCarriesFileTransferOnlyWhenAllowed) {
  EXPECT_EQ(ceiling_json(Ceiling{ConsentMode::notify, true, true, false, false}).dump(),
            R"({"allowControl":true,"allowSecureDesktop":false,"allowView":true,"consentMode":"notify"})");
  EXPECT_EQ(ceiling_json(Ceiling{ConsentMode::ask_if_present, true, false, true, true}).dump(),
            R"({"allowControl":false,"allowFileTransfer":true,"allowSecureDesktop":true,"allowView":true,)"
            R"("consentMode":"ask_if_present"})");
}

TEST(DeviceCalls, EnrollReplyTable) {
  const struct {
    int status;
    const char* body;
    std::optional<SignalError> error;
    std::optional<std::string> org;
  } cases[] = {
      {201, R"({"deviceId":"d1","organizationId":"o1"})", std::nullopt, "o1"},
      {201, R"({"deviceId":"d1","organizationId":""})", std::nullopt, std::nullopt},
      {201, R"({"deviceId":""})", SignalError::protocol(kUnexpectedEnrollResponse), std::nullopt},
      {201, R"({"deviceId":5})", SignalError::protocol(kUnexpectedEnrollResponse), std::nullopt},
      {200, R"({"deviceId":"d1"})", SignalError::http_status(200), std::nullopt},
      {400, "{}", SignalError::invalid_code(), std::nullopt},
      {403, "{}", SignalError::forbidden(), std::nullopt},
      {404, "{}", SignalError::http_status(404), std::nullopt},
      {409, R"({"error":"device_limit"})", SignalError::protocol(kDeviceLimitReached), std::nullopt},
      {409, R"({"error":"other"})", SignalError::protocol(kKeyAlreadyEnrolled), std::nullopt},
      {429, "{}", SignalError::rate_limited(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_enroll_reply(ApiReply{static_cast<std::uint16_t>(c.status), Json::parse(c.body)});
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error) << c.status << c.body;
    } else {
      ASSERT_TRUE(r.ok()) << c.body;
      EXPECT_EQ(r->device_id, "d1");
      EXPECT_EQ(r->organization_id, c.org);
    }
  }
}

TEST(DeviceCalls, CeilingUpdateAndDeregisterStatusTables) {
  const struct {
    int status;
    std::optional<SignalError> ceiling, deregister;
  } cases[] = {
      {204, std::nullopt, std::nullopt},
      {200, SignalError::http_status(200), SignalError::http_status(200)},
      {400, SignalError::invalid_code(), SignalError::http_status(400)},
      {403, SignalError::forbidden(), SignalError::forbidden()},
      {404, SignalError::invalid_code(), std::nullopt},
      {409, SignalError::invalid_code(), SignalError::http_status(409)},
      {429, SignalError::rate_limited(), SignalError::rate_limited()},
  };
  HttpStub stub;
  const auto key = key_of(3);
  for (const auto& c : cases) {
    auto r = read_ceiling_update_reply(ApiReply{static_cast<std::uint16_t>(c.status), Json()});
    EXPECT_EQ(r.ok() ? std::nullopt : std::optional(r.error()), c.ceiling) << c.status;
    stub.reply_status(c.status, "{}");
    auto d = run_deregister(stub.base_url(), "d1", key);
    EXPECT_EQ(d.ok() ? std::nullopt : std::optional(d.error()), c.deregister) << c.status;
  }
}

TEST(DeviceCalls, EnrollAndCeilingBodiesAndTheSignedText) {
  HttpStub stub;
  const auto key = key_of(9);
  stub.reply_status(201, R"({"deviceId":"d9","organizationId":"org-1"})");
  auto enrolled = run_enroll_device(stub.base_url(), "tok", "host", "Linux", key.public_key(),
                                    Ceiling{ConsentMode::always_ask, true, false, false, false});
  ASSERT_TRUE(enrolled.ok());
  auto body = Json::parse(stub.requests().at(0).body);
  EXPECT_EQ(body["publicKey"], base64url_unpadded(key.public_key()));
  EXPECT_EQ(body["publicKey"].get<std::string>().size(), 43u);
  EXPECT_EQ(body["ceiling"]["consentMode"], "always_ask");
  EXPECT_EQ(stub.requests().at(0).head.substr(0, 21), "POST /devices/enroll ");

  stub.reply_status(204);
  const Ceiling ceiling{ConsentMode::notify, true, true, true, true};
  ASSERT_TRUE(run_ceiling_update(stub.base_url(), "d9", "tok2", ceiling, key).ok());
  body = Json::parse(stub.requests().at(1).body);
  EXPECT_EQ(body["token"], "tok2");
  const auto issued = body["issuedAt"].get<std::uint64_t>();
  const auto message = ceiling_update_message("d9", issued, ceiling, "tok2");
  const auto text = std::string(message.begin() + constants::kDeviceCeilingContext.size() + 1, message.end());
  EXPECT_EQ(text, "d9:" + std::to_string(issued) + ":" + vq::core::format_ceiling(ceiling) + ":tok2");
  const auto signature = key.sign(message);
  EXPECT_EQ(body["signature"], base64url_unpadded(signature));
  EXPECT_NE(ceiling_update_message("d9", issued, ceiling, "tok3"), message);
  EXPECT_NE(ceiling_update_message("d9", issued + 1, ceiling, "tok2"), message);

  EXPECT_EQ(run_enroll_device("http://example.com", "t", "n", "o", key.public_key(), std::nullopt).error().code(),
            SignalErrorCode::insecure_url);
}

}  // namespace
}  // namespace vq::signal
