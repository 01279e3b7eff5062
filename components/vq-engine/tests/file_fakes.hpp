// Test doubles of the file engine: a host that keeps every view and record and allows file
// transfer per participant, a sink that keeps every message, a receive folder over a temporary
// folder that can be told to fail, and files to send from memory.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "recording_host.hpp"
#include "vq-core/receive_folder.hpp"
#include "vq-engine/file_engine.hpp"

namespace vq::engine::testing {

namespace fv1 = ::velmarquin::input::v1;

// EVP_Digest writes straight into the vector, so it is sized to the 32 bytes of a SHA-256 digest
// beforehand.
inline std::vector<std::uint8_t> sha256_of(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out(32);
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// The C++ standard fixes the sequence of std::mt19937, so the same n and seed give the same bytes
// on every run. Each byte is the low 8 bits of one draw; a shorter result is therefore a prefix of
// a longer one with the same seed.
inline std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed = 1) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

// Each override calls the RecordingHost version first and takes this class's mutex only
// afterwards, so the base code never runs under that lock. While an engine thread is running, a
// test must hold the mutex to read or change the containers.
class FilesHost : public RecordingHost {
 public:
  std::set<ParticipantId> file_senders;  // check_may_send_files answers true for these
  std::vector<FileViewState> views;
  std::vector<FileTransferRecord> records;

  // The base class's answer is dropped. Membership in file_senders alone decides, so an empty set
  // refuses everyone.
  bool check_may_send_files(const ParticipantId& p) override {
    RecordingHost::check_may_send_files(p);
    std::lock_guard lock(mutex);
    return file_senders.count(p) != 0;
  }
  void update_file_offer(const FileViewState& f) override {
    RecordingHost::update_file_offer(f);
    std::lock_guard lock(mutex);
    // Views are appended, not replaced by transfer, so a transfer that is reported three times
    // leaves three entries, the newest last.
    views.push_back(f);
  }
  void record_file_transfer(const FileTransferRecord& r) override {
    RecordingHost::record_file_transfer(r);
    std::lock_guard lock(mutex);
    records.push_back(r);
  }
  // Public so that a test can lock it while it looks at what another thread recorded.
  std::mutex mutex;
};

// One message the engine handed its sink.
struct SinkEntry {
  enum class Kind { send, queue, clear } kind;
  ParticipantId participant;
  fv1::FileMessage message;
  // Holds the caller's flag for queue entries; send and clear entries are stored with false.
  bool counted = false;
};

// The list is shared with the test, which can still read it after the engine has destroyed the
// sink. Sends, queued data and clears go into one list, so their order relative to each other can
// be checked. There is no lock here: calls and reads must not overlap.
class RecordingSink final : public FileSink {
 public:
  explicit RecordingSink(std::shared_ptr<std::vector<SinkEntry>> out) : out_(std::move(out)) {}
  void send_file_message(const ParticipantId& p, const fv1::FileMessage& m) override { add(SinkEntry::Kind::send, p, m, false); }
  void queue_file_data(const ParticipantId& p, const fv1::FileMessage& m, bool counted) override {
    add(SinkEntry::Kind::queue, p, m, counted);
  }
  // Pushed directly instead of through add, because a clear carries an empty message that is not
  // meant to be validated.
  void clear_file_queue(const ParticipantId& p) override { out_->push_back({SinkEntry::Kind::clear, p, {}, false}); }

 private:
  // Like the transport's sink: a message that fails validation is not sent.
  void add(SinkEntry::Kind kind, const ParticipantId& p, const fv1::FileMessage& m, bool counted) {
    // The sink's methods return nothing, so a test notices a refused message only by its missing
    // entry.
    if (!fv1::validate_file_message(m).ok()) return;
    out_->push_back({kind, p, m, counted});
  }
  std::shared_ptr<std::vector<SinkEntry>> out_;
};

// The real receive folder, with failures on request.
class TestFolder final : public core::ReceiveFolder {
 public:
  // Shared between the test, the folder and its part files, and read at every call. A fault can
  // therefore be switched on while a file is already open, for example after two good writes to
  // make the third one fail.
  struct Faults {
    std::optional<core::PartFileError> create;
    bool write = false;
    bool publish = false;
  };
  TestFolder(std::filesystem::path folder, std::shared_ptr<Faults> faults)
      : real_(std::move(folder)), faults_(std::move(faults)) {}
  Result<std::unique_ptr<core::PartFile>, core::PartFileError> create_part_file(std::string_view name,
                                                                              std::uint64_t size) override {
    // Tested before the real folder is touched, so an injected create error leaves nothing on
    // disk.
    if (faults_->create) return err(*faults_->create);
    auto part = real_.create_part_file(name, size);
    if (!part.ok()) return part;
    // The real part file is wrapped so that its later writes and its publishing also pass the
    // fault checks.
    return std::unique_ptr<core::PartFile>(std::make_unique<Part>(std::move(part.value()), faults_));
  }

