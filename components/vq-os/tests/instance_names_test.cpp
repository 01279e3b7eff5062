/*
 * Checks the tag derived from a server URL and the object names built with it. Two processes find
 * each other only if they compute equal names, so the tests pin exact strings for known inputs and
 * check which differences in the URL change the tag.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vq-os/instance_names.hpp"
#include "vq-os/server_tag.hpp"

namespace {

using vq::os::reach_object_suffix;

TEST(ServerTag, IsTheFirstEightBytesOfTheSha256AsLowerCaseHex) {
  // SHA-256("") = e3b0c44298fc1c14..., SHA-256("abc") = ba7816bf8f01cfea...
  EXPECT_EQ(reach_object_suffix(""), "e3b0c44298fc1c14");
  EXPECT_EQ(reach_object_suffix("abc"), "ba7816bf8f01cfea");
}

TEST(ServerTag, IgnoresEveryTrailingSlash) {
  const std::string tag = reach_object_suffix("https://help.example.test/api");
  EXPECT_EQ(reach_object_suffix("https://help.example.test/api/"), tag);
  EXPECT_EQ(reach_object_suffix("https://help.example.test/api///"), tag);
  // A string of nothing but slashes is stripped down to the empty string, so both give the same
  // tag.
  EXPECT_EQ(reach_object_suffix("///"), reach_object_suffix(""));
  // Only trailing slashes: other differences give another server.
  EXPECT_NE(reach_object_suffix("https://help.example.test/API"), tag);
  EXPECT_NE(reach_object_suffix("https://help.example.test/api "), tag);
}

TEST(InstanceNames, CarryTheServerTagOnlyWithAConfiguration) {
  const std::string url = "https://help.example.test/api";
  const std::string tag = reach_object_suffix(url);
  // Eight bytes written as hex give 2 * 8 = 16 characters.
  ASSERT_EQ(tag.size(), 16u);
  struct Case {
    std::string (*make)(std::optional<std::string_view>);
    const char* base;
  };
  // The makers share one signature, so a single loop can hold each of them to the same rules.
  const Case cases[] = {
      {vq::os::make_instance_lock_name, "Velmarquin-app"},
      {vq::os::make_instance_show_name, "Velmarquin-app-show"},
      {vq::os::make_instance_shown_name, "Velmarquin-app-shown"},
      {vq::os::make_instance_pid_name, "Velmarquin-app-pid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(c.make(std::nullopt), c.base);
    EXPECT_EQ(c.make(url), std::string(c.base) + "-" + tag);
    EXPECT_EQ(c.make(url + "/"), c.make(url));
    EXPECT_NE(c.make("https://other.example.test/api"), c.make(url));
  }
}

}  // namespace
