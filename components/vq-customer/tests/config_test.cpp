/*
 * Checks how settings and signing keys become a configuration, from single setting to usable
 * verifying keys. Environment variables come from a map passed in as a lookup function, so the
 * process environment plays no part. The tests follow the data: one setting is chosen among its
 * sources, the key list text is parsed into ids and bytes, the whole configuration is built from
 * both, and verifying keys are made from the parsed list. Text faults surface at parsing, curve
 * faults only at that last step.
 */
#include <gtest/gtest.h>

#include <map>

#include "vq-customer/config.hpp"

namespace vq::app {
namespace {

// Public keys of the RFC 8032 test vectors 1 to 3.
constexpr const char* kKey1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr const char* kKey2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
constexpr const char* kKey3 = "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025";
// y above the field prime: no point at all. The neutral point: on the curve but of small order.
constexpr const char* kNotAPoint = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
constexpr const char* kSmallOrder = "0100000000000000000000000000000000000000000000000000000000000000";

// The map is moved into the returned function, which therefore owns its values and can outlive the
// call that made it. A name not in the map gives nothing, which differs from a variable set to
// blank text.
EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string entry(const char* id, const char* hex) { return std::string(id) + ":" + hex; }

// Without overrides the release value is the only source: the variable is ignored, and the
// development value does not fill in for a missing release value. With overrides the order is
// variable, release, development, and a variable that is blank or not valid UTF-8 falls through to
// the next source.
TEST(ResolveSetting, Table) {
  struct Case {
    const char* name;
    bool overrides;
    std::optional<std::string> env;
    std::optional<std::string_view> release;
    std::optional<std::string_view> development;
    std::optional<std::string> expected;  // nothing: missing
  };
  const Case cases[] = {
      {"shipped build ignores the variable", false, "http://evil", "https://rel", "http://dev", "https://rel"},
      {"shipped build without release value", false, "http://x", std::nullopt, "http://dev", std::nullopt},
      {"variable wins in development", true, "http://x", "https://rel", "http://dev", "http://x"},
      {"spaces around are kept", true, "  http://x  ", "https://rel", std::nullopt, "  http://x  "},
      {"blank counts as unset", true, " \t\n", std::nullopt, "http://dev", "http://dev"},
      {"unicode blank counts as unset", true, "\xC2\xA0\xE3\x80\x80", std::nullopt, "http://dev", "http://dev"},
      {"invalid UTF-8 counts as unset", true, "http://\xFF", "https://rel", "http://dev", "https://rel"},
      {"release before development", true, std::nullopt, "https://rel", "http://dev", "https://rel"},
      {"development value", true, std::nullopt, std::nullopt, "http://dev", "http://dev"},
      {"nothing at all", true, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> vars;
    // Left out of the map when the case has none, so the lookup reports the variable as unset.
    if (c.env) vars["VQ_API_URL"] = *c.env;
    auto result = resolve_setting(c.overrides, "VQ_API_URL", c.release, c.development, fake_env(vars));
    if (c.expected) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result.value(), *c.expected);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().variable, "VQ_API_URL");
    }
  }
}

TEST(TrustedKeys, GoodLists) {
  auto one = parse_trusted_keys(entry("a", kKey1));
  // ASSERT ends the test here on failure, so value() is not read from a failed result.
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one.value().size(), 1u);
  EXPECT_EQ(one.value()[0].key_id, "a");
  EXPECT_EQ(one.value()[0].public_key[0], 0xd7);
  EXPECT_EQ(one.value()[0].public_key[31], 0x1a);

  std::string upper = kKey1;
  // The cast to unsigned char matters: toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(parse_trusted_keys(entry("a", upper.c_str())).value(), one.value());

  // Blanks around an entry are dropped, but one inside an id stays: the first id comes out as "k
  // 1".
  auto two = parse_trusted_keys("  k 1:" + std::string(kKey1) + " ,\t" + entry("k2", kKey2) + "  ");
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two.value().size(), 2u);
  EXPECT_EQ(two.value()[0].key_id, "k 1");
  EXPECT_EQ(two.value()[1].key_id, "k2");

  // Three keys is the largest list that passes; the next test shows a fourth failing.
  EXPECT_TRUE(parse_trusted_keys(entry("a", kKey1) + "," + entry("b", kKey2) + "," + entry("c", kKey3)).ok());
}