 private:
  class Part final : public core::PartFile {
   public:
    Part(std::unique_ptr<core::PartFile> real, std::shared_ptr<Faults> faults)
        : real_(std::move(real)), faults_(std::move(faults)) {}
    Result<void, std::string> write(std::span<const std::uint8_t> bytes) override {
      // Returns before the real write, so the part file keeps exactly the bytes of the earlier
      // writes.
      if (faults_->write) return err(std::string("injected write error"));
      return real_->write(bytes);
    }
    Result<std::string, std::string> publish() override {
      if (faults_->publish) {
        // The real part is given up before the error goes back, so a failed publish does not leave
        // it waiting for another call.
        real_->discard();
        return err(std::string("injected publish error"));
      }
      return real_->publish();
    }
    void discard() override { real_->discard(); }

   private:
    std::unique_ptr<core::PartFile> real_;
    std::shared_ptr<Faults> faults_;
  };
  core::LocalReceiveFolder real_;
  std::shared_ptr<Faults> faults_;
};

// A file to send from memory; it can fail to read at an offset, or end early.
class MemorySource final : public FileSource {
 public:
  explicit MemorySource(std::vector<std::uint8_t> bytes, std::optional<std::size_t> fail_at = std::nullopt)
      : bytes_(std::move(bytes)), fail_at_(fail_at) {}
  std::optional<std::size_t> read(std::span<std::uint8_t> into) override {
    // The offset is compared only at the start of a read, not inside it. With fail_at 10, 20 bytes
    // and a buffer of 8, the first two reads succeed and move the position to 8 and 16; the third
    // fails.
    if (fail_at_ && at_ >= *fail_at_) return std::nullopt;
    // The position never passes the size, so the subtraction cannot wrap. At the end n is 0, which
    // means end of file, while nullopt means a read error.
    const std::size_t n = std::min(into.size(), bytes_.size() - at_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, into.begin());
    at_ += n;
    return n;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::optional<std::size_t> fail_at_;
  std::size_t at_ = 0;
};

// Messages as a technician's console sends them.
namespace msg {
// The size is whatever the caller states and is not tied to any data, so a test can announce more
// or less than it then sends.
inline fv1::FileMessage offer(std::uint32_t t, std::string name, std::uint64_t size) {
  fv1::FileMessage m;
  m.set_offer({t, std::move(name), size});
  return m;
}
inline fv1::FileMessage chunk(std::uint32_t t, std::span<const std::uint8_t> data) {
  fv1::FileMessage m;
  m.set_chunk({t, proto::Bytes(data.begin(), data.end())});
  return m;
}
// The digest is passed on unchecked, so a test can send a wrong one as easily as that of
// sha256_of.
inline fv1::FileMessage end(std::uint32_t t, std::vector<std::uint8_t> sha) {
  fv1::FileMessage m;
  m.set_end({t, std::move(sha)});
  return m;
}
inline fv1::FileMessage cancel(std::uint32_t t, FileStopReason r = FileStopReason::FILE_STOP_REASON_CANCELLED) {
  fv1::FileMessage m;
  m.set_cancel({t, r});
  return m;
}
inline fv1::FileMessage accept(std::uint32_t t) {
  fv1::FileMessage m;
  m.set_accept({t});
  return m;
}
inline fv1::FileMessage reject(std::uint32_t t, FileStopReason r) {
  fv1::FileMessage m;
  m.set_reject({t, r});
  return m;
}
inline fv1::FileMessage progress(std::uint32_t t, std::uint64_t received) {
  fv1::FileMessage m;
  m.set_progress({t, received});
  return m;
}
inline fv1::FileMessage received(std::uint32_t t) {
  fv1::FileMessage m;
  m.set_received({t});
  return m;
}
}  // namespace msg

}  // namespace vq::engine::testing
