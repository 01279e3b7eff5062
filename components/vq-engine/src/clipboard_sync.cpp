/*
 * Carries clipboard content both ways as one start message followed by chunks. Incoming pieces
 * collect per sender in incoming_, and a complete clip goes through apply, which checks the
 * session's rules before writing it. check_outgoing spots a local change by comparing the
 * clipboard's sequence number with last_sequence_ and sends the content to one participant. Both
 * directions share last_sequence_, so content applied from a participant is not mistaken for a
 * local change.
 */
#include "vq-engine/clipboard_sync.hpp"

#include <algorithm>
#include <utility>

#include "vq-proto/data_channel.hpp"
#include "vq-proto/wire.hpp"

namespace vq::engine {

namespace {

namespace in = ::velmarquin::input::v1;
using clipboard::ClipboardContent;
using Kind = ClipboardContent::Kind;

// The same limit holds for the size an incoming start announces and for content read to be sent.
std::uint32_t limit_of(Kind kind) { return kind == Kind::png ? kClipboardPngLimit : kClipboardTextLimit; }

void send(const transport::Sender<transport::DriverInput>& to, const ParticipantId& participant,
          const in::ClipboardMessage& message) {
  to.send(transport::DriverInput{
      transport::TransportCommand{transport::command::SendClipboard{participant, in::encode_clipboard_message(message)}}});
}

}  // namespace

// Starting from the current sequence number means that content already on the clipboard is not
// sent; only a later change is.
ClipboardSync::ClipboardSync(Deps deps) : d_(std::move(deps)) { last_sequence_ = d_.access.clipboard_sequence(); }

void ClipboardSync::handle_message(const ParticipantId& from, std::span<const std::uint8_t> bytes) {
  // Checked before decoding. An oversized or undecodable message also drops the sender's
  // half-received clip, since a piece of it may be lost.
  if (bytes.size() > kClipboardMessageLimit) {
    incoming_.erase(from);
    return;
  }
  auto decoded = in::decode_clipboard_message(bytes);
  if (!decoded.ok()) {
    incoming_.erase(from);
    return;
  }
  if (const auto* start = decoded->start()) {
    Kind kind = Kind::nothing;
    if (start->kind == in::ClipboardKind::CLIPBOARD_KIND_TEXT) kind = Kind::text;
    if (start->kind == in::ClipboardKind::CLIPBOARD_KIND_PNG) kind = Kind::png;
    if (kind == Kind::nothing) return;
    if (start->size > limit_of(kind)) {
      incoming_.erase(from);
      return;
    }
    IncomingClip clip;
    // The announced size is only a claim, so at most one chunk's worth is reserved; the buffer
    // grows further as data really arrives.
    clip.buffer.reserve(std::min<std::size_t>(start->size, kClipboardChunkData));
    clip.size = start->size;
    clip.item = start->item;
    clip.kind = kind;
    // A new start replaces an unfinished clip from the same participant, so each sender has at
    // most one in memory.
    incoming_[from] = std::move(clip);
    return;
  }
  const auto* chunk = decoded->chunk();
  if (!chunk) return;  // neither a start nor a chunk
  auto it = incoming_.find(from);
  // Without a start there is nothing to add to; this also swallows the remaining chunks of a clip
  // that was dropped midway.
  if (it == incoming_.end()) return;
  IncomingClip& clip = it->second;
  // With an announced size of 10 and 8 bytes held, a 2-byte chunk fits, while a 3-byte chunk makes
  // 11 and drops the whole clip.
  if (chunk->item != clip.item || chunk->data.size() > kClipboardChunkData ||
      clip.buffer.size() + chunk->data.size() > clip.size) {
    incoming_.erase(it);
    return;
  }
  clip.buffer.insert(clip.buffer.end(), chunk->data.begin(), chunk->data.end());
  if (!chunk->last) return;
  // Moved out before the erase, because clip refers into the map entry that the erase destroys.
  IncomingClip done = std::move(clip);
  incoming_.erase(it);
  // Too much data was refused chunk by chunk, so this catches a last chunk that came too early.
  if (done.buffer.size() != done.size) return;
  if (done.kind == Kind::text && !proto::is_valid_utf8(done.buffer)) return;
  apply(from, ClipboardContent{done.kind, std::move(done.buffer)});
}

void ClipboardSync::apply(const ParticipantId& from, ClipboardContent content) {
  const auto lease = d_.lease_holder();
  const InputPolicy policy = d_.host.get_input_policy();
  const bool ended = d_.host.check_session_ended();
  const bool shared = !ended && d_.host.get_clipboard_shared();
  const bool control = d_.host.check_may_control(from);
  // If A holds the lease, content from B is refused unless free_for_all is set; with no lease, B
  // passes. The restriction, sharing and control checks apply in each of these cases.
  if (!shared || !control || (policy.restricted_to && *policy.restricted_to != from) ||
      !(!lease || policy.free_for_all || *lease == from)) {
    d_.counters.refused.fetch_add(1);
    return;
  }
  if (!d_.access.write_clipboard(content).written()) return;  // dropped without a word
  // Our own write is not a change to send back.
  last_sequence_ = d_.access.clipboard_sequence();
  d_.counters.applied.fetch_add(1);
}

void ClipboardSync::check_outgoing() {
  const std::uint32_t sequence = d_.access.clipboard_sequence();
  if (sequence == last_sequence_) return;
  last_sequence_ = sequence;  // this change is used up, whatever happens next
  std::optional<ParticipantId> target = d_.lease_holder();
  // When nobody holds the lease now, the last holder still gets the change, provided that
  // participant may still control.
  if (!target) target = d_.last_lease_holder();
  const bool control = target && d_.host.check_may_control(*target);
  const InputPolicy policy = d_.host.get_input_policy();
  if (d_.host.check_session_ended()) return;
  const bool shared = d_.host.get_clipboard_shared();
  if (!target || !shared || !control) return;
  if (policy.restricted_to && *policy.restricted_to != *target) return;
  ClipboardContent content = d_.access.read_clipboard();
  if (content.kind == Kind::nothing) return;
  if (content.bytes.size() > limit_of(content.kind)) {
    d_.counters.refused.fetch_add(1);
    return;
  }
  // The start and its chunks carry the same item number, which lets the receiver tell them from
  // pieces of another clip.
  const std::uint32_t item = next_item_;
  in::ClipboardMessage start;
  start.set_start(in::ClipboardStart{
      item, content.kind == Kind::png ? in::ClipboardKind::CLIPBOARD_KIND_PNG : in::ClipboardKind::CLIPBOARD_KIND_TEXT,
      std::uint32_t(content.bytes.size())});
  send(d_.commands, *target, start);
  // Empty content still ends with one (empty) last chunk.
  std::size_t at = 0;
  // For a chunk size C, 2C + 1 bytes go out as C, C and 1, with the third marked last. Exactly 2C
  // bytes need two chunks, with no empty one behind them.
  do {
    const std::size_t n = std::min(kClipboardChunkData, content.bytes.size() - at);
    in::ClipboardMessage chunk;
    chunk.set_chunk(in::ClipboardChunk{item, proto::Bytes(content.bytes.begin() + std::ptrdiff_t(at),
                                                          content.bytes.begin() + std::ptrdiff_t(at + n)),
                                       at + n == content.bytes.size()});
    send(d_.commands, *target, chunk);
    at += n;
  } while (at < content.bytes.size());
  ++next_item_;
  d_.counters.sent.fetch_add(1);
}

}  // namespace vq::engine
