/*
 * Runs file transfers in both directions with each participant, from offer to final record. Inbox
 * items and the person's commands change per-participant queues, and tick then pumps each
 * participant to apply permission and timeouts and to move outgoing data. An incoming file passes
 * from a waiting offer, through the person's answer, to a part file that is published only if size
 * and hash match; an outgoing one goes through queued, offered, accepted and sent. The handlers
 * finish by publishing the view if it changed. The state has no lock, so calls must come from one
 * thread at a time, as run_file_engine makes them.
 */
#include "vq-engine/file_engine.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <limits>
#include <map>
#include <utility>
#include <vector>

namespace vq::engine {

namespace ses = ::velmarquin::session::v1;

namespace {

using Instant = media::Instant;
using Reason = FileStopReason;
using Outcome = ses::FileOutcome;

// SHA-256 over bytes in the order they pass.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(std::span<const std::uint8_t> bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  // Ends the hash, so it is called once per transfer and no update may follow.
  proto::Bytes finish() {
    proto::Bytes out(32);
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &n);
    out.resize(n);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

struct IncomingOffer {
  std::string name;  // cleaned
  std::uint64_t size = 0;
  std::uint32_t transfer = 0;
  bool program = false;
  // Empty until pump finds this offer to be the one asked about; the answer delay and the offer
  // timeout both run from it.
  std::optional<Instant> shown_at;
};

struct IncomingTransfer {
  std::string name;
  std::unique_ptr<core::PartFile> part;
  std::uint64_t size = 0;
  std::uint64_t received = 0;
  // The value of `received` last reported to the sender.
  std::uint64_t last_progress = 0;
  Sha256 hasher;
  std::uint32_t transfer = 0;
  bool program = false;
  Instant last_moved{};  // acceptance, then the last time kFileStallBytes had come since the one before
  std::uint64_t moved_since = 0;  // bytes since last_moved
};

// Only the transfer at the head of the queue leaves `queued`. `accepted` means chunks are being
// sent; `sent` means the end message is queued and the peer's word that the file arrived is
// awaited.
enum class OutState : std::uint8_t { queued, offered, accepted, sent };

struct OutgoingTransfer {
  std::string name;
  OutState state = OutState::queued;
  Instant offered_at{};
  std::unique_ptr<FileSource> reader;
  std::uint64_t size = 0;
  // Bytes read and handed to the sink, which may run ahead of `acknowledged`, the peer's own
  // count.
  std::uint64_t sent = 0;
  std::uint64_t acknowledged = 0;
  Sha256 hasher;
  std::uint32_t transfer = 0;
  bool program = false;
};

struct ParticipantFiles {
  std::deque<IncomingOffer> pending;
  std::deque<Instant> offer_times;
  std::deque<OutgoingTransfer> outgoing;
  std::optional<IncomingTransfer> incoming;
  // Offers must carry a number above this one, which stops a transfer number from being used
  // twice.
  std::uint32_t highest_offer = 0;
  std::uint32_t last_outgoing = 0;
  bool channel_up = false;
  // The ability last told to the peer. Empty compares unequal to both true and false, so the first
  // pump with the channel up sends it.
  std::optional<bool> announced;
};

// Reasons not named here, such as no space or not allowed, count as failed.
Outcome outcome_of(Reason reason) {
  switch (reason) {
    case Reason::FILE_STOP_REASON_CANCELLED:
    case Reason::FILE_STOP_REASON_ENDED: return Outcome::FILE_OUTCOME_CANCELLED;
    case Reason::FILE_STOP_REASON_DECLINED: return Outcome::FILE_OUTCOME_DECLINED;
    default: return Outcome::FILE_OUTCOME_FAILED;
  }
}

std::string_view state_of(Outcome outcome, bool incoming) {
  switch (outcome) {
    case Outcome::FILE_OUTCOME_DELIVERED: return incoming ? "saved" : "sent";
    case Outcome::FILE_OUTCOME_DECLINED: return "declined";
    case Outcome::FILE_OUTCOME_CANCELLED: return "cancelled";
    default: return "failed";
  }
}

files_v1::FileMessage reject_message(std::uint32_t transfer, Reason reason) {
  files_v1::FileMessage m;
  m.set_reject(files_v1::FileReject{transfer, reason});
  return m;
}

bool at_least(Instant from, Instant to, media::Duration d) { return media::elapsed(from, to) >= d; }

}  // namespace

// Gives, for example, "in:7:abc" for incoming transfer 7 of participant "abc"; parse_file_key
// reads it back.
std::string file_key(bool incoming, std::uint32_t transfer, const ParticipantId& participant) {
  return std::string(incoming ? "in:" : "out:") + std::to_string(transfer) + ":" + participant;
}

// Splits at the first two colons only, so a participant id may itself contain colons: "in:7:a:b"
// gives transfer 7 of "a:b".
std::optional<FileKey> parse_file_key(std::string_view key) {
  const auto first = key.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = key.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto kind = key.substr(0, first);
  if (kind != "in" && kind != "out") return std::nullopt;
  auto number = key.substr(first + 1, second - first - 1);
  // from_chars does not take a plus sign, so one is skipped here and "+7" reads as 7.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Refuses trailing characters and overflow: "7x" stops before the end, and "4294967296" does not
  // fit in 32 bits.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return FileKey{kind == "in", value, ParticipantId(key.substr(second + 1))};
}

struct FileEngine::State {
  // Without counters from outside it makes its own, so the handlers can count without a null
  // check.
  explicit State(Deps d)
      : host(std::move(d.host)),
        sink(std::move(d.sink)),
        folder(std::move(d.receive_folder)),
        counters(d.counters ? std::move(d.counters) : std::make_shared<FileCounters>()),
        reservation_ceiling(d.reservation_ceiling) {}

