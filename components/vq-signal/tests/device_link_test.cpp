// The token preview and the device-code link requests: bodies, statuses and reply reading.
#include "vq-signal/device_link.hpp"

#include <gtest/gtest.h>

#include "http_stub.hpp"

namespace vq::signal {
namespace {

using testing::HttpStub;
using vq::core::ConsentMode;

const char* kPreview =
    R"({"consentMode":"notify","allowView":true,"organizationName":"Acme","verificationLevel":"domain",)"
    R"("allowControl":true,"allowSecureDesktop":true,"kind":"invite","personalEmail":"ann@acme.example"})";

TEST(DeviceLink, PreviewReadingTable) {
  struct Case {
    std::string json;
    bool readable;
    vq::core::Ceiling offer;
    bool invite;
    bool email;
  } cases[] = {
      {kPreview, true, {ConsentMode::notify, true, true, true, false}, true, true},
      {R"({"consentMode":"always_ask","allowView":false,"organizationName":"A","verificationLevel":"x",)"
       R"("allowControl":true,"allowSecureDesktop":true,"allowFileTransfer":true})",
       true, {ConsentMode::always_ask, false, false, false, false}, false, false},
      {R"({"consentMode":"ask_if_present","allowView":true,"organizationName":"A","verificationLevel":"x",)"
       R"("allowControl":false,"allowFileTransfer":true,"personalEmail":"no at sign"})",
       true, {ConsentMode::ask_if_present, true, false, false, true}, false, false},
      {R"({"consentMode":"sometimes","allowView":true,"organizationName":"A","verificationLevel":"x","allowControl":true})",
       false, {}, false, false},
      {R"({"consentMode":"notify","allowView":"yes","organizationName":"A","verificationLevel":"x","allowControl":true})",
       false, {}, false, false},
      {R"({"consentMode":"notify","allowView":true,"organizationName":"A","verificationLevel":"x"})", false, {}, false, false},
  };
  for (const auto& c : cases) {
    const auto p = read_enroll_preview(Json::parse(c.json));
    ASSERT_EQ(p.has_value(), c.readable) << c.json;
    if (!p) continue;
    EXPECT_EQ(p->offer, c.offer) << c.json;
    EXPECT_EQ(p->is_invite, c.invite) << c.json;
    EXPECT_EQ(p->personal_email.has_value(), c.email) << c.json;
  }
  Json long_email = Json::parse(kPreview);
  long_email["personalEmail"] = std::string(250, 'a') + "@b.cd";
  EXPECT_FALSE(read_enroll_preview(long_email)->personal_email);
}

TEST(DeviceLink, PreviewStatuses) {
  HttpStub stub;
  stub.reply_status(200, kPreview);
  auto known = preview_enrollment(stub.base_url(), "vqe_tok");
  ASSERT_TRUE(known.ok() && known->has_value());
  EXPECT_EQ((*known)->organization_name, "Acme");
  EXPECT_EQ(stub.requests().at(0).body, "{\n  \"token\": \"vqe_tok\"\n}");
  stub.reply_status(404, "{}");
  auto unknown = preview_enrollment(stub.base_url(), "vqe_tok");
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(unknown->has_value());
  stub.reply_status(200, R"({"consentMode":"notify"})");
  EXPECT_EQ(preview_enrollment(stub.base_url(), "t").error(), SignalError::protocol(kUnexpectedPreviewResponse));
  stub.reply_status(429, "{}");
  EXPECT_EQ(preview_enrollment(stub.base_url(), "t").error(), SignalError::rate_limited());
  stub.reply_status(201, "{}");
  EXPECT_EQ(preview_enrollment(stub.base_url(), "t").error(), SignalError::http_status(201));
  EXPECT_EQ(preview_enrollment("http://example.org", "t").error(), SignalError::insecure_url());
}

TEST(DeviceLink, StartAndPoll) {
  HttpStub stub;
  stub.reply_status(201, R"({"deviceCode":"d","userCode":"U","verificationUri":"https://x/l",)"
                         R"("verificationUriComplete":"https://x/l?c=U","expiresIn":600,"interval":0})");
  auto start = start_device_link(stub.base_url(), "pc", "Linux");
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(start->interval, 0u);
  EXPECT_EQ(stub.requests().at(0).body, "{\n  \"name\": \"pc\",\n  \"os\": \"Linux\"\n}");
  stub.reply_status(201, R"({"deviceCode":"d","userCode":"U","verificationUri":"https://x/l",)"
                         R"("verificationUriComplete":"https://x/l?c=U","expiresIn":-1,"interval":0})");
  EXPECT_EQ(start_device_link(stub.base_url(), "pc", "Linux").error(), SignalError::protocol(kUnexpectedLinkResponse));
  stub.reply_status(500, "");
  EXPECT_EQ(start_device_link(stub.base_url(), "pc", "Linux").error(), SignalError::http_status(500));

  struct Case {
    int status;
    std::string body;
    int kind;  // 0 pending, 1 declined, 2 expired, 3 approved, -1 error
  } cases[] = {
      {200, R"({"status":"pending"})", 0},
      {200, R"({"status":"declined"})", 1},
      {404, "{}", 2},
      {200, std::string(R"({"status":"approved","token":"vqe_t","approvedBy":"ann",)") + (kPreview + 1), 3},
      {200, R"({"status":"approved","token":"vqe_t","approvedBy":"ann"})", -1},
      {200, R"({"status":"maybe"})", -1},
      {500, "", -1},
  };
  for (const auto& c : cases) {
    stub.reply_status(c.status, c.body);
    auto r = poll_device_link_once(stub.base_url(), "d");
    EXPECT_EQ(r.ok() ? static_cast<int>(r->index()) : -1, c.kind) << c.body;
    if (c.kind == 3) {
      EXPECT_EQ(std::get<LinkApproved>(*r).approved_by, "ann");
      EXPECT_EQ(std::get<LinkApproved>(*r).preview.organization_name, "Acme");
    }
  }
  EXPECT_EQ(stub.requests().back().body, "{\n  \"deviceCode\": \"d\"\n}");
}

// A poll goes over IPv4 first; a server reached only over IPv6 is tried at once over IPv6, and
// when neither answers the first attempt's error is what the caller sees.
TEST(DeviceLink, PollTriesIpv6AfterIpv4Fails) {
  HttpStub six(/*ipv6_only=*/true);
  six.reply_status(200, R"({"status":"pending"})");
  auto r = poll_device_link_once(six.base_url(), "d");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(std::holds_alternative<LinkPending>(*r));
  EXPECT_EQ(six.requests().size(), 1u);

  HttpStub four;
  four.reply_status(200, R"({"status":"declined"})");
  auto v4 = poll_device_link_once(four.base_url(), "d");
  ASSERT_TRUE(v4.ok());
  EXPECT_TRUE(std::holds_alternative<LinkDeclined>(*v4));
  EXPECT_EQ(four.requests().size(), 1u);

  const std::string closed = "http://127.0.0.1:1";
  auto failed = poll_device_link_once(closed, "d");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), SignalErrorCode::transport);
  EXPECT_NE(failed.error().text().find("127.0.0.1"), std::string::npos) << failed.error().text();
}

}  // namespace
}  // namespace vq::signal
