#include "vq-core/version_stamp.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(VersionStamp, ReadsTheStampedTextOrTheBuiltInOne) {
  struct Case {
    std::string stamp;  // bytes written into the section, the rest NUL
    std::string expected;
  };
  const std::string full(vq::core::kVersionStampSize, '9');
  const Case cases[] = {
      {"", "0.1.5"},            // never stamped over with text: the built-in version
      {"2.4.10", "2.4.10"},     // a release's stamp
      {full, full},             // a stamp filling the section without a NUL stops at its end
  };
  for (const auto& c : cases) {
    volatile char stamp[vq::core::kVersionStampSize] = {};
    for (std::size_t i = 0; i < c.stamp.size(); ++i) stamp[i] = c.stamp[i];
    EXPECT_EQ(vq::core::read_version_stamp(stamp, "0.1.5"), c.expected) << "stamp \"" << c.stamp << "\"";
  }
}

}  // namespace