  std::shared_ptr<SessionHost> host;
  std::unique_ptr<FileSink> sink;
  std::unique_ptr<core::ReceiveFolder> folder;
  std::shared_ptr<FileCounters> counters;
  std::uint64_t reservation_ceiling;
  std::map<ParticipantId, ParticipantFiles> participants;
  std::deque<FileLine> history;
  // Numbers finished lines so that their keys stay distinct. Their "done:" prefix is refused by
  // parse_file_key, so a command cannot act on a finished line.
  std::uint64_t history_serial = 0;
  std::optional<FileViewState> last_files;
  Instant last_files_at{};
  bool view_waiting = false;  // a changed view held back until kFileViewInterval has passed

  // ---- helpers ----

  bool allowed(const ParticipantId& p) { return !host->check_session_ended() && host->check_may_send_files(p); }

  // Creates the entry when it is missing, unlike find, which leaves unknown participants unknown.
  ParticipantFiles& get_or_create(const ParticipantId& p) { return participants[p]; }
  ParticipantFiles* find(const ParticipantId& p) {
    auto it = participants.find(p);
    return it == participants.end() ? nullptr : &it->second;
  }

  void send(const ParticipantId& p, const files_v1::FileMessage& m) { sink->send_file_message(p, m); }
  // `counted` is true for chunks and false for offers, ends and cancels.
  void queue(const ParticipantId& p, const files_v1::FileMessage& m, bool counted) {
    sink->queue_file_data(p, m, counted);
  }

  // Closes a transfer in two places: the host's record, which is given no file name here, and the
  // person's history, which shows it.
  void record(const ParticipantId& p, bool incoming, const std::string& name, std::uint64_t size, std::uint64_t bytes,
              Outcome outcome, bool program) {
    ses::FileTransferRecord r;
    r.participant_id = p;
    r.direction = incoming ? ses::FileDirection::FILE_DIRECTION_TO_CUSTOMER : ses::FileDirection::FILE_DIRECTION_FROM_CUSTOMER;
    r.bytes = bytes;
    r.outcome = outcome;
    r.program = program;
    host->record_file_transfer(r);
    add_history(p, incoming, name, size, bytes, std::string(state_of(outcome, incoming)));
  }

  void add_history(const ParticipantId& p, bool incoming, const std::string& name, std::uint64_t size,
                   std::uint64_t done, std::string state) {
    ++history_serial;
    history.push_front(FileLine{"done:" + std::to_string(history_serial), p, incoming, name, size, done, std::move(state)});
    while (history.size() > kFileViewLines) history.pop_back();
  }

  // The participant whose first offer the person is asked about: the first, in id order, with an
  // offer waiting and no file coming in.
  const ParticipantId* asked_participant() const {
    // The map is ordered by id, so the choice is stable between calls. A participant already
    // sending a file is passed over until that file is done.
    for (const auto& [id, pf] : participants)
      if (!pf.pending.empty() && !pf.incoming) return &id;
    return nullptr;
  }

  void cancel_outgoing(const ParticipantId& p, const OutgoingTransfer& t, Reason reason) {
    if (t.state == OutState::queued) return;  // the peer never heard of it
    // Cleared before the cancel is queued; the other way round, the cancel would be cleared along
    // with the chunks.
    sink->clear_file_queue(p);
    files_v1::FileMessage m;
    m.set_cancel(files_v1::FileCancel{t.transfer, reason});
    queue(p, m, false);
  }

  // Ends everything a participant has waiting or running and records each item with the same
  // outcome. The participant's entry stays, with its transfer numbers and offer times, so those
  // rules still hold afterwards. `notify` is false when the peer is gone and there is no one to
  // tell.
  void stop_participant_transfers(const ParticipantId& p, Reason reason, bool notify) {
    auto* pf = find(p);
    if (!pf) return;
    const auto outcome = outcome_of(reason);
    auto pending = std::exchange(pf->pending, {});
    for (const auto& offer : pending) {
      if (notify) send(p, reject_message(offer.transfer, reason));
      record(p, true, offer.name, offer.size, 0, outcome, offer.program);
    }
    if (pf->incoming) {
      auto t = std::move(*pf->incoming);
      // Moving out of an optional leaves it holding a moved-from value, so the reset is what marks
      // the participant as having no file coming in.
      pf->incoming.reset();
      if (notify) send(p, reject_message(t.transfer, reason));
      t.part->discard();
      record(p, true, t.name, t.size, t.received, outcome, t.program);
    }
    auto outgoing = std::exchange(pf->outgoing, {});
    for (auto& t : outgoing) {
      if (notify) cancel_outgoing(p, t, reason);
      record(p, false, t.name, t.size, t.sent, outcome, t.program);
      t.reader.reset();
    }
  }