TEST(TrustedKeys, BadListsWithTheirErrors) {
  const std::string k1 = kKey1;
  struct Case {
    std::string text;
    const char* error;
  };
  // The cases also fix which error wins. An id ends at the first colon, so "a:b:" plus 64 digits
  // leaves 66 characters and fails on length, while with 62 digits the rest is 64 long and fails
  // on the colon as not hex. Length counts characters: 62 digits and a two-byte letter make 63. A
  // malformed fourth entry is reported before the limit of three, and the limit before a repeated
  // id.
  const Case cases[] = {
      {"", "expected <key id>:<hex>"},
      {entry("a", kKey1) + ",", "expected <key id>:<hex>"},
      {"," + entry("a", kKey1), "expected <key id>:<hex>"},
      {entry("a", kKey1) + ",," + entry("b", kKey2), "expected <key id>:<hex>"},
      {k1, "expected <key id>:<hex>"},
      {":" + k1, "empty key id"},
      {"a:" + k1.substr(0, 63), "the key must be 64 hex digits"},
      {"a:" + k1 + "0", "the key must be 64 hex digits"},
      {"a:b:" + k1, "the key must be 64 hex digits"},
      {"a:b:" + k1.substr(0, 62), "not hex"},
      {"a:" + k1.substr(0, 62) + "\xC3\xA9", "the key must be 64 hex digits"},
      {"a:" + k1.substr(0, 63) + "g", "not hex"},
      {entry("a", kKey1) + "," + entry("b", kKey2) + "," + entry("c", kKey3) + "," + entry("d", kKey1),
       "at most three keys"},
      {entry("a", kKey1) + "," + entry("a", kKey2) + "," + entry("c", kKey3) + "," + entry("d", kKey1),
       "at most three keys"},
      {entry("a", kKey1) + "," + entry("a", kKey2), "a key id is listed twice"},
      {entry("a", kKey1) + "," + entry("b", kKey2) + "," + entry("c", kKey3) + ",x", "expected <key id>:<hex>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = parse_trusted_keys(c.text);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, c.error);
  }
}

TEST(AppConfigBuild, ResolvesInOrderAndChecksKeys) {
  const ReleaseValues none{};
  auto dev = build_app_config(true, none, fake_env({{"VQ_GRANT_KEY", entry("dev", kKey1)}}));
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ(dev.value().api_url, "http://127.0.0.1:8080");
  EXPECT_EQ(dev.value().signal_url, "ws://127.0.0.1:8080/signal");
  EXPECT_EQ(dev.value().grant_keys.size(), 1u);

  // A development build has no development value for the keys.
  auto no_keys = build_app_config(true, none, fake_env({}));
  ASSERT_FALSE(no_keys.ok());
  EXPECT_EQ(no_keys.error().describe(), "missing setting VQ_GRANT_KEY");

  // The first missing setting is the result.
  auto shipped_empty = build_app_config(false, none, fake_env({{"VQ_GRANT_KEY", entry("a", kKey1)}}));
  ASSERT_FALSE(shipped_empty.ok());
  EXPECT_EQ(shipped_empty.error().missing->variable, "VQ_API_URL");

  // A shipped build uses its release values whatever the environment says.
  const std::string release_keys = entry("rel", kKey2);
  const ReleaseValues release{"https://app.example/api", "wss://app.example/api/signal", release_keys};
  auto shipped = build_app_config(false, release,
                                  fake_env({{"VQ_API_URL", "http://127.0.0.1:1"},
                                            {"VQ_GRANT_KEY", entry("evil", kKey3)}}));
  ASSERT_TRUE(shipped.ok());
  EXPECT_EQ(shipped.value().api_url, "https://app.example/api");
  EXPECT_EQ(shipped.value().grant_keys[0].key_id, "rel");

  struct Bad {
    std::string keys;
    const char* error;
  };
  // Replacing the first two digits with "zz" keeps the length at 64, so the hex check is the one
  // that fails.
  const Bad bad[] = {
      {entry("a", kKey1) + "," + entry("a", kKey2), "a key id is listed twice"},
      {"a:zz" + std::string(kKey1).substr(2), "not hex"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.keys);
    auto result = build_app_config(true, none, fake_env({{"VQ_GRANT_KEY", b.keys}}));
    ASSERT_FALSE(result.ok());
    // A key list that is present but malformed is reported through key_error, with missing left
    // empty.
    EXPECT_FALSE(result.error().missing.has_value());
    EXPECT_EQ(result.error().key_error, b.error);
  }
}

// A key whose bytes are no usable curve point does not stop the configuration: it is kept as
// written, and only the verifying-key collection made from the list fails, whole.
TEST(AppConfig, KeyThatIsNotACurvePointFailsOnlyTheKeyList) {
  // One list hides the bad key behind a good one, the other holds only a small-order point; both
  // must fail with the same message.
  const std::string lists[] = {entry("a", kKey1) + "," + entry("b", kNotAPoint), entry("a", kSmallOrder)};
  for (const auto& list : lists) {
    SCOPED_TRACE(list);
    auto config = build_app_config(true, {}, fake_env({{"VQ_GRANT_KEY", list}}));
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config.value().api_url, kDevelopmentApiUrl);
    EXPECT_EQ(config.value().grant_keys, parse_trusted_keys(list).value());
    auto verifying = verifying_keys(config.value().grant_keys);
    ASSERT_FALSE(verifying.ok());
    EXPECT_NE(verifying.error().find("not a curve point"), std::string::npos);
  }
}

