// The one table of file-write results: what the service sends for each refusal of its storage is
// what the helper hands its file engine.
#include <gtest/gtest.h>

#include "vq-proto/file_write_result.hpp"

namespace {

using Kind = vq::core::PartFileError::Kind;

TEST(FileWriteResult, BothSidesReadTheSameTable) {
  const std::pair<Kind, std::int32_t> cases[] = {{Kind::no_space, 2}, {Kind::io, 3}, {Kind::no_console_user, 4}};
  for (const auto& [kind, result] : cases) {
    EXPECT_EQ(vq::proto::file_write_result(kind), result);
    EXPECT_EQ(vq::proto::file_refusal_kind(result), kind);
  }
  // Values the table does not know are failures.
  for (std::int32_t other : {0, 1, 5, -1}) EXPECT_EQ(vq::proto::file_refusal_kind(other), Kind::io) << other;
}

}  // namespace