  void stop_all_transfers(Reason reason, bool notify) {
    std::vector<ParticipantId> ids;
    for (const auto& [id, _] : participants) ids.push_back(id);
    for (const auto& id : ids) stop_participant_transfers(id, reason, notify);
  }

  // Does nothing when no file is coming in, which lets on_data call it for unusable messages
  // without checking first.
  void fail_incoming_transfer(const ParticipantId& p) {
    auto* pf = find(p);
    if (!pf || !pf->incoming) return;
    auto t = std::move(*pf->incoming);
    pf->incoming.reset();
    send(p, reject_message(t.transfer, Reason::FILE_STOP_REASON_FAILED));
    t.part->discard();
    record(p, true, t.name, t.size, t.received, Outcome::FILE_OUTCOME_FAILED, t.program);
  }

  // ---- messages from a participant ----

  void on_data(const ParticipantId& p, const transport::Bytes& bytes, Instant now) {
    // A message that is too long or cannot be decoded does not say which transfer it belongs to,
    // so it fails the file coming in. Outgoing transfers carry on.
    if (bytes.size() > kFileMessageLimit) return fail_incoming_transfer(p);
    auto decoded = files_v1::decode_file_message(bytes);
    if (!decoded.ok()) return fail_incoming_transfer(p);
    const auto& m = decoded.value();
    bool unusable_name = false;
    if (auto valid = files_v1::validate_file_message(m); !valid.ok()) {
      // An offer is answered by the offer rules: too large, or refused for a name that cannot be
      // saved; a running transfer is not the offer's business.
      const auto& fault = valid.error().text;
      unusable_name = m.offer() && (fault == "empty name" || fault == "name too long");
      const bool oversized_offer = m.offer() && fault == "file too large";
      if (!oversized_offer && !unusable_name) return fail_incoming_transfer(p);
    }
    // At most one of these applies to a message. An offer with an unusable name or too large a
    // size is passed on, so that on_offer can reject it by number.
    if (const auto* o = m.offer()) return on_offer(p, *o, now, unusable_name);
    if (const auto* c = m.chunk()) return on_chunk(p, *c, now);
    if (const auto* e = m.end()) return on_end(p, *e);
    if (const auto* c = m.cancel()) return on_cancel(p, *c);
    if (const auto* a = m.accept()) return on_accept(p, *a);
    if (const auto* r = m.reject()) return on_reject(p, *r);
    if (const auto* g = m.progress()) return on_progress(p, *g);
    if (const auto* r = m.received()) return on_received(p, *r);
    // ability: nothing to do
  }

  void on_offer(const ParticipantId& p, const files_v1::FileOffer& offer, Instant now, bool unusable_name) {
    const bool refused = !allowed(p);
    auto& pf = get_or_create(p);
    while (!pf.offer_times.empty() && at_least(pf.offer_times.front(), now, kOfferRateWindow)) pf.offer_times.pop_front();
    const bool limited = pf.offer_times.size() >= kOffersPerMinute;
    // Counted before the checks below, so refused offers use up the rate as well. `limited` was
    // taken before this one was added, so exactly kOffersPerMinute offers within the window get
    // through and the next is declined.
    pf.offer_times.push_back(now);
    // Numbers must rise strictly: after 5, another 5 or a 4 is rejected and 6 is taken. As the
    // count starts at 0, number 0 is always rejected.
    if (offer.transfer <= pf.highest_offer) return send(p, reject_message(offer.transfer, Reason::FILE_STOP_REASON_FAILED));
    // Moves on even if the offer is refused below, so a refused number cannot be offered again.
    pf.highest_offer = offer.transfer;
    auto cleaned = core::clean_file_name(offer.name);
    // Judged on the cleaned name, the one the person is shown and the part file is created with.
    const bool program = core::is_program_name(cleaned);
    std::optional<Reason> reason;
    if (refused) reason = Reason::FILE_STOP_REASON_NOT_ALLOWED;
    else if (limited) reason = Reason::FILE_STOP_REASON_DECLINED;
    else if (unusable_name) reason = Reason::FILE_STOP_REASON_FAILED;
    else if (offer.size > kFileSizeLimit) reason = Reason::FILE_STOP_REASON_TOO_LARGE;
    else if (pf.pending.size() >= kPendingOfferLimit) reason = Reason::FILE_STOP_REASON_DECLINED;
    // An offer refused here never reaches the person and leaves no record or history line.
    if (reason) return send(p, reject_message(offer.transfer, *reason));
    // The peer gets no answer yet; that comes from on_answer, from the timeout in pump, or when
    // the participant's transfers are stopped.
    pf.pending.push_back(IncomingOffer{std::move(cleaned), offer.size, offer.transfer, program, std::nullopt});
  }

