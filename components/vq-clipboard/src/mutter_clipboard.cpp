/*
 * Reads and owns a Mutter desktop's clipboard through a remote-desktop session. Three threads meet
 * here: the session's signal thread runs the two callbacks, the caller's thread reads and writes,
 * and a writer thread hands our content to programs that paste. An owner change refreshes the
 * offered types and drops our content when the new owner is foreign; a transfer request is queued
 * for the writer. A read answers from our own content while we hold it, and otherwise fetches the
 * first offered type it knows and converts it to UTF-8 or PNG.
 */
#include "vq-clipboard/mutter_clipboard.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "clipboard_images.hpp"
#include "clipboard_text.hpp"
#include "vq-capture/mutter_session.hpp"
#include "vq-core/unique_fd.hpp"

namespace vq::clipboard {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A read must see its next bytes within kPieceWait, and end within kReadTime.
constexpr auto kPieceWait = 2000ms;
// Bounds the whole read, so a writer that trickles a few bytes within each kPieceWait still cannot
// hold the caller.
constexpr auto kReadTime = 10'000ms;
// A program that pastes gets our content within this time, or none.
constexpr auto kWriteTime = 10'000ms;
// UTF-8 of the longest text read: three bytes for each UTF-16 unit within the limit.
constexpr std::size_t kTextFetchLimit = 3 * (kTextReadLimitUtf16Bytes / 2 - 1);
constexpr std::size_t kBmpFileHeader = 14;

// In order of preference: a read takes the first of these that the owner offers.
constexpr const char* kUtf8Types[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain"};
constexpr const char* kLatin1 = "STRING";
constexpr const char* kPng = "image/png";
constexpr const char* kBmpTypes[] = {"image/bmp", "image/x-bmp", "image/x-ms-bmp"};

bool has(const std::vector<std::string>& offered, const char* type) {
  return std::find(offered.begin(), offered.end(), type) != offered.end();
}

// Reads the descriptor to its end: none past `limit` bytes, on an error, or when the writer is
// too slow.
std::optional<Bytes> read_all(int fd, std::size_t limit) {
  Bytes out;
  const auto give_up = SteadyClock::now() + kReadTime;
  std::uint8_t chunk[65536];
  for (;;) {
    const auto now = SteadyClock::now();
    if (now >= give_up) return std::nullopt;
    // The shorter limit wins: 9.5 s into a read, poll waits only the remaining 500 ms.
    const auto wait = std::min<SteadyClock::duration>(kPieceWait, give_up - now);
    pollfd p{fd, POLLIN, 0};
    // Rounded up, because a remainder of 0.3 ms cut to 0 would make poll return at once.
    const int ready = ::poll(&p, 1, int(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    // Tested before the bytes are kept, so the result never exceeds the limit; exactly `limit`
    // bytes still pass.
    if (out.size() + std::size_t(n) > limit) return std::nullopt;
    out.insert(out.end(), chunk, chunk + n);
  }
}

// Writes everything unless the reader stops reading for too long.
bool write_all_within(int fd, const Bytes& data) {
  const auto give_up = SteadyClock::now() + kWriteTime;
  std::size_t done = 0;
  while (done < data.size()) {
    const auto now = SteadyClock::now();
    if (now >= give_up) return false;
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, int(std::chrono::ceil<std::chrono::milliseconds>(give_up - now).count()));
    if (ready < 0 && errno == EINTR) continue;
    // Zero means the time ran out; POLLERR or POLLHUP means the other end is gone.
    if (ready <= 0 || (p.revents & (POLLERR | POLLHUP))) return false;
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

// What we offer while we own the clipboard.
struct Held {
  ClipboardContent::Kind kind = ClipboardContent::Kind::nothing;
  // Shared and const, so the writer thread can read it without the lock.
  std::shared_ptr<const Bytes> main;  // UTF-8 text or the PNG file
  bool bmp_refused = false;           // the PNG is too large to give as a bitmap
};

class MutterClipboard final : public ClipboardAccess {
 public:
  explicit MutterClipboard(std::shared_ptr<media::MutterSession> session) : session_(std::move(session)) {}

  ~MutterClipboard() override {
    // The callbacks capture `this`, so the clipboard is disabled before the members go.
    session_->disable_clipboard();
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex, or the writer could test its condition, miss the wake-up and sleep
      // on, leaving join waiting.
      stop_ = true;
    }
    wake_.notify_all();
    // Not joinable when start() failed before making the thread. A transfer under way is finished
    // first, which can take up to kWriteTime.
    if (writer_.joinable()) writer_.join();
  }

  bool start() {
    media::MutterClipboardEvents events;
    // Both run on the session's signal thread: they only note what happened.
    events.owner_changed = [this](const std::vector<std::string>& types, bool ours) {
      std::lock_guard lock(mutex_);
      offered_ = types;
      // Our own write is counted by write_clipboard; counting it here too would make one write
      // look like two changes.
      if (ours) return;
      held_.reset();
      sequence_.fetch_add(1);
    };
    events.transfer = [this](const std::string& type, std::uint32_t serial) {
      {
        std::lock_guard lock(mutex_);
        transfers_.push_back({type, serial});
      }
      wake_.notify_all();
    };
    // Transfers that arrive before the thread runs wait in the queue, and its first check of the
    // condition finds them.
    if (!session_->enable_clipboard(std::move(events))) return false;
    writer_ = std::thread([this] { serve_transfers(); });
    return true;
  }

  std::uint32_t clipboard_sequence() override { return sequence_.load(); }

  ClipboardContent read_clipboard() override {
    std::vector<std::string> offered;
    {
      std::lock_guard lock(mutex_);
      // Our own content needs no trip through the compositor.
      if (held_) {
        if (held_->kind == ClipboardContent::Kind::text) return {ClipboardContent::Kind::text, *held_->main};
        return ClipboardContent::png(*held_->main);
      }
      offered = offered_;
    }
    for (const char* type : kUtf8Types) {
      if (!has(offered, type)) continue;
      auto data = fetch(type, kTextFetchLimit);
      // The first matching type decides: when its fetch fails, the read ends as nothing and no
      // other type is tried.
      if (!data) return {};
      auto text = text_from_utf8(*data);
      return text ? ClipboardContent::text(*text) : ClipboardContent{};
    }
    if (has(offered, kLatin1)) {
      auto data = fetch(kLatin1, kTextFetchLimit);
      auto text = data ? text_from_latin1(*data) : std::nullopt;
      return text ? ClipboardContent::text(*text) : ClipboardContent{};
    }
    if (has(offered, kPng)) {
      auto data = fetch(kPng, kPngLimit);
      return data && !data->empty() ? ClipboardContent::png(std::move(*data)) : ClipboardContent{};
    }
    for (const char* type : kBmpTypes) {
      if (!has(offered, type)) continue;
      // The limit excludes the file header, so the file may take 268,435,456 + 14 bytes.
      auto data = fetch(type, kDibReadLimit + kBmpFileHeader);
      std::optional<Bytes> png;
      if (data) {
        if (auto dib = dib_of_bmp_file(*data); dib && !dib->empty() && dib->size() <= kDibReadLimit)
          png = dib_to_png(*dib);
      }
      return png ? ClipboardContent::png(std::move(*png)) : ClipboardContent{};
    }
    return {};
  }

  WriteOutcome write_clipboard(const ClipboardContent& content) override {
    auto held = std::make_shared<Held>();
    held->kind = content.kind;
    std::vector<std::string> types;
    if (content.kind == ClipboardContent::Kind::text) {
      held->main = std::make_shared<const Bytes>(content.bytes);
      types.assign(std::begin(kUtf8Types), std::end(kUtf8Types));
      types.emplace_back(kLatin1);
    } else if (content.kind == ClipboardContent::Kind::png) {
      if (content.bytes.size() > kPngLimit) return {WriteOutcome::Kind::image_refused, "size", 0};
      // Only the header is read now: the pixels are decoded if and when a program asks for a bitmap.
      const auto bmp_size = png_bmp_file_size(content.bytes);
      if (!bmp_size) return {WriteOutcome::Kind::image_refused, "decode", 0};
      held->main = std::make_shared<const Bytes>(content.bytes);
      // An 8K picture of 7680 x 4320 needs 132,710,454 bytes and fits; 8192 x 4096 needs 54 bytes
      // more than the budget and is offered as PNG only.
      held->bmp_refused = *bmp_size > kBitmapDecodeBudget;
      types.emplace_back(kPng);
      if (!held->bmp_refused) types.emplace_back(kBmpTypes[0]);
    } else {
      return {WriteOutcome::Kind::failed, "nothing to write", 0};
    }
    {
      std::lock_guard lock(mutex_);
      // Stored before the selection is claimed, so a transfer that arrives during the call already
      // finds its content.
      held_ = held;
    }
    auto set = session_->set_selection(types);
    if (!set) {
      std::lock_guard lock(mutex_);
      // An owner change may have dropped it meanwhile; only the content of this very write is
      // withdrawn.
      if (held_ == held) held_.reset();
      return {session_->alive() ? WriteOutcome::Kind::failed : WriteOutcome::Kind::not_opened, "SetSelection", 0};
    }
    sequence_.fetch_add(1);
    return WriteOutcome::ok();
  }

 private:
  struct Transfer {
    std::string type;
    std::uint32_t serial = 0;
  };

  std::optional<Bytes> fetch(const char* type, std::size_t limit) {
    auto fd = session_->selection_read(type);
    if (!fd) return std::nullopt;
    core::UniqueFd owned(fd.value());
    return read_all(owned.get(), limit);
  }

  // The bytes of our content in the form a program asked for; none when we cannot give it.
  static std::optional<Bytes> content_as(const Held& held, const std::string& type) {
    if (held.kind == ClipboardContent::Kind::text) {
      if (type == kLatin1) return latin1_from_utf8({reinterpret_cast<const char*>(held.main->data()), held.main->size()});
      for (const char* t : kUtf8Types)
        if (type == t) return *held.main;
      return std::nullopt;
    }
    if (type == kPng) return *held.main;
    // A BMP is decoded anew for each request and not kept.
    for (const char* t : kBmpTypes)
      if (type == t && !held.bmp_refused) return png_to_bmp_file(*held.main, kBitmapDecodeBudget);
    return std::nullopt;
  }

  void serve_transfers() {
    for (;;) {
      Transfer next;
      std::shared_ptr<Held> held;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stop_ || !transfers_.empty(); });
        // Tested before the queue is used, so requests still waiting at shutdown are dropped.
        if (stop_) return;
        next = std::move(transfers_.front());
        transfers_.pop_front();
        // This reference keeps the content alive if a write or an owner change replaces held_
        // while it is converted and sent without the lock.
        held = held_;
      }
      auto data = held ? content_as(*held, next.type) : std::nullopt;
      auto fd = session_->selection_write(next.serial);
      bool ok = false;
      if (fd) {
        core::UniqueFd owned(fd.value());
        ok = data && write_all_within(owned.get(), *data);
      }
      // Reported for each transfer taken, with false when there was no content, no descriptor or
      // an incomplete write.
      session_->selection_write_done(next.serial, ok);
    }
  }

  std::shared_ptr<media::MutterSession> session_;
  // Atomic because the signal thread and the writing caller both raise it, and it is read without
  // the mutex.
  std::atomic<std::uint32_t> sequence_{0};
  // Guards offered_, held_, transfers_ and stop_. It is released before content is fetched,
  // converted or sent, so a slow program does not block the callbacks.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::string> offered_;
  std::shared_ptr<Held> held_;
  std::deque<Transfer> transfers_;
  bool stop_ = false;
  std::thread writer_;
};

}  // namespace

std::unique_ptr<ClipboardAccess> open_mutter_clipboard(std::shared_ptr<media::MutterSession> session) {
  if (!session || !session->alive()) return nullptr;
  auto clipboard = std::make_unique<MutterClipboard>(std::move(session));
  // On failure the object is destroyed here, and its destructor disables the clipboard again.
  if (!clipboard->start()) return nullptr;
  return clipboard;
}

}  // namespace vq::clipboard