TEST(DevelopmentCa, OnlyWithOverridesAndAValue) {
  EXPECT_EQ(development_ca_file(true, fake_env({{"VQ_DEV_CA_FILE", "/tmp/ca.pem"}})), "/tmp/ca.pem");
  EXPECT_EQ(development_ca_file(false, fake_env({{"VQ_DEV_CA_FILE", "/tmp/ca.pem"}})), std::nullopt);
  // A blank path counts as unset, as it does for the other settings.
  EXPECT_EQ(development_ca_file(true, fake_env({{"VQ_DEV_CA_FILE", "  "}})), std::nullopt);
  EXPECT_EQ(development_ca_file(true, fake_env({})), std::nullopt);
}

TEST(VerifyingKeys, VerifyAndFailWhole) {
  auto keys = parse_trusted_keys(entry("a", kKey1) + "," + entry("b", kKey2)).value();
  auto verifying = verifying_keys(keys);
  ASSERT_TRUE(verifying.ok());
  ASSERT_EQ(verifying.value().size(), 2u);
  EXPECT_EQ(verifying.value()[1].key_id(), "b");

  // RFC 8032 test 1: the empty message.
  const std::string sig_hex =
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";
  std::vector<std::uint8_t> sig;
  // Two hex digits make one byte, so the 128 digits give a 64-byte signature.
  for (std::size_t i = 0; i < sig_hex.size(); i += 2) sig.push_back(static_cast<std::uint8_t>(std::stoi(sig_hex.substr(i, 2), nullptr, 16)));
  const std::vector<std::uint8_t> empty;
  EXPECT_TRUE(verifying.value()[0].verify(empty, sig));
  // The second key is valid but did not make this signature, so the order of the keys must match
  // the list.
  EXPECT_FALSE(verifying.value()[1].verify(empty, sig));
  // A single zero byte is a different message from the empty one.
  const std::vector<std::uint8_t> other = {0x00};
  EXPECT_FALSE(verifying.value()[0].verify(other, sig));
  // A signature one byte short gives false.
  EXPECT_FALSE(verifying.value()[0].verify(empty, std::span(sig).first(63)));

  // One bad key: no key list at all.
  auto with_bad = parse_trusted_keys(entry("a", kKey1) + "," + entry("b", kNotAPoint)).value();
  EXPECT_FALSE(verifying_keys(with_bad).ok());
}

}  // namespace
}  // namespace vq::app
