// The file-transfer engine on a virtual clock: a technician's console is played by the test,
// which hands the engine inbox items and reads what it gives the sink, the host and the folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "../../vq-core/tests/temp_dir.hpp"
#include "file_fakes.hpp"
#include "vq-engine/file_engine.hpp"

namespace vq::engine {

// gtest finds this printer by the type of its argument, so it has to stand directly in vq::engine.
// Moved into the unnamed namespace below, it would no longer be found that way, and a failed
// FileLine comparison would not print these fields.
void PrintTo(const FileLine& l, std::ostream* os) {
  *os << "{" << l.key << ", " << l.with << ", " << (l.incoming ? "in" : "out") << ", " << l.name << ", " << l.size
      << ", " << l.done << ", " << l.state << "}";
}

namespace {

namespace fs = std::filesystem;
namespace ses = ::velmarquin::session::v1;
using namespace std::chrono_literals;
using namespace testing;
using core::testing::TempDir;
using Reason = FileStopReason;
using Bytes = std::vector<std::uint8_t>;

// An open enum can hold a number this build has no name for. Such a value is printed as its
// number, so a failing test still shows what was sent.
std::string reason_name(const proto::OpenEnum<Reason>& r) {
  auto known = r.known();
  if (!known) return std::to_string(r.value);
  std::string name(fv1::file_stop_reason_name(*known));
  // Cuts the common prefix by its length of 17 characters, so FILE_STOP_REASON_DECLINED reads
  // DECLINED in the expectations. The name has to be at least that long, because substr throws
  // when the start lies past the end.
  return name.substr(std::string("FILE_STOP_REASON_").size());
}

// "send ada reject 1 DECLINED", "queue bo chunk 2 4096 counted", "clear ada", ...
std::string describe(const SinkEntry& e) {
  // A clear entry carries only a participant, so it returns before the message is looked at.
  if (e.kind == SinkEntry::Kind::clear) return "clear " + e.participant;
  std::string out = (e.kind == SinkEntry::Kind::send ? "send " : "queue ") + e.participant + " ";
  const auto& m = e.message;
  // Each accessor returns null unless its variant is the one set, so at most one branch adds text.
  // A message with none of these variants leaves just the verb and the participant, which matches
  // no expectation.
  if (auto* o = m.offer()) out += "offer " + std::to_string(o->transfer) + " " + o->name + " " + std::to_string(o->size);
  else if (auto* c = m.chunk()) out += "chunk " + std::to_string(c->transfer) + " " + std::to_string(c->data.size());
  else if (auto* x = m.end()) out += "end " + std::to_string(x->transfer);
  else if (auto* c2 = m.cancel()) out += "cancel " + std::to_string(c2->transfer) + " " + reason_name(c2->reason);
  else if (auto* a = m.accept()) out += "accept " + std::to_string(a->transfer);
  else if (auto* r = m.reject()) out += "reject " + std::to_string(r->transfer) + " " + reason_name(r->reason);
  else if (auto* p = m.progress()) out += "progress " + std::to_string(p->transfer) + " " + std::to_string(p->received);
  else if (auto* d = m.received()) out += "received " + std::to_string(d->transfer);
  else if (auto* b = m.ability()) out += std::string("ability ") + (b->allowed ? "true" : "false");
  // In the expectations of these tests the suffix appears on file chunks but not on offers, ends
  // or cancels.
  if (e.counted) out += " counted";
  return out;
}

// "ada in 5 delivered", "bo out 0 declined program"
std::string describe(const ses::FileTransferRecord& r) {
  // Indexed by the numeric value of the record's outcome, so the order of the words must follow
  // the enum's values from 0 to 4.
  static const char* outcomes[] = {"unspecified", "delivered", "declined", "cancelled", "failed"};
  std::string out = r.participant_id + (r.direction == ses::FileDirection::FILE_DIRECTION_TO_CUSTOMER ? " in " : " out ") +
                    std::to_string(r.bytes) + " " + outcomes[r.outcome.value];
  if (r.program) out += " program";
  return out;
}

// gtest builds a new fixture for each test, so numbers, folder and clock start afresh. The test
// keeps shared pointers to the sink's entries, the faults and the counters, so it can read or
// change them after the engine has taken ownership of the sink and folder objects.
class FileEngineTest : public ::testing::Test {
 public:  // the cases of a table reach the fixture through a reference
  // The engine is made in the body, after the member initialisers have run, since it needs all of
  // them. Ada and Bo may send files; any other participant, such as Cy, is refused until a test
  // changes the list.
  FileEngineTest() {
    host->file_senders = {"ada", "bo"};
    engine = std::make_unique<FileEngine>(FileEngine::Deps{
        host, std::make_unique<RecordingSink>(sent), std::make_unique<TestFolder>(folder, faults), counters});
  }

