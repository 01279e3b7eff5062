// Received files saved through the service: the helper runs as the person but the service writes
// the file, step by step over the link. Open and finish wait for the service's answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "vq-core/receive_folder.hpp"
#include "vq-helper/helper_pipe.hpp"

namespace vq::helper {

using FileWritten = ::velmarquin::agent::v1::FileWritten;

inline constexpr std::size_t kFileChunkBytes = 32768;
inline constexpr std::chrono::seconds kAnswerDeadline{120};
// How long a piece of data waits for the link to the service to take it; past that the file
// fails rather than the link.
inline constexpr std::chrono::seconds kDataRoomDeadline{15};

// The answers the service owes: one slot per waiting FileWrite id. Closed when the link's reader
// ends, which wakes every waiter with no answer.
class PendingAnswers {
 public:
  struct Slot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<FileWritten> answer;
    bool gone = false;
  };
  // None when already closed. An older slot under the same id is dropped.
  std::shared_ptr<Slot> open(std::uint32_t id);
  void remove(std::uint32_t id, const std::shared_ptr<Slot>& slot);
  // False when nobody waits for this id (the answer is dropped).
  bool deliver(const FileWritten& answer);
  void close();

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::map<std::uint32_t, std::shared_ptr<Slot>> slots_;
};

class ServiceFileStore final : public core::ReceiveFolder {
 public:
  ServiceFileStore(std::shared_ptr<HelperPipe> pipe, std::shared_ptr<PendingAnswers> answers,
                   std::chrono::milliseconds deadline = kAnswerDeadline)
      : pipe_(std::move(pipe)), answers_(std::move(answers)), deadline_(deadline) {}

  // Refusal 2 of the service is no_space, refusal 4 no_console_user; no answer: io "no answer";
  // any other result, or a name that is not UTF-8 (the link carries only text), io "not started".
  Result<std::unique_ptr<core::PartFile>, core::PartFileError> create_part_file(std::string_view name,
                                                                                std::uint64_t size) override;

 private:
  std::shared_ptr<HelperPipe> pipe_;
  std::shared_ptr<PendingAnswers> answers_;
  std::chrono::milliseconds deadline_;
  std::mutex mutex_;
  std::uint32_t last_id_ = 0;
};

// One request of a FileWrite id: sends the step and waits for its answer, none when there was
// none in time or the link's reader has ended.
std::optional<FileWritten> request_file_step(HelperPipe& pipe, PendingAnswers& answers,
                                             const ::velmarquin::agent::v1::FileWrite& step,
                                             std::chrono::milliseconds deadline);

}  // namespace vq::helper