  void on_chunk(const ParticipantId& p, const files_v1::FileChunk& chunk, Instant now) {
    // Permission is checked per chunk, so withdrawing it stops a running file without waiting for
    // the next tick.
    if (!allowed(p)) return stop_participant_transfers(p, Reason::FILE_STOP_REASON_NOT_ALLOWED, true);
    auto* pf = find(p);
    // Chunks already under way when a transfer ended arrive here with a number that no longer
    // matches, and are ignored.
    if (!pf || !pf->incoming || pf->incoming->transfer != chunk.transfer) return;
    auto& t = *pf->incoming;
    const std::uint64_t length = chunk.data.size();
    // The sum is capped instead of wrapping round to a small number that would pass the size
    // check. In the plain case, 90 received of 100 plus a chunk of 20 makes 110, and the transfer
    // fails before anything is written.
    const std::uint64_t total = t.received > std::numeric_limits<std::uint64_t>::max() - length
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : t.received + length;
    if (total > t.size) return fail_incoming_transfer(p);
    if (!t.part->write(chunk.data).ok()) return fail_incoming_transfer(p);
    t.hasher.update(chunk.data);
    t.received = total;
    t.moved_since += length;
    // The stall clock is reset only once enough bytes have gathered, so a trickle of tiny chunks
    // does not keep a transfer alive. Completing the file also resets it, which leaves a full
    // timeout for the end message. An empty chunk does not.
    if (t.moved_since >= kFileStallBytes || (length > 0 && t.received == t.size)) {
      t.last_moved = now;
      t.moved_since = 0;
    }
    // Progress is reported in steps, plus once when the last byte arrives, since the sender waits
    // on these reports before sending further ahead. The first condition stops an empty chunk from
    // repeating the final report.
    if (t.received > t.last_progress && (t.received - t.last_progress >= kFileProgressStep || t.received == t.size)) {
      t.last_progress = t.received;
      files_v1::FileMessage m;
      m.set_progress(files_v1::FileProgress{t.transfer, t.received});
      send(p, m);
    }
  }

  void on_end(const ParticipantId& p, const files_v1::FileEnd& end) {
    if (!allowed(p)) return stop_participant_transfers(p, Reason::FILE_STOP_REASON_NOT_ALLOWED, true);
    auto* pf = find(p);
    if (!pf || !pf->incoming || pf->incoming->transfer != end.transfer) return;
    // Taken out of the state first, so the transfer is over on each path below and the next offer
    // can be asked about.
    auto t = std::move(*pf->incoming);
    pf->incoming.reset();
    const auto digest = t.hasher.finish();
    // Both are needed: the size shows that nothing is missing, the hash that the bytes are those
    // the sender read.
    if (t.received == t.size && end.sha256 == digest) {
      auto saved = t.part->publish();
      if (saved.ok()) {
        files_v1::FileMessage m;
        m.set_received(files_v1::FileReceived{t.transfer});
        send(p, m);
        counters->files_received.fetch_add(1);
        // Recorded under the name publish returned, not the one from the offer.
        record(p, true, saved.value(), t.size, t.size, Outcome::FILE_OUTCOME_DELIVERED, t.program);
      } else {
        send(p, reject_message(t.transfer, Reason::FILE_STOP_REASON_FAILED));
        record(p, true, t.name, t.size, t.size, Outcome::FILE_OUTCOME_FAILED, t.program);
      }
      return;
    }
    t.part->discard();
    send(p, reject_message(t.transfer, Reason::FILE_STOP_REASON_FAILED));
    record(p, true, t.name, t.size, t.received, Outcome::FILE_OUTCOME_FAILED, t.program);
  }

  void on_cancel(const ParticipantId& p, const files_v1::FileCancel& cancel) {
    auto* pf = find(p);
    if (!pf) return;
    auto it = std::find_if(pf->pending.begin(), pf->pending.end(), [&](const auto& o) { return o.transfer == cancel.transfer; });
    if (it != pf->pending.end()) {
      const auto offer = std::move(*it);
      pf->pending.erase(it);
      // An offer withdrawn before the person was asked about it disappears without a record.
      if (offer.shown_at) record(p, true, offer.name, offer.size, 0, Outcome::FILE_OUTCOME_CANCELLED, offer.program);
      return;
    }
    // No answer goes back, because the peer ended the transfer itself.
    if (pf->incoming && pf->incoming->transfer == cancel.transfer) {
      auto t = std::move(*pf->incoming);
      pf->incoming.reset();
      t.part->discard();
      record(p, true, t.name, t.size, t.received, Outcome::FILE_OUTCOME_CANCELLED, t.program);
    }
  }