  void up(const ParticipantId& p) { engine->handle_item(transport::file_inbox::FilesChannelUp{p}, now); }
  void gone(const ParticipantId& p) { engine->handle_item(transport::file_inbox::PeerGone{p}, now); }
  // Messages go through the real encoding, so the engine decodes them as it would from the wire.
  // Tests that need bytes no encoder would produce call raw directly.
  void from(const ParticipantId& p, const fv1::FileMessage& m) { raw(p, proto::encode_message(m)); }
  void raw(const ParticipantId& p, Bytes bytes) {
    // The size is read before the vector is moved into the item. Taken inside the braces, after
    // the move, it could already be 0.
    const auto n = bytes.size();
    engine->handle_item(transport::file_inbox::Data{p, std::move(bytes), backlog, n}, now);
  }
  void command(FileCommand c) { engine->handle_command(std::move(c), now); }
  // The clock moves here and nowhere else in the fixture, and it moves before the round runs.
  // tick() without an argument therefore runs a round at the same instant, and items or commands
  // handed in between ticks carry the time of the last one.
  void tick(media::Duration d = media::Duration::zero()) {
    now += d;
    engine->tick(now);
  }
  void answer(std::uint32_t t, const ParticipantId& p, bool save) {
    command(file_command::Answer{file_key(true, t, p), save});
  }
  // An offer that the person sees and accepts after the second it must be shown.
  void offer_accepted(const ParticipantId& p, std::uint32_t t, const std::string& name, std::uint64_t size) {
    // The first tick shows the offer and starts its second, the next lets that second pass, and
    // then the answer counts. This works only when no other offer is being shown. It moves the
    // clock by 1 s and leaves an accept or reject entry in the sink for the caller to take.
    from(p, msg::offer(t, name, size));
    tick();
    tick(1s);
    answer(t, p, true);
  }
  void send_bytes(const ParticipantId& p, std::uint32_t t, std::span<const std::uint8_t> bytes, std::size_t piece = 32768) {
    // The last piece is whatever remains: 614400 bytes in pieces of 32768 make 18 full chunks and
    // one of 24576. An empty span sends nothing.
    for (std::size_t at = 0; at < bytes.size(); at += piece)
      from(p, msg::chunk(t, bytes.subspan(at, std::min(piece, bytes.size() - at))));
  }
  // Reading also empties the list, so each expectation covers just what was sent since the take
  // before it. A bare take() drops entries a test does not care about. records() works the same
  // way.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (const auto& e : *sent) out.push_back(describe(e));
    sent->clear();
    return out;
  }
  std::vector<std::string> records() {
    std::vector<std::string> out;
    for (const auto& r : host->records) out.push_back(describe(r));
    host->records.clear();
    return out;
  }
  // This is the last view the host was given, not a fresh one. Changes in progress reach it only
  // when the engine next gives a view, which is why many tests tick 250 ms first. At least one
  // view must have been given.
  const FileViewState& view() const { return host->views.back(); }
  std::map<std::string, std::string> saved() const {
    std::map<std::string, std::string> out;
    // The receive folder need not exist yet, and iterating over a missing directory would throw.
    // The listing includes part files, so an empty result proves that neither a finished file nor
    // a part was left.
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) out[e.path().filename().string()] = core::testing::read_all(e.path());
    return out;
  }
  std::vector<std::string> everything_in_temp() const {
    std::vector<std::string> out;
    // Walks the whole temporary directory, not just the receive folder, so that a file written
    // beside or above it shows up. The paths are sorted because directory order is unspecified.
    for (const auto& e : fs::recursive_directory_iterator(temp.path()))
      if (!e.is_directory()) out.push_back(fs::relative(e.path(), temp.path()).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared before folder, whose initialiser reads its path. Members are destroyed in reverse
  // order, so the engine at the end goes first, while the directory and the shared objects still
  // exist.
  TempDir temp;
  fs::path folder = temp.path() / "Downloads" / "Velmarquin";
  std::shared_ptr<FilesHost> host = std::make_shared<FilesHost>();
  std::shared_ptr<std::vector<SinkEntry>> sent = std::make_shared<std::vector<SinkEntry>>();
  std::shared_ptr<TestFolder::Faults> faults = std::make_shared<TestFolder::Faults>();
  std::shared_ptr<FileCounters> counters = std::make_shared<FileCounters>();
  std::shared_ptr<std::atomic<std::uint64_t>> backlog = std::make_shared<std::atomic<std::uint64_t>>(0);
  media::Instant now = media::Instant{} + 1h;
  std::unique_ptr<FileEngine> engine;
};

std::string as_text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

TEST_F(FileEngineTest, ReceivesAnAcceptedFileAndChecksItsHash) {
  up("ada");
  tick(250ms);
  EXPECT_EQ(take(), (std::vector<std::string>{"send ada ability true"}));
  EXPECT_EQ(view().can_send_to, (std::vector<ParticipantId>{"ada"}));

  const auto content = random_bytes(600 * 1024);
  from("ada", msg::offer(1, "report.pdf", content.size()));
  ASSERT_TRUE(view().asking);
  EXPECT_EQ(*view().asking, (FileAsk{"in:1:ada", "ada", "report.pdf", content.size(), false}));
  // The second of protection counts from this round, not from the arrival of the offer.
  tick();  // now shown
  tick(999ms);
  answer(1, "ada", true);
  EXPECT_TRUE(take().empty()) << "an acceptance within the first second does nothing";
  // This makes exactly 1000 ms since the offer was shown. The acceptance that came too early was
  // dropped and not stored, so the person has to answer again.
  tick(1ms);
  answer(1, "ada", true);
  EXPECT_EQ(take(), (std::vector<std::string>{"send ada accept 1"}));
  EXPECT_FALSE(view().asking);
  send_bytes("ada", 1, content);
  from("ada", msg::end(1, sha256_of(content)));
  // Progress is reported each 262144 bytes, which is eight chunks of 32768, and once more when the
  // offered size is reached at 614400. The received message comes last, after the hash has been
  // checked.
  EXPECT_EQ(take(), (std::vector<std::string>{"send ada progress 1 262144", "send ada progress 1 524288",
                                              "send ada progress 1 614400", "send ada received 1"}));
  EXPECT_EQ(records(), (std::vector<std::string>{"ada in 614400 delivered"}));
  EXPECT_EQ(saved(), (std::map<std::string, std::string>{{"report.pdf", as_text(content)}}));
  EXPECT_EQ(counters->files_received.load(), 1u);
  tick(250ms);
  ASSERT_EQ(view().transfers.size(), 1u);
  // A finished line gets a key of its own, counted in the order transfers finish, in place of its
  // in: or out: key.
  EXPECT_EQ(view().transfers[0], (FileLine{"done:1", "ada", true, "report.pdf", content.size(), content.size(), "saved"}));
}

// However an incoming file goes wrong, the peer hears FAILED, FAILED is recorded, and the folder
// holds neither a part file nor a finished file.
TEST_F(FileEngineTest, AFileThatFailsLeavesNothingBehindAndIsNeverReportedDelivered) {
  const auto content = random_bytes(100'000, 3);
  // A view into content, not a copy, so it is valid while content lives.
  const auto first = [&](std::size_t n) { return std::span<const std::uint8_t>(content).first(n); };
  struct Case {
    const char* what;
    std::function<void(FileEngineTest&, std::uint32_t)> act;
    // The bytes the engine had taken when the transfer failed, which can be fewer than the test
    // sent: a chunk past the offered size and a chunk that could not be written are not counted.
    std::uint64_t bytes;  // recorded
  };
  const Case cases[] = {
      {"a corrupted chunk",
       [&](FileEngineTest& t, std::uint32_t n) {
         auto bad = content;
         // One flipped bit in the third chunk, which covers offsets 65536 to 98303. The length
         // still matches, so only the comparison with the hash of the unchanged content can catch
         // it.
         bad[70'000] ^= 0x01;
         t.send_bytes("ada", n, bad);
         t.from("ada", msg::end(n, sha256_of(content)));
       },
       content.size()},
      {"an end before all bytes",
       [&](FileEngineTest& t, std::uint32_t n) {
         t.send_bytes("ada", n, first(65536));
         // The hash is the one for the whole file, so the end is wrong only because 34464 bytes
         // are still to come.
         t.from("ada", msg::end(n, sha256_of(content)));
       },
       65536},
      {"a chunk beyond the offered size",
       [&](FileEngineTest& t, std::uint32_t n) {
         t.send_bytes("ada", n, content);
         // All 100000 bytes have arrived, but a transfer is not over until its end. One more byte
         // fails it, although everything offered is already there.
         t.from("ada", msg::chunk(n, Bytes{1}));
       },
       content.size()},
      {"a message that does not decode",
       [&](FileEngineTest& t, std::uint32_t n) {
         t.send_bytes("ada", n, first(32768));
         // No transfer number can be read from such a message, yet the reject names the
         // participant's running transfer.
         t.raw("ada", Bytes{0x0a, 0xff, 0x01});
       },
       32768},
      {"a message over the size limit",
       [&](FileEngineTest& t, std::uint32_t n) {
         t.send_bytes("ada", n, first(32768));
         // One byte more than the limit allows. The contents play no part in what this case
         // expects.
         t.raw("ada", Bytes(kFileMessageLimit + 1, 0));
       },
       32768},
      {"a message without a variant",
       [&](FileEngineTest& t, std::uint32_t n) {
         t.send_bytes("ada", n, first(32768));
         // Zero bytes form a message in which nothing is set, so this is a different case from
         // bytes that do not decode.
         t.raw("ada", Bytes{});
       },
       32768},
      {"an end with a short hash",
       [&](FileEngineTest& t, std::uint32_t n) {
         t.send_bytes("ada", n, content);
         // A SHA-256 is 32 bytes long, so 31 can never match.
         t.from("ada", msg::end(n, Bytes(31, 0)));
       },
       content.size()},
      {"a write error",
       [&](FileEngineTest& t, std::uint32_t n) {
         // Set after the offer was accepted, so creating the part file succeeds and the first
         // write is what fails. That is why 0 bytes are recorded.
         t.faults->write = true;
         t.send_bytes("ada", n, first(32768));
       },
       0},
      {"a publish error",
       [&](FileEngineTest& t, std::uint32_t n) {
         // All bytes arrive and the hash is right; only giving the file its final name fails. The
         // peer must therefore not be told received before publishing has succeeded.
         t.faults->publish = true;
         t.send_bytes("ada", n, content);
         t.from("ada", msg::end(n, sha256_of(content)));
       },
       content.size()},
  };
  std::uint32_t transfer = 0;
  for (const auto& c : cases) {
    *faults = {};
    // The faults are reset before this call because acceptance creates the part file through the
    // same folder. The number goes up with each case: all cases share one engine, and a number
    // that does not rise would be refused.
    offer_accepted("ada", ++transfer, "f.dat", content.size());
    ASSERT_EQ(take(), (std::vector<std::string>{"send ada accept " + std::to_string(transfer)})) << c.what;
    c.act(*this, transfer);
    const auto entries = take();
    // Only the last entry is compared, because the cases that deliver the full size also produce a
    // progress message first.
    EXPECT_EQ(entries.back(), "send ada reject " + std::to_string(transfer) + " FAILED") << c.what;
    EXPECT_TRUE(std::none_of(entries.begin(), entries.end(), [](const auto& s) { return s.find("received") != std::string::npos; }))
        << c.what;
    EXPECT_EQ(records(), (std::vector<std::string>{"ada in " + std::to_string(c.bytes) + " failed"})) << c.what;
    EXPECT_TRUE(saved().empty()) << c.what;
    tick(250ms);
    EXPECT_EQ(view().transfers.front().state, "failed") << c.what;
  }
  EXPECT_EQ(counters->files_received.load(), 0u);
}

TEST_F(FileEngineTest, OffersAreDeclinedOrCancelledFromEitherSide) {
  // The person declines at once: no second has to pass.
  from("ada", msg::offer(1, "a.txt", 10));
  // No files channel was announced in this test. Offers from an allowed participant are handled
  // all the same, and no ability entry appears in the sink.
  tick();
  answer(1, "ada", false);
  EXPECT_EQ(take(), (std::vector<std::string>{"send ada reject 1 DECLINED"}));
  EXPECT_EQ(records(), (std::vector<std::string>{"ada in 0 declined"}));
  EXPECT_EQ(counters->transfers_declined.load(), 1u);

  // The peer withdraws a shown offer (recorded) and one still waiting behind it (not recorded).
  from("ada", msg::offer(2, "b.txt", 10));
  // This one waits behind b.txt and is never shown. Cancelling it first, while b.txt is still
  // shown, keeps it that way, so just one of the two cancels leaves a record.
  from("ada", msg::offer(3, "c.txt", 10));
  tick();
  from("ada", msg::cancel(3));
  from("ada", msg::cancel(2));
  EXPECT_TRUE(take().empty()) << "a cancel is not answered";
  EXPECT_EQ(records(), (std::vector<std::string>{"ada in 0 cancelled"}));

  // The peer gives up a running transfer: its part file goes.
  offer_accepted("ada", 4, "d.txt", 10);
  from("ada", msg::chunk(4, Bytes(4, 'x')));
  from("ada", msg::cancel(4));
  EXPECT_EQ(records(), (std::vector<std::string>{"ada in 4 cancelled"}));

  // The person stops a running transfer: the peer hears CANCELLED.
  offer_accepted("ada", 5, "e.txt", 10);
  from("ada", msg::chunk(5, Bytes(6, 'y')));
  // Drops the accept entries of transfers 4 and 5, so the next expectation sees the reject alone.
  take();
  command(file_command::CancelTransfer{"in:5:ada"});
  EXPECT_EQ(take(), (std::vector<std::string>{"send ada reject 5 CANCELLED"}));
  EXPECT_EQ(records(), (std::vector<std::string>{"ada in 6 cancelled"}));
  EXPECT_TRUE(saved().empty());
  std::vector<std::string> states;
  for (const auto& line : view().transfers) states.push_back(line.key + " " + line.state);
  // Newest first. The keys count finished transfers and not offers: transfer 4 became done:3 and
  // transfer 5 became done:4. Offer 3, withdrawn before it was shown, has no line.
  EXPECT_EQ(states, (std::vector<std::string>{"done:4 cancelled", "done:3 cancelled", "done:2 cancelled", "done:1 declined"}));
}

TEST_F(FileEngineTest, SendsAFileWithinTheAcknowledgedWindow) {
  up("ada");
  tick();
  take();
  // 10 MiB and 100 bytes: more than two windows of 4 MiB, with a last chunk that is not full.
  const auto content = random_bytes(10 * 1024 * 1024 + 100, 5);
  command(file_command::SendFile{"ada", "data.dat", std::make_unique<MemorySource>(content), content.size()});
  tick();
  // An outgoing file's messages are queued, while the answers to incoming files are sent directly.
  // Only the queue is cleared when an outgoing transfer stops.
  EXPECT_EQ(take(), (std::vector<std::string>{"queue ada offer 1 data.dat " + std::to_string(content.size())}));
  EXPECT_EQ(view().transfers[0].state, "waiting");
  tick();
  EXPECT_TRUE(take().empty()) << "nothing before the peer accepts";
  from("ada", msg::accept(1));
  // What went out: the chunks' bytes in order, and the end's hash.
  Bytes out;
  std::vector<std::uint8_t> sha;
  // Empties the sink like take(), but collects the chunk bytes and the hash from the end message,
  // and returns how many chunks went out since the last call.
  const auto drain = [&] {
    std::size_t chunks = 0;
    for (const auto& e : *sent) {
      if (const auto* c = e.message.chunk()) {
        EXPECT_TRUE(e.counted);
        EXPECT_EQ(c->transfer, 1u);
        out.insert(out.end(), c->data.begin(), c->data.end());
        ++chunks;
      }
      if (const auto* x = e.message.end()) sha = x->sha256;
    }
    sent->clear();
    return chunks;
  };
  // 4 MiB in chunks of 4 KiB makes 1024. The 250 ms also let the view change from waiting to
  // moving.
  tick(250ms);
  EXPECT_EQ(drain(), kFileSendAhead / kFileReadSize) << "4 MiB beyond what the peer acknowledged, in 4 KiB chunks";
  EXPECT_EQ(view().transfers[0].state, "moving");
  tick();
  EXPECT_EQ(drain(), 0u) << "nothing more until the peer acknowledges";
  // Progress for another number is ignored; acknowledging more than was sent counts what was sent.
  from("ada", msg::progress(7, 1'000'000));
  tick();
  EXPECT_EQ(drain(), 0u);
  // Acknowledging 1 MiB moves the window on by the same amount, and 1048576 / 4096 gives 256
  // chunks. 5 MiB have now been sent in all.
  from("ada", msg::progress(1, 1'048'576));
  tick(250ms);
  EXPECT_EQ(drain(), 256u);
  EXPECT_EQ(view().transfers[0].done, 1'048'576u);
  // Far more than was sent, so it counts as 5 MiB. The limit becomes 9 MiB and exactly 4 MiB, or
  // 1024 chunks, follow. Taken at its word, the number would open the window for the whole rest of
  // the file.
  from("ada", msg::progress(1, 1ull << 40));
  tick();
  EXPECT_EQ(drain(), 1024u) << "acknowledged only up to what was sent";
  // 1 MiB and 100 bytes remain, which fit into one window. The bound on the rounds makes a missing
  // end fail the checks below instead of looping for ever.
  for (int round = 0; round < 10 && sha.empty(); ++round) {
    from("ada", msg::progress(1, out.size()));
    tick();
    drain();
  }
  EXPECT_EQ(out, content);
  EXPECT_EQ(sha, sha256_of(content)) << "the end carries the SHA-256 of the whole file";
  EXPECT_TRUE(records().empty()) << "not delivered before the peer says so";
  from("ada", msg::received(1));
  EXPECT_EQ(records(), (std::vector<std::string>{"ada out " + std::to_string(content.size()) + " delivered"}));
  EXPECT_EQ(counters->files_delivered.load(), 1u);
  tick(250ms);
  EXPECT_EQ(view().transfers[0].state, "sent");
}

TEST_F(FileEngineTest, EmptyFilesAndFilesOneAfterAnother) {
  up("ada");
  tick();
  take();
  // Two files for one participant: the second is offered once the first is done.
  const Bytes empty;
  command(file_command::SendFile{"ada", "empty.txt", std::make_unique<MemorySource>(empty), 0});
  command(file_command::SendFile{"ada", "two.txt", std::make_unique<MemorySource>(Bytes{'h', 'i'}), 2});
  tick();
  EXPECT_EQ(take(), (std::vector<std::string>{"queue ada offer 1 empty.txt 0"}));
  // Number 2 is what the second file will get, but it has not been offered. If this accept were
  // remembered, two.txt could start without the peer having seen its offer.
  from("ada", msg::accept(2));
  tick();
  EXPECT_TRUE(take().empty()) << "an accept for a transfer not yet offered is ignored";
  from("ada", msg::accept(1));
  tick();
  // Copied before take() empties the list, because the hash in the end message is not part of the
  // description.
  const auto entries = *sent;
  EXPECT_EQ(take(), (std::vector<std::string>{"queue ada end 1"}));
  EXPECT_EQ(entries[0].message.end()->sha256, sha256_of(empty));
  tick();
  EXPECT_TRUE(take().empty()) << "the next file waits for the peer's word on the first";
  from("ada", msg::received(1));
  tick();
  EXPECT_EQ(take(), (std::vector<std::string>{"queue ada offer 2 two.txt 2"}));

  // An empty file offered by the peer: accepted, then its end comes without any chunk.
  offer_accepted("ada", 1, "nothing.txt", 0);
  // This is incoming transfer 1, while outgoing transfers 1 and 2 exist for the same participant:
  // the two directions number their files separately. With no bytes to count, no progress message
  // is sent either.
  from("ada", msg::end(1, sha256_of(empty)));
  EXPECT_EQ(take(), (std::vector<std::string>{"send ada accept 1", "send ada received 1"}));
  EXPECT_EQ(saved(), (std::map<std::string, std::string>{{"nothing.txt", ""}}));
}

TEST_F(FileEngineTest, OutgoingFilesThatCannotGoEndCleanly) {
  up("ada");
  tick();
  take();
  // A read error part way: cancel FAILED, the bytes sent recorded.
  command(file_command::SendFile{"ada", "broken.dat", std::make_unique<MemorySource>(random_bytes(20000), 8192), 20000});
  tick();
  from("ada", msg::accept(1));
  tick();
  EXPECT_EQ(take(), (std::vector<std::string>{"queue ada offer 1 broken.dat 20000", "queue ada chunk 1 4096 counted",
                                              "queue ada chunk 1 4096 counted", "clear ada", "queue ada cancel 1 FAILED"}));
  EXPECT_EQ(records(), (std::vector<std::string>{"ada out 8192 failed"}));
  // A file that ends early fails the same way.
  command(file_command::SendFile{"ada", "short.dat", std::make_unique<MemorySource>(Bytes(100, 1)), 200});
  tick();
  from("ada", msg::accept(2));
  tick();
  EXPECT_EQ(records(), (std::vector<std::string>{"ada out 100 failed"}));
  take();
  // Unanswered for 120 s: cancel DECLINED.
  command(file_command::SendFile{"ada", "late.txt", std::make_unique<MemorySource>(Bytes(3, 1)), 3});
  tick();
  tick(119s);
  EXPECT_EQ(take(), (std::vector<std::string>{"queue ada offer 3 late.txt 3"}));
  // With the 119 s before it, this is the full 120 s since the offer went out.
  tick(1s);
  EXPECT_EQ(take(), (std::vector<std::string>{"clear ada", "queue ada cancel 3 DECLINED"}));
  EXPECT_EQ(records(), (std::vector<std::string>{"ada out 0 declined"}));
  // The peer declines (counted) or refuses for lack of space (failed).
  command(file_command::SendFile{"ada", "x.exe", std::make_unique<MemorySource>(Bytes(3, 1)), 3});
  // Queued behind x.exe, this file gets its number 5 and its offer only after 4 has been rejected.
  // Both names count as programs, which the records note.
  command(file_command::SendFile{"ada", "y.sh", std::make_unique<MemorySource>(Bytes(3, 1)), 3});
  tick();
  from("ada", msg::reject(4, Reason::FILE_STOP_REASON_DECLINED));
  tick();
  from("ada", msg::reject(5, Reason::FILE_STOP_REASON_NO_SPACE));
  EXPECT_EQ(records(), (std::vector<std::string>{"ada out 0 declined program", "ada out 0 failed program"}));
  // One, although two transfers were recorded as declined: the offer that ran out of time is not
  // counted, the peer's own refusal is. A refusal for lack of space is neither counted nor
  // recorded as declined.
  EXPECT_EQ(counters->transfers_declined.load(), 1u);
  // The person stops a running one: the queue is cleared and the peer hears CANCELLED.
  command(file_command::SendFile{"ada", "z.dat", std::make_unique<MemorySource>(Bytes(5000, 1)), 5000});
  tick();
  from("ada", msg::accept(6));
  tick();
  take();
  command(file_command::CancelTransfer{"out:6:ada"});
  EXPECT_EQ(take(), (std::vector<std::string>{"clear ada", "queue ada cancel 6 CANCELLED"}));
  // The bytes recorded are those handed to the queue. The peer had acknowledged none of them.
  EXPECT_EQ(records(), (std::vector<std::string>{"ada out 5000 cancelled"}));
}

TEST_F(FileEngineTest, SendingIsRefusedWithoutAnOpenAllowedChannel) {
  const auto send = [&](const ParticipantId& to, std::uint64_t size) {
    command(file_command::SendFile{to, "f.txt", std::make_unique<MemorySource>(Bytes(1, 1)), size});
  };
  send("ada", 1);  // no files channel yet
  up("ada");
  up("cy");
  tick();
  send("cy", 1);  // not allowed
  // One byte over 2 GiB, which the view shows as 2147483649. The channel is open and Ada is
  // allowed, so the size alone is the reason.
  send("ada", kFileSizeLimit + 1);
  tick();
  EXPECT_EQ(take(), (std::vector<std::string>{"send ada ability true", "send cy ability false"}));
  EXPECT_TRUE(records().empty()) << "a refused send is no transfer";
  std::vector<std::string> lines;
  for (const auto& l : view().transfers) lines.push_back(l.with + " " + l.state + " " + std::to_string(l.size));
  // Refused sends still get a failed line so the person sees them, newest first, but the host
  // receives no record.
  EXPECT_EQ(lines, (std::vector<std::string>{"ada failed 2147483649", "cy failed 1", "ada failed 1"}));
  EXPECT_EQ(view().can_send_to, (std::vector<ParticipantId>{"ada"}));
}

// Every step asks the host: when a participant may no longer send files, everything with it ends.
TEST_F(FileEngineTest, WithdrawnPermissionStopsEveryTransferWithTheParticipant) {
  up("ada");
  tick();
  offer_accepted("ada", 1, "in.dat", 1000);
  from("ada", msg::chunk(1, Bytes(100, 1)));
  from("ada", msg::offer(2, "waiting.txt", 5));
  command(file_command::SendFile{"ada", "out.dat", std::make_unique<MemorySource>(Bytes(9000, 2)), 9000});
  tick();
  from("ada", msg::accept(1));
  tick();
  take();
  // Nothing tells the engine about this change; it notices by asking the host in the next round.
  host->file_senders.clear();
  tick();
  // The order is the new ability, the offer still waiting, the running incoming file, then the
  // outgoing one. Both running files have number 1, and reject or cancel tells the peer which
  // direction is meant.
  EXPECT_EQ(take(), (std::vector<std::string>{"send ada ability false", "send ada reject 2 NOT_ALLOWED",
                                              "send ada reject 1 NOT_ALLOWED", "clear ada", "queue ada cancel 1 NOT_ALLOWED"}));
  // The waiting offer was never accepted but had been taken in, so it is recorded, with 0 bytes.
  // The outgoing file counts all 9000 queued bytes.
  EXPECT_EQ(records(), (std::vector<std::string>{"ada in 0 failed", "ada in 100 failed", "ada out 9000 failed"}));
  EXPECT_TRUE(saved().empty());
  tick(250ms);
  EXPECT_TRUE(view().can_send_to.empty());
  // Offers and answers while it is not allowed.
  from("ada", msg::offer(3, "later.txt", 5));
  EXPECT_EQ(take(), (std::vector<std::string>{"send ada reject 3 NOT_ALLOWED"}));
  EXPECT_TRUE(records().empty()) << "a refused offer is no transfer";
  host->file_senders = {"ada"};
  tick();
  from("ada", msg::offer(4, "ok.txt", 5));
  tick();
  tick(1s);
  // Withdrawn between two rounds, so no tick has noticed it. The answer itself has to ask the
  // host, or the file would be accepted.
  host->file_senders.clear();
  answer(4, "ada", true);
  EXPECT_EQ(take(), (std::vector<std::string>{"send ada ability true", "send ada reject 4 NOT_ALLOWED"}));
  EXPECT_EQ(records(), (std::vector<std::string>{"ada in 0 failed"}));
}

TEST_F(FileEngineTest, AChunkArrivingWhileNotAllowedStopsAtOnce) {
  offer_accepted("ada", 1, "in.dat", 1000);
  from("ada", msg::chunk(1, Bytes(100, 1)));
  take();
  host->file_senders.clear();
  // No tick runs in between either, so the chunk has to be checked on arrival. Its 100 bytes are
  // not added: the record says 100, not 200.
  from("ada", msg::chunk(1, Bytes(100, 1)));
  EXPECT_EQ(take(), (std::vector<std::string>{"send ada reject 1 NOT_ALLOWED"}));
  EXPECT_EQ(records(), (std::vector<std::string>{"ada in 100 failed"}));
  EXPECT_TRUE(saved().empty());
}

TEST_F(FileEngineTest, TheSessionsEndStopsEverything) {
  up("ada");
  tick();
  offer_accepted("ada", 1, "in.dat", 1000);
  from("ada", msg::chunk(1, Bytes(10, 1)));
  command(file_command::SendFile{"ada", "out.dat", std::make_unique<MemorySource>(Bytes(10, 2)), 10});
  tick();
  take();
  // Unlike a withdrawn permission, which is recorded as failed, the end of the session is recorded
  // as cancelled. The reason sent to the peer is ENDED in both directions.
  host->ended = true;
  tick();
  EXPECT_EQ(take(), (std::vector<std::string>{"send ada reject 1 ENDED", "clear ada", "queue ada cancel 1 ENDED"}));
  EXPECT_EQ(records(), (std::vector<std::string>{"ada in 10 cancelled", "ada out 0 cancelled"}));
  EXPECT_TRUE(saved().empty());
  tick();
  EXPECT_TRUE(take().empty()) << "nothing more once everything stopped";
}

// A participant that leaves mid-transfer: its transfers end without messages and its state goes;
// when it comes back its numbers start again.
TEST_F(FileEngineTest, AParticipantLeavingMidTransfer) {
  up("ada");
  up("bo");
  tick();
  offer_accepted("ada", 1, "in.dat", 1000);
  from("ada", msg::chunk(1, Bytes(10, 1)));
  from("ada", msg::offer(2, "next.txt", 1));
  command(file_command::SendFile{"ada", "out.dat", std::make_unique<MemorySource>(Bytes(10, 2)), 10});
  // Ada's offer 2 waits behind her own running file and is not being asked about, so Bo's offer
  // can be shown and accepted straight away.
  offer_accepted("bo", 1, "bo.txt", 2);
  tick();
  take();
  gone("ada");
  // No reject, cancel or clear goes to a participant that has left, while the records below are
  // still written for the waiting offer and both transfers.
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(records(), (std::vector<std::string>{"ada in 0 cancelled", "ada in 10 cancelled", "ada out 0 cancelled"}));
  // Bo's transfer goes on.
  from("bo", msg::chunk(1, Bytes{'o', 'k'}));
  from("bo", msg::end(1, sha256_of(Bytes{'o', 'k'})));
  EXPECT_EQ(saved(), (std::map<std::string, std::string>{{"bo.txt", "ok"}}));
  take();
  // Ada again: number 1 is new once more.
  up("ada");
  // Ada's last number was 2, so without a fresh start this offer would be rejected for not rising.
  from("ada", msg::offer(1, "again.txt", 1));
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(view().asking->key, "in:1:ada");
}

TEST_F(FileEngineTest, OfferRules) {
  // Numbers must rise; 0 never counts.
  from("ada", msg::offer(0, "zero.txt", 1));
  from("ada", msg::offer(5, "five.txt", 1));
  from("ada", msg::offer(5, "again.txt", 1));
  from("ada", msg::offer(4, "lower.txt", 1));
  // The second offer 5 is rejected under the same number as the good one, which stays waiting: it
  // is one of the eight counted below.
  EXPECT_EQ(take(), (std::vector<std::string>{"send ada reject 0 FAILED", "send ada reject 5 FAILED", "send ada reject 4 FAILED"}));
  // 2 GiB is allowed, a byte more is too large (the message itself is refused by validation,
  // and still answered by the offer rules).
  from("ada", msg::offer(6, "big.iso", kFileSizeLimit));
  from("ada", msg::offer(7, "bigger.iso", kFileSizeLimit + 1));
  EXPECT_EQ(take(), (std::vector<std::string>{"send ada reject 7 TOO_LARGE"}));
  // At most 8 waiting.
  for (std::uint32_t t = 8; t <= 13; ++t) from("ada", msg::offer(t, "q.txt", 1));
  // Offers 5, 6 and 8 to 13 are waiting, which makes eight. Offer 7 was refused and takes no
  // place, so 14 is the first one too many.
  EXPECT_TRUE(take().empty());
  from("ada", msg::offer(14, "ninth.txt", 1));
  EXPECT_EQ(take(), (std::vector<std::string>{"send ada reject 14 DECLINED"}));
  EXPECT_TRUE(records().empty()) << "refused offers are no transfers";
}

TEST_F(FileEngineTest, OffersWithANameThatCannotBeSavedAreRefusedAndTheRunningFileGoesOn) {
  offer_accepted("ada", 1, "running.dat", 4);
  from("ada", msg::chunk(1, Bytes{'a', 'b'}));
  take();
  from("ada", msg::offer(2, "", 1));
  from("ada", msg::offer(3, std::string(256, 'x'), 1));
  from("ada", msg::offer(4, std::string(255, 'y'), 1));
  // 255 characters are still accepted, so offer 4 waits without an answer; an empty name and one
  // of 256 are refused. A refused offer does not harm the running file, in contrast to a message
  // that cannot be decoded.
  EXPECT_EQ(take(), (std::vector<std::string>{"send ada reject 2 FAILED", "send ada reject 3 FAILED"}));
  // Their numbers are used up like any other offer's.
  from("ada", msg::offer(3, "again.txt", 1));
  EXPECT_EQ(take(), (std::vector<std::string>{"send ada reject 3 FAILED"}));
  from("ada", msg::chunk(1, Bytes{'c', 'd'}));
  from("ada", msg::end(1, sha256_of(Bytes{'a', 'b', 'c', 'd'})));
  EXPECT_EQ(take(), (std::vector<std::string>{"send ada progress 1 4", "send ada received 1"}));
  EXPECT_EQ(records(), (std::vector<std::string>{"ada in 4 delivered"}));
}

// A sender that stops after the first bytes: the file fails after a minute without a byte, its
// part file goes, and the sender's next offer is asked at once.
TEST_F(FileEngineTest, AnIncomingFileThatStopsMovingFailsAndFreesItsSpace) {
  offer_accepted("ada", 1, "held.dat", 1'000'000);
  from("ada", msg::offer(2, "next.txt", 1));
  take();
  tick(30s);
  // Four quarters add up to one full kFileStallBytes, which starts the minute again 30 s after
  // acceptance. The file therefore fails at 90 s and not at 60 s. The 65536 bytes are too few for
  // a progress message.
  for (int i = 0; i < 4; ++i) from("ada", msg::chunk(1, Bytes(kFileStallBytes / 4, 'h')));
  tick(59s);
  EXPECT_TRUE(take().empty()) << "each 64 KiB start the minute again";
  ASSERT_EQ(saved().size(), 1u) << "the part file";
  tick(1s);
  EXPECT_EQ(take(), (std::vector<std::string>{"send ada reject 1 FAILED"}));
  EXPECT_EQ(records(), (std::vector<std::string>{"ada in 65536 failed"}));
  EXPECT_TRUE(saved().empty()) << "the part file and its reservation are gone";
  tick(250ms);
  ASSERT_TRUE(view().asking);
  EXPECT_EQ(view().asking->name, "next.txt");
}

// A byte now and then is not a moving file: the reservation still ends a minute after the last
// 64 KiB; a small file's last chunk ends it whatever its size.
TEST_F(FileEngineTest, AFileFedAByteNowAndThenStillFails) {
  offer_accepted("ada", 1, "trickle.dat", 1'000'000);
  take();
  for (int i = 0; i < 4; ++i) {
    // The fourth tick reaches 60 s, and the file fails in that round, before the fourth byte
    // arrives. That late byte gets no answer of its own.
    tick(15s);
    from("ada", msg::chunk(1, Bytes(1, 't')));
  }
  EXPECT_EQ(take(), (std::vector<std::string>{"send ada reject 1 FAILED"}));
  EXPECT_TRUE(saved().empty()) << "the part file and its reservation are gone";

  // Number 2 is skipped, which is allowed because numbers only have to rise.
  offer_accepted("ada", 3, "small.txt", 10);
  take();
  tick(59s);
  from("ada", msg::chunk(3, Bytes(10, 's')));
  // 118 s have passed since acceptance. The file is complete but its end has not come, so it would
  // have failed already had the last 10 bytes not restarted the minute.
  tick(59s);
  for (const auto& sent : take()) EXPECT_EQ(sent.find("reject"), std::string::npos) << sent;
  EXPECT_EQ(saved().size(), 1u) << "its last chunk started the minute again";
}

// Several technicians together reserve at most the ceiling; an acceptance past it is NO_SPACE.
TEST(FileEngineCeiling, AllRunningFilesTogetherReserveAtMostTheCeiling) {
  // Built without the fixture because the engine needs a ceiling of its own, the 1000 bytes given
  // as the last dependency.
  TempDir temp;
  auto host = std::make_shared<FilesHost>();
  host->file_senders = {"ada", "bo", "cy"};
  auto sent = std::make_shared<std::vector<SinkEntry>>();
  FileEngine engine(FileEngine::Deps{host, std::make_unique<RecordingSink>(sent),
                                     std::make_unique<TestFolder>(temp.path() / "in", std::make_shared<TestFolder::Faults>()),
                                     std::make_shared<FileCounters>(), 1000});
  auto backlog = std::make_shared<std::atomic<std::uint64_t>>(0);
  media::Instant now = media::Instant{} + 1h;
  const auto offer = [&](const ParticipantId& p, std::uint64_t size) {
    const auto bytes = proto::encode_message(msg::offer(1, p + ".dat", size));
    engine.handle_item(transport::file_inbox::Data{p, bytes, backlog, bytes.size()}, now);
    engine.tick(now);
    now += 1s;
    engine.tick(now);
    engine.handle_command(file_command::Answer{file_key(true, 1, p), true}, now);
  };
  offer("ada", 600);
  offer("bo", 400);
  // 600 and 400 fill the ceiling of 1000 exactly, and both are accepted without a byte having
  // arrived: the offered size is what gets reserved. One byte more does not fit.
  offer("cy", 1);
  std::vector<std::string> answers;
  for (const auto& e : *sent) answers.push_back(describe(e));
  EXPECT_EQ(answers, (std::vector<std::string>{"send ada accept 1", "send bo accept 1", "send cy reject 1 NO_SPACE"}));
  // The two accepted files are still running, so the refused one is the only transfer with a
  // record.
  ASSERT_EQ(host->records.size(), 1u);
  EXPECT_EQ(describe(host->records[0]), "cy in 0 failed");
}

TEST_F(FileEngineTest, OffersAreLimitedPerMinuteCountingRefusedOnes) {
  // 30 offers in a minute, all too large: the 31st is declined whatever its size.
  for (std::uint32_t t = 1; t <= 30; ++t) {
    from("bo", msg::offer(t, "x", kFileSizeLimit + 1));
    tick(1s);
  }
  take();
  from("bo", msg::offer(31, "small.txt", 1));
  EXPECT_EQ(take(), (std::vector<std::string>{"send bo reject 31 DECLINED"}));
  // The limit looks back over the last minute and does not reset at fixed times. The offers came
  // at 0 to 29 s and it is now 63 s, so those from 0 to 3 s no longer count and there is room
  // again.
  tick(33s);  // the first four are a minute old
  from("bo", msg::offer(32, "small.txt", 1));
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(view().asking->key, "in:32:bo");
}

TEST_F(FileEngineTest, AnswersCountOnlyForTheOfferShown) {
  from("ada", msg::offer(1, "first.txt", 1));
  from("ada", msg::offer(2, "second.txt", 1));
  tick();
  tick(1s);
  answer(2, "ada", true);
  command(file_command::Answer{"out:1:ada", true});
  command(file_command::Answer{"in:1", true});
  command(file_command::Answer{"in:x:ada", true});
  // 4294967296 is one more than a 32-bit number can hold. If it wrapped round or were cut short,
  // it could name some other transfer.
  command(file_command::Answer{"in:4294967296:ada", true});
  EXPECT_TRUE(take().empty()) << "not the offer shown, or not a key";
  // Keys are parsed and not compared as text, and a plus sign is allowed, so this names the offer
  // shown.
  command(file_command::Answer{"in:+1:ada", true});
  EXPECT_EQ(take(), (std::vector<std::string>{"send ada accept 1"}));
  // While that file runs, the next offer from the same participant is not asked and not answered.
  EXPECT_FALSE(view().asking);
  tick(5s);
  answer(2, "ada", true);
  EXPECT_TRUE(take().empty());
  from("ada", msg::chunk(1, Bytes{'a'}));
  from("ada", msg::end(1, sha256_of(Bytes{'a'})));
  take();
  tick();
  EXPECT_EQ(view().asking->key, "in:2:ada");
  answer(2, "ada", true);
  EXPECT_TRUE(take().empty()) << "its second starts when it is shown";
  tick(1s);
  answer(2, "ada", true);
  EXPECT_EQ(take(), (std::vector<std::string>{"send ada accept 2"}));
  // A host policy may answer at once.
  from("bo", msg::offer(1, "auto.txt", 1));
  // Skips the one-second wait: the offer is accepted at the instant it arrived, without a tick in
  // between. Ada's file 2 is running meanwhile, which does not hold up another participant.
  command(file_command::AnswerUnguarded{"in:1:bo", true});
  EXPECT_EQ(take(), (std::vector<std::string>{"send bo accept 1"}));
}

// Only the offer the person is asked about runs its clock: an offer of a second technician
// waiting behind the first one's is neither declined nor open to a quick acceptance meanwhile.
TEST_F(FileEngineTest, TheAnswerTimeRunsOnlyWhileTheOfferIsShown) {
  from("ada", msg::offer(1, "a.txt", 1));
  from("bo", msg::offer(1, "b.txt", 1));
  tick();
  EXPECT_EQ(view().asking->from, "ada");
  tick(119s);
  EXPECT_TRUE(take().empty());
  // Ada's offer has been shown for 120 s and is declined without an answer from the person. In the
  // same round Bo's offer takes its place, and its clock starts now although it arrived 120 s ago.
  tick(1s);
  EXPECT_EQ(take(), (std::vector<std::string>{"send ada reject 1 DECLINED"}));
  EXPECT_EQ(records(), (std::vector<std::string>{"ada in 0 declined"}));
  EXPECT_EQ(view().asking->from, "bo");
  answer(1, "bo", true);
  EXPECT_TRUE(take().empty()) << "Bo's offer has just appeared";
  tick(1s);
  answer(1, "bo", true);
  EXPECT_EQ(take(), (std::vector<std::string>{"send bo accept 1"}));
}

TEST_F(FileEngineTest, NoSpaceNoConsoleUserOrAFolderFailureRefusesTheOffer) {
  // Set before the offer, because the part file is created when the person accepts. A fault stays
  // in force until the next line replaces it. Only lack of space is told to the peer as such; the
  // other two kinds become FAILED.
  faults->create = core::PartFileError{core::PartFileError::Kind::no_space, ENOSPC, {}};
  offer_accepted("ada", 1, "big.dat", 100);
  faults->create = core::PartFileError{core::PartFileError::Kind::io, EACCES, {}};
  offer_accepted("ada", 2, "other.dat", 100);
  faults->create = core::PartFileError{core::PartFileError::Kind::no_console_user, 0, {}};
  offer_accepted("ada", 3, "third.dat", 100);
  EXPECT_EQ(take(), (std::vector<std::string>{"send ada reject 1 NO_SPACE", "send ada reject 2 FAILED",
                                              "send ada reject 3 FAILED"}));
  EXPECT_EQ(records(), (std::vector<std::string>{"ada in 0 failed", "ada in 0 failed", "ada in 0 failed"}));
}

// Whatever a name says, the file lands in the receive folder under a cleaned name.
TEST_F(FileEngineTest, HostileNamesStayInTheReceiveFolder) {
  // Pairs of offered name and expected file name, where an empty second value means the name is
  // not compared. The order matters: ".." becomes "file", so "." that follows finds it taken and
  // gets "file (1)". Of the control characters nothing remains, but the printable "[31m" after one
  // does.
  const std::pair<std::string, std::string> cases[] = {
      {"../../../etc/passwd", "passwd"},
      {"..\\..\\Windows\\system32\\evil.dll", "evil.dll"},
      {"/absolute/path/x.txt", "x.txt"},
      {"..", "file"},
      {".", "file (1)"},
      {"con.txt", "_con.txt"},
      {"a\x01" "b\x1b[31m.txt", "ab[31m.txt"},
      {"run.sh", "run.sh"},
      {std::string(120, 'n') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
           "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
           "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
           "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9.pdf",
       ""},
  };
  std::uint32_t t = 0;
  std::vector<std::string> expected;
  for (const auto& [name, cleaned] : cases) {
    // A longer name would be refused at the offer and never reach the cleaning this test is about.
    // 255 is counted in bytes, and the accented letters take two each.
    ASSERT_LE(name.size(), 255u);
    from("ada", msg::offer(++t, name, 2));
    tick();
    ASSERT_TRUE(view().asking) << name;
    EXPECT_EQ(view().asking->program, name == "run.sh" || name.ends_with(".dll")) << name;
    tick(1s);
    answer(t, "ada", true);
    from("ada", msg::chunk(t, Bytes{'o', 'k'}));
    from("ada", msg::end(t, sha256_of(Bytes{'o', 'k'})));
    tick(250ms);
    const auto& line = view().transfers.front();
    EXPECT_EQ(line.state, "saved") << name;
    if (!cleaned.empty()) {
      EXPECT_EQ(line.name, cleaned) << name;
    }
    // Built from the name the engine reports, so the comparison at the end tests where each file
    // landed, even for the case whose name is left open.
    expected.push_back((fs::path("Downloads") / "Velmarquin" / line.name).string());
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(everything_in_temp(), expected) << "nothing outside the receive folder";
}

TEST_F(FileEngineTest, TakenNamesGetNumbers) {
  for (std::uint32_t t = 1; t <= 3; ++t) {
    offer_accepted("ada", t, "report.pdf", 1);
    from("ada", msg::chunk(t, Bytes{'0'}));
    from("ada", msg::end(t, sha256_of(Bytes{'0'})));
  }
  tick(250ms);
  std::vector<std::string> names;
  for (const auto& l : view().transfers) names.push_back(l.name);
  // The number goes before the extension, and earlier files are not overwritten. The newest
  // transfer is listed first.
  EXPECT_EQ(names, (std::vector<std::string>{"report (2).pdf", "report (1).pdf", "report.pdf"}));
  EXPECT_EQ(saved().size(), 3u);
}

TEST_F(FileEngineTest, TheViewListsRunningTransfersFirstAndAtMostTen) {
  up("ada");
  tick();
  for (std::uint32_t t = 1; t <= 12; ++t) {
    from("ada", msg::offer(t, "f" + std::to_string(t), 1));
    tick();
    // Declining needs no wait, so twelve offers are finished without the clock moving.
    answer(t, "ada", false);
  }
  offer_accepted("ada", 13, "running.dat", 1'000'000);
  command(file_command::SendFile{"ada", "going.dat", std::make_unique<MemorySource>(Bytes(5, 1)), 5});
  const auto& v = view();
  // Two running lines leave room for eight of the twelve finished ones: done:12 down to done:5.
  // The oldest four drop out.
  ASSERT_EQ(v.transfers.size(), kFileViewLines);
  EXPECT_EQ(v.transfers[0].key, "in:13:ada");
  EXPECT_EQ(v.transfers[0].state, "moving");
  EXPECT_EQ(v.transfers[1].key, "out:1:ada");
  EXPECT_EQ(v.transfers[1].state, "waiting");
  EXPECT_EQ(v.transfers[2].key, "done:12");
  EXPECT_EQ(v.transfers[9].key, "done:5");
}

TEST_F(FileEngineTest, ProgressAloneChangesTheViewAtMostEveryQuarterSecond) {
  offer_accepted("ada", 1, "big.dat", 10 * 32768);
  // Accepting has just produced a view, so the 250 ms are measured from this instant.
  const auto views = host->views.size();
  from("ada", msg::chunk(1, Bytes(32768, 1)));
  tick(100ms);
  from("ada", msg::chunk(1, Bytes(32768, 1)));
  EXPECT_EQ(host->views.size(), views) << "within 250 ms of the last view";
  tick(150ms);
  EXPECT_EQ(host->views.size(), views + 1);
  // One view covers both chunks, 2 times 32768 bytes.
  EXPECT_EQ(view().transfers[0].done, 65536u);
  tick(300ms);
  EXPECT_EQ(host->views.size(), views + 1) << "an unchanged view is not given again";
  // A new offer is shown at once.
  from("bo", msg::offer(1, "new.txt", 1));
  EXPECT_EQ(host->views.size(), views + 2);
  EXPECT_EQ(view().asking->from, "bo");
}

// The thread may wait longer between rounds only while nothing is under way: an offer waiting
// for the person, a running transfer, or a view change held back all keep the rounds short.
TEST_F(FileEngineTest, QuietOnlyWhileNothingIsUnderWay) {
  EXPECT_TRUE(engine->quiet());
  up("ada");
  // Gives the engine time to show the change that the new channel makes to the view. An open
  // channel alone does not keep the rounds short.
  tick(250ms);
  EXPECT_TRUE(engine->quiet());
  from("ada", msg::offer(1, "a.txt", 8));
  tick();
  EXPECT_FALSE(engine->quiet()) << "an offer waits for the person";
  tick(1s);
  answer(1, "ada", true);
  EXPECT_FALSE(engine->quiet()) << "a transfer runs";
  from("ada", msg::chunk(1, Bytes(4, 'x')));
  tick(10ms);
  EXPECT_FALSE(engine->quiet());
  from("ada", msg::chunk(1, Bytes(4, 'y')));
  from("ada", msg::end(1, sha256_of(Bytes{'x', 'x', 'x', 'x', 'y', 'y', 'y', 'y'})));
  EXPECT_EQ(records(), (std::vector<std::string>{"ada in 8 delivered"}));
  tick(10ms);
  // The last view is less than 250 ms old, so the finished line is held back. If the engine called
  // itself quiet here, the person would see the result late.
  EXPECT_FALSE(engine->quiet()) << "the finished transfer waits to be shown";
  tick(250ms);
  EXPECT_TRUE(engine->quiet());
}

TEST(FileKey, IsCutAtTheFirstTwoColons) {
  // The participant comes last so that an id may contain colons itself: after the first two cuts,
  // everything left, here "p:1", belongs to it.
  EXPECT_EQ(file_key(true, 3, "p:1"), "in:3:p:1");
  EXPECT_EQ(parse_file_key("in:3:p:1"), (FileKey{true, 3, "p:1"}));
  EXPECT_EQ(parse_file_key("out:+4294967295:x"), (FileKey{false, 4294967295u, "x"}));
  // Leading zeros and an empty participant are accepted. The parser checks the form of a key, not
  // whether such a transfer exists.
  EXPECT_EQ(parse_file_key("out:007:"), (FileKey{false, 7, ""}));
  // The cases are a number past 32 bits, a minus sign, no digits, a sign alone, a finished line's
  // key, a missing second colon, the wrong case, a space and a trailing letter.
  for (const char* bad : {"in:4294967296:x", "in:-1:x", "in::x", "in:+:x", "done:1", "in:1", "IN:1:x", "in: 1:x", "in:1a:x"})
    EXPECT_EQ(parse_file_key(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace vq::engine
