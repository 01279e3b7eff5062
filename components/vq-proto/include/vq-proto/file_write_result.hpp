// The answers to the helper's file-write steps (`FileWritten.result`): one table for the service,
// which turns its storage's outcome into a result, and for the helper, which turns a result back
// into the storage's refusal for its file engine.
#pragma once

#include <array>
#include <cstdint>

#include "vq-core/receive_folder.hpp"

namespace vq::proto {

enum class FileWriteResult : std::int32_t { done = 1, no_space = 2, failed = 3, no_console_user = 4 };

struct FileRefusal {
  FileWriteResult result;
  core::PartFileError::Kind kind;
};

inline constexpr std::array<FileRefusal, 3> kFileRefusals{{
    {FileWriteResult::no_space, core::PartFileError::Kind::no_space},
    {FileWriteResult::failed, core::PartFileError::Kind::io},
    {FileWriteResult::no_console_user, core::PartFileError::Kind::no_console_user},
}};

// The service's side: the result for a refusal of the storage.
constexpr std::int32_t file_write_result(core::PartFileError::Kind kind) {
  for (const auto& r : kFileRefusals) {
    if (r.kind == kind) return static_cast<std::int32_t>(r.result);
  }
  return static_cast<std::int32_t>(FileWriteResult::failed);
}

// The helper's side: the refusal a result stands for; any value the table does not know is a
// failure (io).
constexpr core::PartFileError::Kind file_refusal_kind(std::int32_t result) {
  for (const auto& r : kFileRefusals) {
    if (static_cast<std::int32_t>(r.result) == result) return r.kind;
  }
  return core::PartFileError::Kind::io;
}

}  // namespace vq::proto
