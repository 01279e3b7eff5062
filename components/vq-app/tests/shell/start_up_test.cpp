/*
 * Runs settle_start_up over a temporary runtime folder and checks both what it returns and what it
 * leaves on disk. input_in builds a complete input, which a test may then change in one respect.
 * The result's config, support_code and instance are read first, then the folder is searched for a
 * lock file. The lock's name depends on the API URL, so its presence shows which configuration the
 * instance objects were made from.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "runtime_folder.hpp"
#include "vq-app/shell/start_up.hpp"
#include "vq-os/instance_names.hpp"

namespace {

using vq::app::shell::testing::RuntimeFolder;

namespace fs = std::filesystem;
using vq::app::shell::settle_start_up;
using vq::app::shell::StartUpInput;

const char* const kApiUrl = "https://help.example.test/api";
const char* const kSignalUrl = "wss://help.example.test/api/signal";
// The public key of the first test vector of RFC 8032.
const std::string kKey = "k1:d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";


// keys is a view into the caller's string, so pass one that outlives the input, as kKey and the
// case table do.
StartUpInput input_in(const RuntimeFolder& runtime, std::optional<std::string_view> keys) {
  StartUpInput input;
  input.release = {kApiUrl, kSignalUrl, keys};
  input.program_path = "/opt/velmarquin/velmarquin";
  input.runtime_dir = runtime.path();
  return input;
}

TEST(StartUp, AValidConfigurationGivesTheInstanceObjectsTheServerTag) {
  // Environment overrides are off at start-up: these must not count.
  ::setenv("VQ_API_URL", "https://other.example.test/api", 1);
  RuntimeFolder runtime;
  auto start = settle_start_up(input_in(runtime, kKey));
  ::unsetenv("VQ_API_URL");
  ASSERT_TRUE(start.config.ok()) << start.config.error().describe();
  EXPECT_EQ(start.config.value().api_url, kApiUrl);
  EXPECT_EQ(start.support_code, std::nullopt);
  EXPECT_NE(std::get_if<vq::os::FirstInstance>(&start.instance), nullptr);
  // The name is made from kApiUrl while the environment named another server, so this also shows
  // that the override did not count.
  EXPECT_TRUE(runtime.holds(vq::os::make_instance_lock_name(kApiUrl)));
}

TEST(StartUp, AConfigurationErrorLeavesTheNamesWithoutTheTag) {
  // Each row has one fault. The four keys have different ids, so their number alone refuses them;
  // the repeated id has two different keys, so the id alone does.
  const struct {
    const char* name;
    std::string keys;
    std::string_view error;
  } cases[] = {
      {"four keys", "a:" + std::string(64, '1') + ",b:" + std::string(64, '1') + ",c:" + std::string(64, '1') +
                        ",d:" + std::string(64, '1'),
       "at most three keys"},
      {"a key id twice", "a:" + std::string(64, '1') + ",a:" + std::string(64, '2'), "a key id is listed twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeFolder runtime;
    auto start = settle_start_up(input_in(runtime, c.keys));
    ASSERT_FALSE(start.config.ok());
    EXPECT_EQ(start.config.error().key_error, c.error);
    EXPECT_NE(std::get_if<vq::os::FirstInstance>(&start.instance), nullptr);
    EXPECT_TRUE(runtime.holds(vq::os::make_instance_lock_name(std::nullopt)));
    // The input did carry a valid URL, but a configuration that failed over its keys must not lend
    // it to the lock's name.
    EXPECT_FALSE(runtime.holds(vq::os::make_instance_lock_name(kApiUrl)));
  }
}

TEST(StartUp, ACodeInTheFileNameOrElevationSkipsTheInstance) {
  RuntimeFolder runtime;
  auto with_code = input_in(runtime, kKey);
  // The copy number in parentheses must not add an eleventh digit: "123 456 7890 (1)" gives
  // 1234567890.
  with_code.program_path = "/home/a/Downloads/Velmarquin-123 456 7890 (1)";
  auto start = settle_start_up(with_code);
  EXPECT_EQ(start.support_code, "1234567890");
  const auto* none = std::get_if<vq::os::NoInstanceObjects>(&start.instance);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->reason, vq::os::NoInstanceReason::support_code);

  // This input has the plain program path again, without a code, so elevation is the one thing
  // left that can skip the instance.
  auto elevated = input_in(runtime, kKey);
  elevated.elevated = true;
  start = settle_start_up(elevated);
  none = std::get_if<vq::os::NoInstanceObjects>(&start.instance);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->reason, vq::os::NoInstanceReason::elevated);
  // Both runs shared this folder, so the check covers both: neither may create the instance
  // folder.
  EXPECT_FALSE(fs::exists(fs::path(runtime.path()) / vq::os::kInstanceFolderName));
}

}  // namespace
