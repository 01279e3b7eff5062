/*
 * Writes incoming files on a thread of its own, one queued step at a time. A step creates a file,
 * adds bytes, finishes or aborts, and its id links it to an entry in the table. Create and finish
 * are answered; data and abort are silent, so a failed write shows only in the answer to finish.
 * The table has no lock because run_file_writer alone uses it, on a single thread.
 */
#include "file_writer.hpp"

#include <limits>

#include "vq-agent/gate_state.hpp"
#include "vq-core/thread_names.hpp"

namespace vq::service {

namespace agent_v1 = ::velmarquin::agent::v1;
using core::PartFileError;

namespace {
constexpr core::ThreadName kFileWriterThread{"vq-file-writer"};
}

void FileWriterTable::answer(std::uint32_t id, std::int32_t result, std::string saved_name) {
  FileWritten written;
  written.id = id;
  written.result = result;
  written.saved_name = std::move(saved_name);
  if (ports_.answer) ports_.answer(written);
}

void FileWriterTable::handle(const FileWrite& step) {
  if (const auto* c = std::get_if<agent_v1::FileCreate>(&step.step)) {
    create(step.id, *c);
  } else if (const auto* bytes = std::get_if<::vq::proto::Bytes>(&step.step)) {
    data(step.id, *bytes);
  } else if (std::holds_alternative<agent_v1::FileFinish>(step.step)) {
    finish(step.id);
  } else if (std::holds_alternative<agent_v1::FileAbort>(step.step)) {
    // The entry leaves the table before the file is discarded, so the id is free again. An unknown
    // id is ignored.
    auto it = files_.find(step.id);
    if (it == files_.end()) return;
    auto entry = std::move(it->second);
    files_.erase(it);
    entry.file->discard();
  }
}

void FileWriterTable::create(std::uint32_t id, const agent_v1::FileCreate& c) {
  using namespace file_result;
  // A second create under an open id is refused and leaves the open file as it was. All these
  // checks come before create_part_file, so a refused request makes no file.
  if (files_.count(id) || files_.size() >= kMaxOpenFiles || c.size > kMaxFileBytes) return answer(id, kRefused);
  // The helper offers only clean names; anything else is refused rather than changed.
  if (core::clean_file_name(c.name) != c.name) return answer(id, kRefused);
  // A missing permission port counts as not allowed.
  if (!ports_.senders_allowed || !ports_.senders_allowed()) return answer(id, kRefused);
  auto made = ports_.folder ? ports_.folder->create_part_file(c.name, c.size)
                            : Result<std::unique_ptr<core::PartFile>, PartFileError>(
                                  err(PartFileError{PartFileError::Kind::no_console_user, 0, {}}));
  if (!made.ok()) {
    const auto& e = made.error();
    return answer(id, e.no_console_user() ? kNoConsoleUser : e.no_space() ? kDiskFull : kRefused);
  }
  files_.emplace(id, Entry{std::move(*made), c.size, 0, false});
  answer(id, kDone);
}

void FileWriterTable::data(std::uint32_t id, const std::vector<std::uint8_t>& bytes) {
  auto it = files_.find(id);
  if (it == files_.end()) return;
  auto& e = it->second;
  const std::uint64_t n = bytes.size();
  if (!e.failed) {
    // Testing n against `expected` first keeps the subtraction from wrapping below zero. With 10
    // bytes expected and 8 received, a chunk of 3 fails because 8 is above 10 - 3 = 7.
    const bool fits = n <= kMaxChunkBytes && n <= e.expected && e.received <= e.expected - n;
    if (!fits || !e.file->write(bytes).ok()) e.failed = true;
  }
  // The sum stops at the largest value instead of wrapping round, so an excess of bytes cannot
  // come back to the expected count.
  e.received = e.received > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                          : e.received + n;
}

void FileWriterTable::finish(std::uint32_t id) {
  using namespace file_result;
  auto it = files_.find(id);
  if (it == files_.end()) return answer(id, kRefused);
  auto entry = std::move(it->second);
  files_.erase(it);
  // Publishing needs every write to have succeeded, exactly the announced number of bytes, and
  // permission asked anew: if it was withdrawn since create, the file is discarded.
  if (!entry.failed && entry.received == entry.expected && ports_.senders_allowed && ports_.senders_allowed()) {
    auto saved = entry.file->publish();
    if (saved.ok()) return answer(id, kDone, std::move(*saved));
    return answer(id, kRefused);
  }
  entry.file->discard();
  answer(id, kRefused);
}

void FileWriterTable::abort_all() {
  // The table is emptied first, so no entry can be reached through it while its file is being
  // discarded.
  auto files = std::exchange(files_, {});
  for (auto& [id, entry] : files) entry.file->discard();
}

void run_file_writer(transport::Receiver<FileWrite> queue, FileWriterPorts ports) {
  // Copied before `ports` is moved into the table, which leaves the parameter without it.
  auto backlog = ports.backlog;
  FileWriterTable table(std::move(ports));
  while (auto step = queue.recv()) {
    table.handle(*step);
    // Bytes are given back only after the step was handled, and also when the table ignored them
    // for an unknown id or a failed file; otherwise the backlog would keep counting them.
    if (const auto* bytes = std::get_if<::vq::proto::Bytes>(&step->step); bytes && backlog)
      backlog->give_back(bytes->size());
  }
}

FileWriterThread spawn_file_writer(std::shared_ptr<const vq::agent::SessionContext> context,
                                   std::shared_ptr<core::ReceiveFolder> folder) {
  auto [sender, receiver] = transport::unbounded_channel<FileWrite>();
  // Read once, before the thread starts: answers are sent with this generation, not with whichever
  // is current when a file is done.
  const auto generation = context->helper().generation();
  auto backlog = std::make_shared<vq::agent::FileBacklog>();
  FileWriterPorts ports;
  ports.folder = std::move(folder);
  ports.backlog = backlog;
  ports.senders_allowed = [context] { return vq::agent::file_senders_allowed(*context); };
  ports.answer = [context, generation](const FileWritten& written) {
    vq::agent::ToHelper message;
    message.message = written;
    context->helper().send_if_current(message, generation);
  };
  // The lambda is mutable because it moves the queue and the ports out of its captures; its body
  // can therefore run only once.
  core::EndingThread thread([queue = std::move(receiver), ports = std::move(ports)]() mutable {
    core::name_this_thread(kFileWriterThread);
    run_file_writer(std::move(queue), std::move(ports));
  });
  // The sender and the writer share one backlog object, so what the thread gives back is seen on
  // the queue's side.
  return {vq::agent::FileWriteQueue(std::move(sender), std::move(backlog)), std::move(thread)};
}

}  // namespace vq::service
