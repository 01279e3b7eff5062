/*
 * Saves a file through the service: the content goes over the pipe as steps that share one id.
 * create_part_file sends the create step and, once it is answered as done, hands out a
 * ServiceFileWrite that sends the data and then a finish or an abort. Create and finish block in
 * request_file_step for an answer; data and abort wait for none. PendingAnswers joins the two
 * sides: the asking thread sleeps on a slot until another thread calls deliver or close, or the
 * deadline passes.
 */
#include "vq-helper/service_file_store.hpp"

#include <algorithm>

#include "vq-proto/file_write_result.hpp"
#include "vq-proto/wire.hpp"

namespace vq::helper {

namespace agent = ::velmarquin::agent::v1;

std::shared_ptr<PendingAnswers::Slot> PendingAnswers::open(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  if (closed_) return nullptr;
  auto slot = std::make_shared<Slot>();
  slots_[id] = slot;
  return slot;
}

// Compares the slot too: open replaces an entry whose id comes round again, and an older asker
// must not remove the newer one's slot.
void PendingAnswers::remove(std::uint32_t id, const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(id);
  if (it != slots_.end() && it->second == slot) slots_.erase(it);
}

// Takes the slot out of the map before filling it, so a second answer with the same id, or one
// after the asker gave up, returns false. The map's lock is released before the slot's is taken.
bool PendingAnswers::deliver(const FileWritten& answer) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(answer.id);
    if (it == slots_.end()) return false;
    slot = std::move(it->second);
    slots_.erase(it);
  }
  std::lock_guard lock(slot->mutex);
  slot->answer = answer;
  slot->ready.notify_all();
  return true;
}

// Askers still waiting wake with no answer, and later open calls return null.
void PendingAnswers::close() {
  std::map<std::uint32_t, std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    slots.swap(slots_);
  }
  for (auto& [id, slot] : slots) {
    std::lock_guard lock(slot->mutex);
    slot->gone = true;
    slot->ready.notify_all();
  }
}

std::optional<FileWritten> request_file_step(HelperPipe& pipe, PendingAnswers& answers, const agent::FileWrite& step,
                                             std::chrono::milliseconds deadline) {
  // The slot must exist before the step is written, or a quick answer would find no entry and be
  // lost.
  auto slot = answers.open(step.id);
  if (!slot) return std::nullopt;
  agent::FromHelper message;
  message.message.emplace<agent::FileWrite>(step);
  pipe.write(message);
  std::optional<FileWritten> answer;
  {
    std::unique_lock lock(slot->mutex);
    slot->ready.wait_for(lock, deadline, [&] { return slot->answer.has_value() || slot->gone; });
    answer = slot->answer;
  }
  answers.remove(step.id, slot);
  return answer;
}

namespace {

constexpr auto kDone = static_cast<std::int32_t>(::vq::proto::FileWriteResult::done);

class ServiceFileWrite final : public core::PartFile {
 public:
  ServiceFileWrite(std::shared_ptr<HelperPipe> pipe, std::shared_ptr<PendingAnswers> answers, std::uint32_t id,
                   std::chrono::milliseconds deadline)
      : pipe_(std::move(pipe)), answers_(std::move(answers)), id_(id), deadline_(deadline) {}
  ~ServiceFileWrite() override {
    if (unfinished_) send_abort();
  }

  // The deadline holds for each chunk, not the whole call, and success means only that the data
  // went to the pipe: the service's verdict comes in publish. With chunks of C bytes, 2C + 1 bytes
  // go as C, C and 1.
  Result<void, std::string> write(std::span<const std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), kFileChunkBytes);
      // Data waits for the service to keep up, rather than run so far ahead that the link ends.
      if (!pipe_->wait_for_room(n + 64, deadline_ < kDataRoomDeadline ? deadline_ : kDataRoomDeadline)) {
        return err(std::string("the service does not take the data"));
      }
      agent::FromHelper message;
      auto& step = message.message.emplace<agent::FileWrite>();
      step.id = id_;
      step.step.emplace<::vq::proto::Bytes>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      pipe_->write(message);
      bytes = bytes.subspan(n);
    }
    return {};
  }

  Result<std::string, std::string> publish() override {
    // Cleared before the request, so the destructor sends no abort after a finish, even one that
    // failed or timed out.
    unfinished_ = false;
    agent::FileWrite step;
    step.id = id_;
    step.step.emplace<agent::FileFinish>();
    auto answer = request_file_step(*pipe_, *answers_, step, deadline_);
    if (!answer || answer->result != kDone) return err(std::string("not saved"));
    return answer->saved_name;
  }

  void discard() override {
    if (!unfinished_) return;
    unfinished_ = false;
    send_abort();
  }

 private:
  void send_abort() {
    agent::FromHelper message;
    auto& step = message.message.emplace<agent::FileWrite>();
    step.id = id_;
    step.step.emplace<agent::FileAbort>();
    pipe_->write(message);
  }

  std::shared_ptr<HelperPipe> pipe_;
  std::shared_ptr<PendingAnswers> answers_;
  std::uint32_t id_;
  std::chrono::milliseconds deadline_;
  bool unfinished_ = true;
};

}  // namespace

Result<std::unique_ptr<core::PartFile>, core::PartFileError> ServiceFileStore::create_part_file(std::string_view name,
                                                                                                std::uint64_t size) {
  const auto* text = reinterpret_cast<const std::uint8_t*>(name.data());
  if (!::vq::proto::is_valid_utf8({text, name.size()}))
    return err(core::PartFileError{core::PartFileError::Kind::io, 0, "not started"});
  std::uint32_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = ++last_id_;  // wraps
  }
  agent::FileWrite step;
  step.id = id;
  auto& open = step.step.emplace<agent::FileCreate>();
  open.name = std::string(name);
  open.size = size;
  auto answer = request_file_step(*pipe_, *answers_, step, deadline_);
  if (!answer) return err(core::PartFileError{core::PartFileError::Kind::io, 0, "no answer"});
  if (answer->result == kDone) {
    // Built only after the service said done, so a refused or unanswered create never leads to an
    // abort from the destructor.
    return std::unique_ptr<core::PartFile>(std::make_unique<ServiceFileWrite>(pipe_, answers_, id, deadline_));
  }
  const auto kind = ::vq::proto::file_refusal_kind(answer->result);
  if (kind == core::PartFileError::Kind::io) return err(core::PartFileError{kind, 0, "not started"});
  return err(core::PartFileError{kind, 0, {}});
}

}  // namespace vq::helper
