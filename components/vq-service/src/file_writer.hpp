// "vq-file-writer": writes the files the helper receives for the computer, step by step as the
// helper hands them over (create, data, finish, abort), into the receive folder, and answers
// each create and finish. It runs beside the reader of the helper's messages and never holds it
// up: the reader hands steps over without waiting, whatever the disk does.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "vq-agent/helper_link.hpp"
#include "vq-agent/session_context.hpp"
#include "vq-core/ending_thread.hpp"
#include "vq-core/receive_folder.hpp"
#include "vq-transport/channel.hpp"

namespace vq::service {

using FileWrite = vq::agent::FileWrite;
using FileWritten = ::velmarquin::agent::v1::FileWritten;

// Results of FileWritten.
namespace file_result {
inline constexpr std::int32_t kDone = 1;
inline constexpr std::int32_t kDiskFull = 2;
inline constexpr std::int32_t kRefused = 3;
inline constexpr std::int32_t kNoConsoleUser = 4;
}  // namespace file_result

inline constexpr std::size_t kMaxOpenFiles = 8;
inline constexpr std::uint64_t kMaxFileBytes = 2'147'483'648;  // 2 GiB
inline constexpr std::size_t kMaxChunkBytes = 32'768;

struct FileWriterPorts {
  std::shared_ptr<core::ReceiveFolder> folder;
  // Whether somebody may send files in this session now (asked at create and at finish).
  std::function<bool()> senders_allowed;
  std::function<void(const FileWritten&)> answer;
  // The reader's count of data on its way, given back as each piece is written.
  std::shared_ptr<vq::agent::FileBacklog> backlog = nullptr;
};

// The table of files in progress and the handling of each step; one thread owns it.
class FileWriterTable {
 public:
  explicit FileWriterTable(FileWriterPorts ports) : ports_(std::move(ports)) {}
  ~FileWriterTable() { abort_all(); }
  FileWriterTable(const FileWriterTable&) = delete;
  FileWriterTable& operator=(const FileWriterTable&) = delete;

  void handle(const FileWrite& step);
  // Every file still open is aborted (its part file removed).
  void abort_all();
  std::size_t open_files() const { return files_.size(); }

 private:
  struct Entry {
    std::unique_ptr<core::PartFile> file;
    std::uint64_t expected = 0;
    std::uint64_t received = 0;
    bool failed = false;
  };
  void answer(std::uint32_t id, std::int32_t result, std::string saved_name = {});
  void create(std::uint32_t id, const ::velmarquin::agent::v1::FileCreate& create);
  void data(std::uint32_t id, const std::vector<std::uint8_t>& bytes);
  void finish(std::uint32_t id);

  FileWriterPorts ports_;
  std::map<std::uint32_t, Entry> files_;
};

// The writer's body: steps until the queue has no sender left, then every open file aborted.
void run_file_writer(transport::Receiver<FileWrite> queue, FileWriterPorts ports);

struct FileWriterThread {
  vq::agent::FileWriteQueue sender;  // for the helper's reader
  core::EndingThread thread;             // ends once every sender is gone
};

// Starts "vq-file-writer" for the helper now linked: its answers go to that helper only (an
// answer after a newer helper started is dropped). The folder is the console user's.
FileWriterThread spawn_file_writer(std::shared_ptr<const vq::agent::SessionContext> context,
                                   std::shared_ptr<core::ReceiveFolder> folder);

}  // namespace vq::service
