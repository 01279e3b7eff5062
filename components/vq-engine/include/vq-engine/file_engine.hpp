// The file-transfer engine, the body of "vq-files": files move between this computer and the
// technicians, both ways, over each technician's "files" channel. A technician offers a file; the
// person accepts or declines it; an accepted file is written into the receive folder and checked
// against the SHA-256 the sender announces at the end. The person can also send a file to a
// technician. Before each step the host is asked whether file transfer with that participant is
// allowed and whether the session has ended; the host gets the person's view of offers and
// transfers, and a record of every transfer that ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "vq-capture/clock.hpp"
#include "vq-core/receive_folder.hpp"
#include "vq-engine/session_host.hpp"
#include "vq-proto/data_channel.hpp"
#include "vq-transport/channel.hpp"
#include "vq-transport/types.hpp"

namespace vq::engine {

namespace files_v1 = ::velmarquin::input::v1;
using FileStopReason = files_v1::FileStopReason;

inline constexpr std::size_t kFileMessageLimit = 32'832;          // one incoming message
inline constexpr std::uint64_t kFileSizeLimit = 2'147'483'648;    // the largest file, itself allowed
inline constexpr std::size_t kPendingOfferLimit = 8;              // offers waiting per participant
inline constexpr std::size_t kOffersPerMinute = 30;               // offers per participant in 60 s
inline constexpr std::size_t kFileViewLines = 10;                 // lines of the person's view, and of history
inline constexpr std::size_t kFileReadSize = 4'096;               // bytes of one outgoing chunk
inline constexpr std::uint64_t kFileSendAhead = 4'194'304;        // sent beyond the peer's acknowledgement
inline constexpr std::uint64_t kFileProgressStep = 262'144;       // acknowledgement step as a receiver
inline constexpr std::chrono::milliseconds kFileRoundWait{20};
// The wait of a round while no offer or transfer is under way and the view is given: an item
// still ends it at once; the person's commands and permission changes are taken up to this late.
inline constexpr std::chrono::milliseconds kFileQuietWait{100};
inline constexpr std::chrono::milliseconds kFileViewInterval{250};
inline constexpr std::chrono::seconds kFileAnswerDelay{1};        // before an acceptance counts
inline constexpr std::chrono::seconds kFileOfferTimeout{120};     // an offer unanswered this long is declined
inline constexpr std::chrono::seconds kOfferRateWindow{60};
// An incoming file that brings less than kFileStallBytes (and does not end) for this long fails
// and its part file goes: a sender trickling a byte now and then holds no reservation for long.
inline constexpr std::chrono::seconds kFileStallTimeout{60};
inline constexpr std::uint64_t kFileStallBytes = 64 * 1024;
// The space all running incoming files together may reserve; an acceptance past it is refused
// as NO_SPACE.
inline constexpr std::uint64_t kFileReservationCeiling = 2 * kFileSizeLimit;

// The bytes of a file the person sends, in order.
class FileSource {
 public:
  virtual ~FileSource() = default;
  // Up to `into.size()` bytes; 0 at the end of the file; none on a read error.
  virtual std::optional<std::size_t> read(std::span<std::uint8_t> into) = 0;
};

// What the host sends the engine for the person.
namespace file_command {
// The person's answer to the offer shown; an acceptance counts only once the offer has been shown
// for a second.
struct Answer {
  std::string key;
  bool save = false;
};
// The same without the one-second rule, for a host whose policy answers without asking.
struct AnswerUnguarded {
  std::string key;
  bool save = false;
};
struct SendFile {
  ParticipantId to;
  std::string name;
  std::unique_ptr<FileSource> reader;
  std::uint64_t size = 0;
};
struct CancelTransfer {
  std::string key;
};
}  // namespace file_command
using FileCommand = std::variant<file_command::Answer, file_command::AnswerUnguarded, file_command::SendFile,
                                 file_command::CancelTransfer>;

// The engine's way out to the transport; each operation issues one transport command and never
// waits. A message that fails validation is not sent.
class FileSink {
 public:
  virtual ~FileSink() = default;
  // At once on the participant's "files" channel, ahead of its file queue.
  virtual void send_file_message(const ParticipantId& participant, const files_v1::FileMessage& message) = 0;
  // At the end of the participant's file queue; counted messages count toward its 16 MiB cap.
  virtual void queue_file_data(const ParticipantId& participant, const files_v1::FileMessage& message, bool counted) = 0;
  virtual void clear_file_queue(const ParticipantId& participant) = 0;
};

// The session's file counters, changed only by atomic adds.
struct FileCounters {
  std::atomic<std::uint64_t> files_received{0};      // incoming files stored
  std::atomic<std::uint64_t> files_delivered{0};     // outgoing files the peer confirmed
  std::atomic<std::uint64_t> transfers_declined{0};  // offers the person or the peer declined
};

// A view key: "in" or "out", the transfer number and the participant ("in:3:p-1"); history lines
// are "done:" and their number.
struct FileKey {
  bool incoming = false;
  std::uint32_t transfer = 0;
  ParticipantId participant;
  bool operator==(const FileKey&) const = default;
};
std::string file_key(bool incoming, std::uint32_t transfer, const ParticipantId& participant);
// Cut at the first two colons only; "in" or "out", then a decimal u32 with an optional "+".
std::optional<FileKey> parse_file_key(std::string_view key);

// The engine's state, owned by "vq-files" alone; each operation takes the instant it runs at.
class FileEngine {
 public:
  using Instant = media::Instant;
  struct Deps {
    std::shared_ptr<SessionHost> host;
    std::unique_ptr<FileSink> sink;
    std::unique_ptr<core::ReceiveFolder> receive_folder;
    std::shared_ptr<FileCounters> counters;
    std::uint64_t reservation_ceiling = kFileReservationCeiling;
  };
  explicit FileEngine(Deps deps);
  ~FileEngine();
  FileEngine(const FileEngine&) = delete;
  FileEngine& operator=(const FileEngine&) = delete;

  // One inbox item, then the view (not forced). The caller gives the backlog back.
  void handle_item(const transport::FileInbox& item, Instant now);
  // One of the person's commands, then the view (forced).
  void handle_command(FileCommand command, Instant now);
  // The end of a round: after the session ended every transfer stops; otherwise every
  // participant's timers, announcements and sending move on. Then the view.
  void tick(Instant now);
  // The inbox closed: every transfer stops, and the last view is given.
  void finish(Instant now);
  // No offer or transfer under way and no view change waiting to be given: no round is due soon.
  bool quiet() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Rounds until the inbox closes: at most 20 ms for an item (100 ms while the engine is quiet),
// then the waiting commands, then the end of the round. `commands` may be empty.
void run_file_engine(FileEngine& engine, transport::Receiver<transport::FileInbox>& inbox,
                     transport::Receiver<FileCommand>& commands, media::Clock& clock);

}  // namespace vq::engine
