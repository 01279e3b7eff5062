/*
 * Tests how the service's address and grant keys are resolved from built-in values and environment
 * variables. An in-memory map stands in for the environment, so the process's real variables have
 * no effect. One test turns overrides off and shows that the built-in values win; the other turns
 * them on and runs key lists through accepted and refused forms, then the blank and absent
 * variables.
 */
#include "service_config.hpp"

#include <map>

#include <gtest/gtest.h>

namespace vq::service {
namespace {

const std::string kKey = "k1:" + std::string(64, 'a');

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ServiceConfig, OverridesOffIgnoreTheEnvironment) {
  const BuiltInSettings built_in{"https://app.example/api", "wss://app.example/api/signal", std::string_view(kKey)};
  auto c = resolve_service_config(false, built_in,
                                  env_of({{"VQ_API_URL", "http://evil"}, {"VQ_GRANT_KEY", "x:y"}}));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->api_url, "https://app.example/api");
  EXPECT_EQ(c->grant_keys, std::vector<std::string>{kKey});
  // With overrides off, an address in the environment cannot make up for empty built-in settings,
  // so resolving fails.
  EXPECT_FALSE(resolve_service_config(false, {}, env_of({{"VQ_API_URL", "http://x"}})).ok());
}

TEST(ServiceConfig, OverridesOnAndKeyListErrors) {
  const std::string b = "k2:" + std::string(64, 'b');
  struct Case {
    std::string keys;
    std::string error;  // empty: accepted
  } cases[] = {
      {kKey + ", " + b, ""},
      {kKey + "," + b + ",k3:" + std::string(64, 'c') + ",k4:" + std::string(64, 'd'), "at most three keys"},
      {kKey + ",k1:" + std::string(64, 'b'), "a key id is listed twice"},
      {"k1" + std::string(64, 'a'), "expected <key id>:<hex>"},
      {":" + std::string(64, 'a'), "empty key id"},
      {"k1:abc", "the key must be 64 hex digits"},
      {"k1:" + std::string(64, 'g'), "not hex"},
  };
  for (const auto& c : cases) {
    auto r = resolve_service_config(true, {}, env_of({{"VQ_GRANT_KEY", c.keys}}));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      // Neither source gives an address here, so this is the default one.
      EXPECT_EQ(r->api_url, "http://127.0.0.1:8080");
      EXPECT_EQ(r->grant_keys.size(), 2u);
    } else {
      ASSERT_FALSE(r.ok()) << c.keys;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // A blank variable falls back to the built-in value.
  auto r = resolve_service_config(true, {"https://a/api", std::nullopt, std::string_view(kKey)},
                                  env_of({{"VQ_API_URL", "  "}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->api_url, "https://a/api");
  // Unlike the address, the key has no default: with none built in and none in the environment,
  // resolving fails and names the variable.
  EXPECT_EQ(resolve_service_config(true, {}, env_of({})).error(), "missing setting VQ_GRANT_KEY");
}

}  // namespace
}  // namespace vq::service