  void on_accept(const ParticipantId& p, const files_v1::FileAccept& accept) {
    auto* pf = find(p);
    if (!pf || pf->outgoing.empty()) return;
    auto& first = pf->outgoing.front();
    // Only the offered transfer at the head can be accepted, so a late or repeated accept changes
    // nothing.
    if (first.transfer == accept.transfer && first.state == OutState::offered) first.state = OutState::accepted;
  }

  void on_reject(const ParticipantId& p, const files_v1::FileReject& reject) {
    auto* pf = find(p);
    if (!pf) return;
    auto it = std::find_if(pf->outgoing.begin(), pf->outgoing.end(), [&](const auto& t) { return t.transfer == reject.transfer; });
    if (it == pf->outgoing.end()) return;
    // Only the transfer at the head has data queued; a later one's reject leaves it alone.
    const bool head = it == pf->outgoing.begin() && it->state != OutState::queued;
    // Moved out before the erase, which invalidates `it`; the test for the head above had to come
    // first for the same reason.
    auto t = std::move(*it);
    pf->outgoing.erase(it);
    if (head) sink->clear_file_queue(p);
    // A reason this side does not know becomes unspecified, which outcome_of counts as failed.
    const auto reason = reject.reason.known().value_or(Reason::FILE_STOP_REASON_UNSPECIFIED);
    Outcome outcome = outcome_of(reason);
    if (reason == Reason::FILE_STOP_REASON_DECLINED) {
      outcome = Outcome::FILE_OUTCOME_DECLINED;
      counters->transfers_declined.fetch_add(1);
    }
    record(p, false, t.name, t.size, t.sent, outcome, t.program);
  }

  void on_progress(const ParticipantId& p, const files_v1::FileProgress& progress) {
    auto* pf = find(p);
    if (!pf || pf->outgoing.empty() || pf->outgoing.front().transfer != progress.transfer) return;
    auto& t = pf->outgoing.front();
    // Kept from going back or passing `sent`. With 100 sent and 40 acknowledged, a report of 70
    // gives 70, a report of 30 leaves 40, and a report of 500 gives 100.
    t.acknowledged = std::max(t.acknowledged, std::min(t.sent, progress.received));
  }

  void on_received(const ParticipantId& p, const files_v1::FileReceived& received) {
    auto* pf = find(p);
    if (!pf || pf->outgoing.empty()) return;
    auto& first = pf->outgoing.front();
    // Accepted only after the end message was queued, so a peer cannot mark a file delivered
    // halfway through.
    if (first.transfer != received.transfer || first.state != OutState::sent) return;
    auto t = std::move(first);
    pf->outgoing.pop_front();
    counters->files_delivered.fetch_add(1);
    record(p, false, t.name, t.size, t.size, Outcome::FILE_OUTCOME_DELIVERED, t.program);
  }

  // ---- the person's commands ----

  void on_answer(const std::string& key_text, bool save, bool guarded, Instant now) {
    const auto key = parse_file_key(key_text);
    if (!key || !key->incoming) return;
    const auto& p = key->participant;
    const bool may = allowed(p);
    auto* pf = find(p);
    // Only the participant's first offer can be answered, and only while no file is coming in from
    // them. An answer whose key names another offer is dropped, so a late click does not decide a
    // different file.
    if (!pf || pf->incoming || pf->pending.empty() || pf->pending.front().transfer != key->transfer) return;
    auto& offer = pf->pending.front();
    // A guarded save must come at least kFileAnswerDelay after the offer was shown. One that is
    // too early leaves the offer waiting, so the person can answer again; declining needs no
    // delay.
    if (save && guarded && !(offer.shown_at && at_least(*offer.shown_at, now, kFileAnswerDelay))) return;
    auto o = std::move(offer);
    pf->pending.pop_front();
    std::optional<Reason> reason;
    // Counts the full offered size of files coming in from all participants, not the bytes so far.
    // With a ceiling of 1000 and 700 reserved, an offer of 300 fits and one of 301 is refused.
    if (save && may && reserved_bytes() + o.size > reservation_ceiling) {
      reason = Reason::FILE_STOP_REASON_NO_SPACE;
    } else if (save && may) {
      // Created before the accept is sent, so the peer starts sending only when there is a file to
      // write to.
      auto part = folder->create_part_file(o.name, o.size);
      if (part.ok()) {
        // The two zeros are `received` and `last_progress`; `now` starts the stall clock at
        // acceptance.
        pf->incoming.emplace(
            IncomingTransfer{o.name, std::move(part.value()), o.size, 0, 0, Sha256(), o.transfer, o.program, now});
        files_v1::FileMessage m;
        m.set_accept(files_v1::FileAccept{o.transfer});
        send(p, m);
        return;
      }
      reason = part.error().no_space() ? Reason::FILE_STOP_REASON_NO_SPACE : Reason::FILE_STOP_REASON_FAILED;
    } else {
      // With save false the offer was declined; with save true this branch means that permission
      // is gone.
      reason = save ? Reason::FILE_STOP_REASON_NOT_ALLOWED : Reason::FILE_STOP_REASON_DECLINED;
    }
    send(p, reject_message(o.transfer, *reason));
    Outcome outcome = Outcome::FILE_OUTCOME_FAILED;
    // Only the person's own refusal counts as declined; lack of space or permission is recorded as
    // failed.
    if (*reason == Reason::FILE_STOP_REASON_DECLINED) {
      outcome = Outcome::FILE_OUTCOME_DECLINED;
      counters->transfers_declined.fetch_add(1);
    }
    record(p, true, o.name, o.size, 0, outcome, o.program);
  }

