// Clipboard sync, the body of "vq-clipboard": the shared computer's clipboard and the
// controlling technician's clipboard kept in step over the "clipboard" channel. An item travels
// as one ClipboardStart and its ClipboardChunks. Items from a technician are written here only
// while sharing is on, the technician may control, stays within the input policy's restriction
// and (under the soft lock) holds the lease or nobody does; local changes go to the lease holder,
// else to the last holder, on the same conditions. Nothing is ever sent back about a refusal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include "vq-clipboard/clipboard_access.hpp"
#include "vq-engine/media_thread.hpp"
#include "vq-engine/session_host.hpp"
#include "vq-transport/channel.hpp"
#include "vq-transport/session_threads.hpp"
#include "vq-transport/types.hpp"

namespace vq::engine {

inline constexpr std::size_t kClipboardMessageLimit = 32'832;  // one incoming message
inline constexpr std::uint32_t kClipboardTextLimit = 1'048'576;  // one item of text
inline constexpr std::uint32_t kClipboardPngLimit = 8'388'608;   // one PNG image
inline constexpr std::size_t kClipboardChunkData = 32'768;       // the data of one chunk
inline constexpr std::chrono::milliseconds kClipboardReceiveWait{250};

// One pass of the clipboard thread at a time, without the thread: incoming messages and the
// check of the local clipboard. Owns the incoming items under way and the numbering of ours.
class ClipboardSync {
 public:
  struct Deps {
    SessionHost& host;
    clipboard::ClipboardAccess& access;
    transport::Sender<transport::DriverInput> commands;  // SendClipboard
    std::function<std::optional<ParticipantId>()> lease_holder;
    std::function<std::optional<ParticipantId>()> last_lease_holder;
    EngineShared::ClipboardCounters& counters;
  };
  // Takes the clipboard's sequence number: what is on the clipboard now is never sent.
  explicit ClipboardSync(Deps deps);

  // A message from a participant's "clipboard" channel.
  void handle_message(const ParticipantId& from, std::span<const std::uint8_t> bytes);
  // Sends a local change of the clipboard, once, to whoever may have it now.
  void check_outgoing();
  // Whether an item from this participant is under way (for tests).
  bool receiving_from(const ParticipantId& participant) const { return incoming_.count(participant) != 0; }

 private:
  struct IncomingClip {
    std::vector<std::uint8_t> buffer;
    std::uint32_t size = 0;
    std::uint32_t item = 0;
    clipboard::ClipboardContent::Kind kind = clipboard::ClipboardContent::Kind::nothing;
  };
  void apply(const ParticipantId& from, clipboard::ClipboardContent content);

  Deps d_;
  std::uint32_t last_sequence_ = 0;
  std::uint32_t next_item_ = 1;
  std::map<ParticipantId, IncomingClip> incoming_;
};

// Passes until every inbox sender is gone: a message or 250 ms, then the outgoing check.
void run_clipboard_thread(ClipboardSync& sync, transport::Receiver<transport::ClipboardInbox>& inbox);

// The host's clipboard opener as the transport carries it to the clipboard thread.
class ClipboardDevice final : public transport::ClipboardImages {
 public:
  explicit ClipboardDevice(std::unique_ptr<clipboard::ClipboardAccess> access) : access_(std::move(access)) {}
  clipboard::ClipboardAccess* access() const { return access_.get(); }

 private:
  std::unique_ptr<clipboard::ClipboardAccess> access_;
};
// Wraps an opener (none: the session has no clipboard device) for `start_session_threads`.
transport::ClipboardFactory clipboard_opener(std::function<std::unique_ptr<clipboard::ClipboardAccess>()> open);
// The opener of the X display's clipboard (empty: the one DISPLAY names).
transport::ClipboardFactory x11_clipboard_opener(std::string display_name = {});

// Body of "vq-clipboard": opens the clipboard with the host's opener (without one the thread
// ends at once and the session has no clipboard sync), then runs the passes until the
// transport closes the inbox; the device and unfinished items go with it.
void clipboard_thread_main(transport::ClipboardThreadArgs args, std::shared_ptr<EngineShared> shared);

}  // namespace vq::engine
