/*
 * Carries encoded messages to and from the helper over file descriptors. Outgoing messages go
 * through a frame writer that can be swapped while other threads send; a generation number,
 * changed with each swap, tells a sender whether its helper is still the current one. Incoming
 * frames are read in a loop on a thread of its own, which hands file steps to a writer queue and
 * everything else to the session as events.
 */
#include "vq-agent/helper_link.hpp"

#include <set>

#include <unistd.h>

#include "vq-core/thread_names.hpp"
#include "vq-proto/wire.hpp"

namespace vq::agent {

namespace ses = ::velmarquin::session::v1;

void HelperLink::replace(int fd) {
  auto writer = std::make_unique<os::FrameWriter>(fd);
  std::unique_ptr<os::FrameWriter> old;
  {
    std::lock_guard lock(mutex_);
    // Only the swap happens under the lock. The old writer is closed after it is released, so
    // senders do not wait for that close.
    old = std::exchange(writer_, std::move(writer));
    generation_.fetch_add(1);
  }
  if (old) old->close(std::chrono::milliseconds{0});
}

void HelperLink::drop() {
  std::unique_ptr<os::FrameWriter> old;
  {
    std::lock_guard lock(mutex_);
    old = std::move(writer_);
    generation_.fetch_add(1);
  }
  if (old) old->close();
}

void HelperLink::send(const ToHelper& message) {
  // A message too large for one frame is dropped here without notice to the caller.
  if (::vq::proto::MessageTraits<ToHelper>::encoded_len(message) > os::kMaxFrameBytes) return;
  const auto body = ::vq::proto::encode_message(message);
  std::lock_guard lock(mutex_);
  if (writer_) (void)writer_->send(body);
}

void HelperLink::send_if_current(const ToHelper& message, std::uint64_t generation) {
  if (::vq::proto::MessageTraits<ToHelper>::encoded_len(message) > os::kMaxFrameBytes) return;
  const auto body = ::vq::proto::encode_message(message);
  std::lock_guard lock(mutex_);
  // The generation is compared under the same lock that guards the swap, so no swap can slip in
  // between check and send. A message made for generation 3 is dropped once replace or drop has
  // moved it to 4.
  if (writer_ && generation_.load() == generation) (void)writer_->send(body);
}

namespace {

// Records with values past the ones we know read as unspecified.
void clamp_record(FromHelper& m) {
  if (auto* r = std::get_if<ses::FileTransferRecord>(&m.message)) {
    if (r->direction.value < 0 || r->direction.value > 2) r->direction.value = 0;
    if (r->outcome.value < 0 || r->outcome.value > 4) r->outcome.value = 0;
  }
  if (auto* a = std::get_if<::velmarquin::agent::v1::PromptAnswer>(&m.message)) {
    // Control without permission to connect has no meaning, so later code never sees that pair.
    if (!a->allow) a->control = false;
  }
}

}  // namespace

bool FileBacklog::take(std::uint64_t n) {
  std::uint64_t now = queued_.load();
  do {
    // Testing n against the limit first keeps limit_ - n from wrapping. With a limit of 100 and 80
    // queued, 20 more bytes fit and 21 do not. A failed exchange reloads now, so the test is
    // repeated on the fresh value.
    if (n > limit_ || now > limit_ - n) return false;
  } while (!queued_.compare_exchange_weak(now, now + n));
  return true;
}

void FileBacklog::give_back(std::uint64_t n) {
  std::uint64_t now = queued_.load();
  // Giving back more than is queued stops at zero; an unsigned wrap would leave the backlog
  // looking full.
  while (!queued_.compare_exchange_weak(now, now >= n ? now - n : 0)) {
  }
}

namespace {

// One file step to the writer. Data past the backlog aborts its file; the rest of that file's
// data is dropped until the helper finishes or aborts it (the writer then refuses the finish).
void forward_file_step(const FileWriteQueue& queue, FileWrite step, std::set<std::uint32_t>& cut) {
  if (const auto* bytes = std::get_if<::vq::proto::Bytes>(&step.step)) {
    if (cut.count(step.id)) return;
    if (queue.backlog && !queue.backlog->take(bytes->size())) {
      cut.insert(step.id);
      // The refused chunk itself becomes the abort, so the abort keeps its place behind the data
      // already queued for that file.
      step.step = ::velmarquin::agent::v1::FileAbort{};
    }
  } else {
    cut.erase(step.id);
  }
  (void)queue.steps.send(std::move(step));
}

}  // namespace

// Returns why the helper's stream ended, or nothing when the event receiver went away first. In
// the first case the reason is also sent as the last event.
std::optional<HelperGone> read_from_helper(int fd, const transport::Sender<HelperEvent>& events,
                                           const std::optional<FileWriteQueue>& file_writes) {
  std::set<std::uint32_t> cut;  // files aborted for the backlog
  HelperGone gone;
  for (;;) {
    auto frame = os::read_frame(fd);
    if (!frame.ok()) {
      const auto& e = frame.error();
      switch (e.kind) {
        case os::FrameError::Kind::closed: gone.reason = HelperGone::Reason::closed; break;
        case os::FrameError::Kind::too_large: gone.reason = HelperGone::Reason::too_large; break;
        case os::FrameError::Kind::torn:
        case os::FrameError::Kind::io: gone.reason = HelperGone::Reason::io; break;
      }
      gone.detail = e.describe();
      break;
    }
    auto decoded = ::vq::proto::decode_message<FromHelper>(frame.value());
    if (!decoded.ok()) {
      gone.reason = HelperGone::Reason::malformed;
      gone.detail = decoded.error().describe();
      break;
    }
    FromHelper& m = decoded.value();
    if (m.message.index() == 0) continue;
    if (auto* write = std::get_if<FileWrite>(&m.message)) {
      if (file_writes) forward_file_step(*file_writes, std::move(*write), cut);
      continue;
    }
    clamp_record(m);
    if (!events.send(HelperEvent{std::move(m)})) return std::nullopt;  // the session side is gone
  }
  (void)events.send(HelperEvent{gone});
  return gone;
}

core::EndingThread spawn_helper_reader(int fd, transport::Sender<HelperEvent> events,
                                       std::optional<FileWriteQueue> file_writes,
                                       std::function<void(const std::optional<HelperGone>&)> ended) {
  return core::EndingThread([fd, events = std::move(events), file_writes = std::move(file_writes),
                      ended = std::move(ended)]() mutable {
    core::name_this_thread(core::thread_name::kHelperIn);
    const auto gone = read_from_helper(fd, events, file_writes);
    ::close(fd);
    // The file writer and the session learn of the end before anyone is told of it.
    file_writes.reset();
    events.reset();
    if (ended) ended(gone);
  });
}

// Weighs an event for the channel's byte limit. The fixed part makes even an event with an empty
// body count, so small events cannot pile up at no cost.
std::size_t helper_event_bytes(const HelperEvent& event) {
  constexpr std::size_t kOverhead = sizeof(HelperEvent) + 64;
  if (const auto* m = std::get_if<FromHelper>(&event.what))
    return kOverhead + ::vq::proto::MessageTraits<FromHelper>::encoded_len(*m);
  return kOverhead + std::get<HelperGone>(event.what).detail.size();
}

std::pair<transport::Sender<HelperEvent>, transport::Receiver<HelperEvent>> helper_event_channel(
    std::size_t max_events, std::size_t max_bytes) {
  return transport::bounded_channel<HelperEvent>(max_events, max_bytes, helper_event_bytes);
}

}  // namespace vq::agent