  void on_send_file(file_command::SendFile&& f) {
    auto cleaned = core::clean_file_name(f.name);
    const bool program = core::is_program_name(cleaned);
    auto* pf = find(f.to);
    // Checked before anything is queued. A file turned away here gets a failed line in the history
    // but no record at the host, since the peer was never told of it.
    if (pf && pf->channel_up && allowed(f.to) && f.size <= kFileSizeLimit) {
      // After the largest number the count returns to 1, skipping 0, which on_offer would always
      // reject.
      pf->last_outgoing = pf->last_outgoing == std::numeric_limits<std::uint32_t>::max() ? 1 : pf->last_outgoing + 1;
      OutgoingTransfer t;
      t.name = std::move(cleaned);
      t.reader = std::move(f.reader);
      t.size = f.size;
      t.transfer = pf->last_outgoing;
      t.program = program;
      // Only queued here; pump offers it once it reaches the head.
      pf->outgoing.push_back(std::move(t));
      return;
    }
    f.reader.reset();
    add_history(f.to, false, cleaned, f.size, 0, "failed");
  }

  void on_cancel_transfer(const std::string& key_text) {
    const auto key = parse_file_key(key_text);
    if (!key) return;
    const auto& p = key->participant;
    auto* pf = find(p);
    if (!pf) return;
    if (key->incoming) {
      // Applies to a running file only; a waiting offer is refused through on_answer instead.
      if (!pf->incoming || pf->incoming->transfer != key->transfer) return;
      auto t = std::move(*pf->incoming);
      pf->incoming.reset();
      // The receiving side stops a file with a reject, while the sending side uses a cancel, as
      // cancel_outgoing does below.
      send(p, reject_message(t.transfer, Reason::FILE_STOP_REASON_CANCELLED));
      t.part->discard();
      record(p, true, t.name, t.size, t.received, Outcome::FILE_OUTCOME_CANCELLED, t.program);
      return;
    }
    auto it = std::find_if(pf->outgoing.begin(), pf->outgoing.end(), [&](const auto& t) { return t.transfer == key->transfer; });
    if (it == pf->outgoing.end()) return;
    auto t = std::move(*it);
    pf->outgoing.erase(it);
    cancel_outgoing(p, t, Reason::FILE_STOP_REASON_CANCELLED);
    record(p, false, t.name, t.size, t.sent, Outcome::FILE_OUTCOME_CANCELLED, t.program);
  }

  // The disk space the part files of every running incoming transfer hold (each is reserved at
  // its offered size when accepted).
  std::uint64_t reserved_bytes() const {
    std::uint64_t total = 0;
    for (const auto& [id, pf] : participants)
      if (pf.incoming) total += pf.incoming->size;
    return total;
  }

  // ---- the pump ----

  void pump(const ParticipantId& p, Instant now) {
    auto* pf = find(p);
    if (!pf) return;
    const bool may = allowed(p);
    // Sent only when the answer differs from the last one told, so the peer hears of each change
    // seen here once.
    if (pf->channel_up && pf->announced != may) {
      pf->announced = may;
      files_v1::FileMessage m;
      m.set_ability(files_v1::FileAbility{may});
      send(p, m);
    }
    // Comes after the ability message, so the peer is told of the lost permission before its
    // transfers are rejected.
    if (!may) return stop_participant_transfers(p, Reason::FILE_STOP_REASON_NOT_ALLOWED, true);
    // A sender that stops sending would hold its part file and reservation, and its later offers.
    if (pf->incoming && at_least(pf->incoming->last_moved, now, kFileStallTimeout)) {
      fail_incoming_transfer(p);
      pf = find(p);
      if (!pf) return;
    }

    bool offer_timed_out = false;
    if (!pf->pending.empty()) {
      auto& offer = pf->pending.front();
      // The person's time to answer runs from when the offer is really the one asked.
      const auto* asked = asked_participant();
      // Set once and then kept. An offer behind another participant's has no shown time, so it
      // cannot time out before the person could see it.
      if (!offer.shown_at && asked && *asked == p) offer.shown_at = now;
      if (offer.shown_at && at_least(*offer.shown_at, now, kFileOfferTimeout)) {
        const auto o = std::move(offer);
        pf->pending.pop_front();
        send(p, reject_message(o.transfer, Reason::FILE_STOP_REASON_DECLINED));
        record(p, true, o.name, o.size, 0, Outcome::FILE_OUTCOME_DECLINED, o.program);
        offer_timed_out = true;
      }
    }
    // In a round where an incoming offer ran out, the timeout check of the outgoing offer is left
    // to the next tick.
    if (!offer_timed_out && !pf->outgoing.empty()) {
      auto& first = pf->outgoing.front();
      if (first.state == OutState::offered && at_least(first.offered_at, now, kFileOfferTimeout)) {
        auto t = std::move(first);
        pf->outgoing.pop_front();
        cancel_outgoing(p, t, Reason::FILE_STOP_REASON_DECLINED);
        record(p, false, t.name, t.size, 0, Outcome::FILE_OUTCOME_DECLINED, t.program);
      }
    }
    // Reached also after the timeout above removed the head, so the next queued file can be
    // offered in the same round.
    if (pf->outgoing.empty()) return;
    auto& t = pf->outgoing.front();
    switch (t.state) {
      case OutState::queued: {
        // Only the head is offered, so a participant has one outgoing file under way at a time and
        // the others wait behind it.
        t.state = OutState::offered;
        t.offered_at = now;
        files_v1::FileMessage m;
        m.set_offer(files_v1::FileOffer{t.transfer, t.name, t.size});
        queue(p, m, false);
        break;
      }
      case OutState::offered:
      case OutState::sent: break;
      case OutState::accepted: send_chunks(p, *pf); break;
    }
  }

  // Reads and queues chunks until the file ends or kFileSendAhead bytes are unacknowledged, then
  // returns; later pumps go on as on_progress raises the count. The limit is tested before the
  // read, so it can be passed by less than one kFileReadSize.
  void send_chunks(const ParticipantId& p, ParticipantFiles& pf) {
    auto& t = pf.outgoing.front();
    std::array<std::uint8_t, kFileReadSize> buffer;
    while (t.sent < t.size && (t.sent < t.acknowledged ? 0 : t.sent - t.acknowledged) < kFileSendAhead) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(t.size - t.sent, buffer.size()));
      const auto got = t.reader->read(std::span(buffer.data(), want));
      // Asked for only while bytes are still due, so a read of nothing means the source is shorter
      // than the offered size, and the transfer fails as on a read error.
      if (!got || *got == 0) {
        // `t` refers to the front of the queue and is gone after the pop, so everything below uses
        // `failed` and the method returns.
        auto failed = std::move(t);
        pf.outgoing.pop_front();
        cancel_outgoing(p, failed, Reason::FILE_STOP_REASON_FAILED);
        record(p, false, failed.name, failed.size, failed.sent, Outcome::FILE_OUTCOME_FAILED, failed.program);
        return;
      }
      // Limited to `want`, so a reader reporting more than it was asked for cannot push the span
      // past the buffer or `sent` past the size.
      const std::span<const std::uint8_t> bytes(buffer.data(), std::min(*got, want));
      t.hasher.update(bytes);
      t.sent += bytes.size();
      files_v1::FileMessage m;
      m.set_chunk(files_v1::FileChunk{t.transfer, proto::Bytes(bytes.begin(), bytes.end())});
      queue(p, m, true);
    }
    // An empty file skips the loop and gets here at once, sending the hash of no bytes. The change
    // to `sent` also keeps finish from being called twice on the same hash.
    if (t.sent == t.size) {
      t.state = OutState::sent;
      files_v1::FileMessage m;
      m.set_end(files_v1::FileEnd{t.transfer, t.hasher.finish()});
      queue(p, m, false);
    }
  }

  // ---- the person's view ----

  FileViewState build_view() const {
    FileViewState v;
    // The question is the first offer of the asked participant, the same one pump starts the
    // answer time for.
    if (const auto* p = asked_participant()) {
      const auto& o = participants.at(*p).pending.front();
      v.asking = FileAsk{file_key(true, o.transfer, *p), *p, o.name, o.size, o.program};
    }
    for (const auto& [id, pf] : participants) {
      if (pf.incoming) {
        const auto& t = *pf.incoming;
        v.transfers.push_back(FileLine{file_key(true, t.transfer, id), id, true, t.name, t.size, t.received, "moving"});
      }
      for (const auto& t : pf.outgoing) {
        const bool moving = t.state == OutState::accepted || t.state == OutState::sent;
        // Shows the bytes the peer reported, not those sent, so the line does not run ahead of
        // what has arrived.
        v.transfers.push_back(FileLine{file_key(false, t.transfer, id), id, false, t.name, t.size, t.acknowledged,
                                       moving ? "moving" : "waiting"});
      }
    }
    // Added after the running transfers, so when the list is cut to kFileViewLines the oldest
    // finished lines go first.
    for (const auto& line : history) v.transfers.push_back(line);
    if (v.transfers.size() > kFileViewLines) v.transfers.resize(kFileViewLines);
    // Needs the ability to have been announced as true; an empty `announced` compares unequal and
    // leaves the participant out.
    for (const auto& [id, pf] : participants)
      if (pf.channel_up && pf.announced == true) v.can_send_to.push_back(id);
    return v;
  }

  // Passes the view to the host only if it differs from the last one passed. The first view, a
  // forced one and a change in the question go out at once; mere progress waits for
  // kFileViewInterval. A view held back is not stored: `view_waiting` is set, and a later call
  // builds a fresh one.
  void publish_files(Instant now, bool forced) {
    auto v = build_view();
    view_waiting = false;
    if (last_files && *last_files == v) return;
    const bool due = !last_files || forced || last_files->asking != v.asking ||
                     at_least(last_files_at, now, kFileViewInterval);
    if (!due) {
      view_waiting = true;
      return;
    }
    host->update_file_offer(v);
    last_files = std::move(v);
    last_files_at = now;
  }
};

FileEngine::FileEngine(Deps deps) : s_(std::make_unique<State>(std::move(deps))) {}

// Tells the loop that it may wait longer. A held-back view counts as work, or its last change
// would reach the person late.
bool FileEngine::quiet() const {
  if (s_->view_waiting) return false;
  for (const auto& [id, pf] : s_->participants)
    if (!pf.pending.empty() || !pf.outgoing.empty() || pf.incoming) return false;
  return true;
}
FileEngine::~FileEngine() = default;

void FileEngine::handle_item(const transport::FileInbox& item, Instant now) {
  std::visit(
      [&](const auto& i) {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, transport::file_inbox::FilesChannelUp>) {
          s_->get_or_create(i.peer).channel_up = true;
        } else if constexpr (std::is_same_v<T, transport::file_inbox::PeerGone>) {
          // Stopped and recorded before the entry is erased. A peer that returns starts with a new
          // entry, so its transfer numbers may begin again.
          s_->stop_participant_transfers(i.peer, Reason::FILE_STOP_REASON_ENDED, false);
          s_->participants.erase(i.peer);
        } else {
          s_->on_data(i.peer, i.bytes, now);
        }
      },
      item);
  s_->publish_files(now, false);
}

void FileEngine::handle_command(FileCommand command, Instant now) {
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, file_command::Answer>) s_->on_answer(c.key, c.save, true, now);
        else if constexpr (std::is_same_v<T, file_command::AnswerUnguarded>) s_->on_answer(c.key, c.save, false, now);
        else if constexpr (std::is_same_v<T, file_command::SendFile>) s_->on_send_file(std::move(c));
        else s_->on_cancel_transfer(c.key);
      },
      command);
  // Forced, so the person sees the effect of a command without waiting for the interval.
  s_->publish_files(now, true);
}

void FileEngine::tick(Instant now) {
  // Checked before pumping, so that an ended session stops transfers as ended; pump would see the
  // missing permission and reject them as not allowed.
  if (s_->host->check_session_ended()) {
    s_->stop_all_transfers(Reason::FILE_STOP_REASON_ENDED, true);
    s_->publish_files(now, true);
    return;
  }
  std::vector<ParticipantId> ids;
  for (const auto& [id, _] : s_->participants) ids.push_back(id);
  for (const auto& id : ids) s_->pump(id, now);
  s_->publish_files(now, false);
}

// The last call: tells peers, records what was still open and publishes a final view.
void FileEngine::finish(Instant now) {
  s_->stop_all_transfers(Reason::FILE_STOP_REASON_ENDED, true);
  s_->publish_files(now, true);
}

// Runs until the inbox closes. The wait has a limit, so timeouts, stalls and sending go on when no
// messages arrive; quiet only picks how long it is.
void run_file_engine(FileEngine& engine, transport::Receiver<transport::FileInbox>& inbox,
                     transport::Receiver<FileCommand>& commands, media::Clock& clock) {
  for (;;) {
    transport::FileInbox item;
    const auto wait = engine.quiet() ? kFileQuietWait : kFileRoundWait;
    const auto status = inbox.recv_until(std::chrono::steady_clock::now() + wait, item);
    if (status == transport::RecvStatus::Closed) {
      engine.finish(clock.now());
      return;
    }
    if (status == transport::RecvStatus::Item) {
      engine.handle_item(item, clock.now());
      // Subtracted only after the item was handled, so `backlog` covers data still being worked
      // on. Items without a backlog counter are skipped.
      if (auto* data = std::get_if<transport::file_inbox::Data>(&item); data && data->backlog)
        data->backlog->fetch_sub(data->length);
    }
    // Waiting commands are all taken before the tick, so a newly queued file can be offered in the
    // same round.
    if (commands) {
      while (auto command = commands.try_recv()) engine.handle_command(std::move(*command), clock.now());
    }
    engine.tick(clock.now());
  }
}

}  // namespace vq::engine
