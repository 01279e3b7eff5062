// Clipboard sync against a fake clipboard and a recording host: who may write here, where local
// changes go, how items are cut into chunks, the limits, and messages that break the rules.
#include "vq-engine/clipboard_sync.hpp"

#include <gtest/gtest.h>

#include <set>

#include "recording_host.hpp"
#include "vq-proto/data_channel.hpp"

namespace vq::engine {
namespace {

namespace in = ::velmarquin::input::v1;
using clipboard::ClipboardContent;
using clipboard::WriteOutcome;
using Bytes = std::vector<std::uint8_t>;

// A clipboard in memory: every accepted write and every copy of "another program" moves the
// sequence number on.
class FakeClipboard {
 public:
  // Tests depend on this number changing, not on its value.
  std::uint32_t sequence = 40;
  ClipboardContent content;
  // Holds accepted writes only. Tests that run several cases clear it before each of them.
  std::vector<ClipboardContent> writes;
  // Set to another kind, it makes FakeAccess refuse all writes.
  WriteOutcome::Kind outcome = WriteOutcome::Kind::written;
  // Lets a test show that the content was not even read, which is more than showing that nothing
  // was sent.
  int reads = 0;

  void copy(ClipboardContent c) {
    content = std::move(c);
    ++sequence;
  }
};

// Shares the clipboard with the test, which can therefore still look into it after the access
// object has gone to a thread.
class FakeAccess final : public clipboard::ClipboardAccess {
 public:
  explicit FakeAccess(std::shared_ptr<FakeClipboard> f) : f_(std::move(f)) {}
  std::uint32_t clipboard_sequence() override { return f_->sequence; }
  ClipboardContent read_clipboard() override {
    ++f_->reads;
    return f_->content;
  }
  WriteOutcome write_clipboard(const ClipboardContent& c) override {
    // A refused write leaves the content and the sequence number alone.
    if (f_->outcome != WriteOutcome::Kind::written) return {f_->outcome, "fake", 0};
    f_->writes.push_back(c);
    // Our own write moves the number just as a foreign copy does, so the sync has to tell the two
    // apart.
    f_->copy(c);
    return WriteOutcome::ok();
  }

 private:
  std::shared_ptr<FakeClipboard> f_;
};

// Control is granted per participant.
class Host final : public testing::RecordingHost {
 public:
  std::set<ParticipantId> controllers;
  bool check_may_control(const ParticipantId& p) override {
    // The base class is still called, but its answer is dropped in favour of the set above.
    RecordingHost::check_may_control(p);
    return controllers.count(p) != 0;
  }
};

Bytes encode(const in::ClipboardMessage& m) { return in::encode_clipboard_message(m); }
// Takes the kind as a plain number so that tests can send values outside the enum, such as 9.
Bytes start(std::uint32_t item, std::int32_t kind, std::uint32_t size) {
  in::ClipboardMessage m;
  m.set_start(in::ClipboardStart{item, proto::OpenEnum<in::ClipboardKind>(kind), size});
  return encode(m);
}
// Checks nothing, so that tests can also build chunks that do not fit their item.
Bytes chunk(std::uint32_t item, Bytes data, bool last) {
  in::ClipboardMessage m;
  m.set_chunk(in::ClipboardChunk{item, std::move(data), last});
  return encode(m);
}
// A literal passed here ends at its first zero byte, because the view measures it as a C string.
Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }
// The kinds as plain numbers, in the form start() takes.
constexpr std::int32_t kText = 1, kPng = 2;

// What went to one participant, decoded.
struct Sent {
  ParticipantId to;
  in::ClipboardMessage message;
};

// One sync with everything around it replaceable. The starting state lets A and B control and has
// sharing on, so each test needs to change only what it is about.
class ClipboardSyncTest : public ::testing::Test {
 protected:
  ClipboardSyncTest() {
    host.controllers = {"A", "B"};
    host.clipboard_shared = true;
    auto [tx, rx] = transport::unbounded_channel<transport::DriverInput>();
    commands = std::move(tx);
    out = std::move(rx);
    // Built here and not in the member list, because the channel must exist first. The lambdas
    // read lease and last at each call, so a test can change them without a new sync.
    sync.emplace(ClipboardSync::Deps{host, access, commands, [this] { return lease; }, [this] { return last; },
                                     counters});
  }

  // A whole item in the usual messages: start, then chunks of 32,768 bytes.
  void send_item(const ParticipantId& from, std::int32_t kind, const Bytes& data, std::uint32_t item = 1) {
    sync->handle_message(from, start(item, kind, std::uint32_t(data.size())));
    std::size_t at = 0;
    // The loop runs at least once, so an empty item still sends its one empty last chunk.
    do {
      // For 40,000 bytes this gives 32,768 and then 7,232; the second reaches the end and is
      // marked last.
      const std::size_t n = std::min<std::size_t>(32'768, data.size() - at);
      sync->handle_message(from, chunk(item, Bytes(data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + n)),
                                       at + n == data.size()));
      at += n;
    } while (at < data.size());
  }
  // Empties the queue, so each call returns only what was sent since the one before. A command of
  // any other type makes std::get throw and fails the test.
  std::vector<Sent> sent() {
    std::vector<Sent> all;
    while (auto input = out.try_recv()) {
      auto& command = std::get<transport::TransportCommand>(*input);
      auto& clip = std::get<transport::command::SendClipboard>(command);
      auto decoded = in::decode_clipboard_message(clip.bytes);
      EXPECT_TRUE(decoded.ok());
      all.push_back({clip.peer, decoded.value()});
    }
    return all;
  }
  // The content of a sent item, checked for its form: start, chunks in order, the last marked.
  static ClipboardContent reassemble(const std::vector<Sent>& messages) {
    // Even an empty item takes two messages, a start and a chunk.
    EXPECT_GE(messages.size(), 2u);
    const auto* s = messages.front().message.start();
    EXPECT_TRUE(s);
    // EXPECT does not end the function, so the null pointer has to be handled here.
    if (!s) return {};
    ClipboardContent c;
    c.kind = s->kind == in::ClipboardKind::CLIPBOARD_KIND_PNG ? ClipboardContent::Kind::png : ClipboardContent::Kind::text;
    for (std::size_t i = 1; i < messages.size(); ++i) {
      const auto* ch = messages[i].message.chunk();
      EXPECT_TRUE(ch);
      if (!ch) return {};
      EXPECT_EQ(ch->item, s->item);
      // True for the final message only, so an early mark fails as well as a missing one.
      EXPECT_EQ(ch->last, i + 1 == messages.size());
      EXPECT_LE(ch->data.size(), 32'768u);
      c.bytes.insert(c.bytes.end(), ch->data.begin(), ch->data.end());
    }
    // The size announced in the start must match what the chunks add up to.
    EXPECT_EQ(c.bytes.size(), s->size);
    return c;
  }

  Host host;
  std::shared_ptr<FakeClipboard> fake = std::make_shared<FakeClipboard>();
  FakeAccess access{fake};
  transport::Sender<transport::DriverInput> commands;
  transport::Receiver<transport::DriverInput> out;
  std::optional<ParticipantId> lease, last;
  EngineShared::ClipboardCounters counters;
  // Declared last, so it is destroyed before the members its Deps are built from.
  std::optional<ClipboardSync> sync;
};

// A is the sender in all cases. Free for all lifts the lease rule but not a restriction: while B
// holds the lease, A may write under it, yet not when input is restricted to B.
TEST_F(ClipboardSyncTest, WhoMayWriteHere) {
  struct Case {
    const char* name;
    std::optional<ParticipantId> lease;
    bool free_for_all = false;
    std::optional<ParticipantId> restricted_to;
    bool shared = true, ended = false, a_controls = true;
    bool written;
  } cases[] = {
      {"nobody holds the lease", {}, false, {}, true, false, true, true},
      {"A holds the lease", "A", false, {}, true, false, true, true},
      {"B holds the lease", "B", false, {}, true, false, true, false},
      {"B holds it, free for all", "B", true, {}, true, false, true, true},
      {"restricted to A", {}, false, "A", true, false, true, true},
      {"restricted to B", {}, false, "B", true, false, true, false},
      {"restricted to B, free for all", "B", true, "B", true, false, true, false},
      {"sharing off", {}, false, {}, false, false, true, false},
      {"the session ended", {}, false, {}, true, true, true, false},
      {"A may not control", {}, false, {}, true, false, false, false},
  };
  // The cases share one sync, so the writes and both counters are reset each time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->writes.clear();
    counters.refused = 0;
    counters.applied = 0;
    lease = c.lease;
    host.policy = InputPolicy{c.free_for_all, c.restricted_to};
    host.clipboard_shared = c.shared;
    host.ended = c.ended;
    host.controllers = c.a_controls ? std::set<ParticipantId>{"A", "B"} : std::set<ParticipantId>{"B"};
    send_item("A", kText, bytes("from A"));
    EXPECT_EQ(fake->writes.size(), c.written ? 1u : 0u);
    EXPECT_EQ(counters.applied.load(), c.written ? 1u : 0u);
    // Counted per item, not per message: this short text takes a start and a chunk but adds only
    // one.
    EXPECT_EQ(counters.refused.load(), c.written ? 0u : 1u);
    EXPECT_TRUE(sent().empty()) << "nothing goes back to the sender";
  }
  // Once ended, the host is not asked whether sharing is on.
  host.clear();
  host.ended = true;
  send_item("A", kText, bytes("late"));
  EXPECT_TRUE(host.calls_of(HostOperation::get_clipboard_shared).empty());
}

TEST_F(ClipboardSyncTest, WrittenItemsAreNotSentBack) {
  // Gives outgoing items a receiver. Without one, an empty queue below would prove nothing.
  lease = "A";
  send_item("A", kPng, bytes("\x89PNG picture"));
  ASSERT_EQ(fake->writes, (std::vector<ClipboardContent>{ClipboardContent::png(bytes("\x89PNG picture"))}));
  sync->check_outgoing();
  EXPECT_TRUE(sent().empty());
  // The sequence number alone showed that there was nothing new, so the content was never fetched.
  EXPECT_EQ(fake->reads, 0);
  // The next change of the computer's own is sent.
  fake->copy(ClipboardContent::text("local"));
  sync->check_outgoing();
  EXPECT_EQ(reassemble(sent()), ClipboardContent::text("local"));
}

TEST_F(ClipboardSyncTest, AWriteTheClipboardRefusesIsDroppedSilently) {
  fake->outcome = WriteOutcome::Kind::image_refused;
  send_item("A", kPng, bytes("not decodable"));
  EXPECT_EQ(counters.applied.load(), 0u);
  // A refusal by the clipboard itself is no breach of permission and is not counted as one.
  EXPECT_EQ(counters.refused.load(), 0u);
  EXPECT_TRUE(sent().empty());
  // The next local change is measured against the number seen before the attempt.
  lease = "A";
  fake->outcome = WriteOutcome::Kind::written;
  // The refused write left the number at 40 and this copy makes it 41, so the sync must see a
  // change.
  fake->copy(ClipboardContent::text("next"));
  sync->check_outgoing();
  EXPECT_EQ(reassemble(sent()), ClipboardContent::text("next"));
}

// Each case makes one local copy and names who should get it; an empty receiver means nobody. The
// current holder comes before the last one, and the chosen participant must still pass the checks
// for control, sharing and restriction.
TEST_F(ClipboardSyncTest, WhereLocalChangesGo) {
  struct Case {
    const char* name;
    std::optional<ParticipantId> lease, last;
    std::optional<ParticipantId> restricted_to;
    bool shared = true, ended = false;
    std::set<ParticipantId> controllers{"A", "B"};
    std::optional<ParticipantId> to;
  } cases[] = {
      {"the lease holder", "A", "A", {}, true, false, {"A", "B"}, "A"},
      {"the last holder once the lease is free", {}, "A", {}, true, false, {"A", "B"}, "A"},
      {"the holder, not the last one", "B", "A", {}, true, false, {"A", "B"}, "B"},
      {"nobody ever held the lease", {}, {}, {}, true, false, {"A", "B"}, {}},
      {"the holder may not control", "A", "A", {}, true, false, {"B"}, {}},
      {"sharing off", "A", "A", {}, false, false, {"A", "B"}, {}},
      {"the session ended", "A", "A", {}, true, true, {"A", "B"}, {}},
      {"restricted to another", "A", "A", "B", true, false, {"A", "B"}, {}},
      {"restricted to the holder", "A", "A", "A", true, false, {"A", "B"}, "A"},
  };
  // Gives each case a text of its own, so an item left over from an earlier case would not pass
  // for the right one.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lease = c.lease;
    last = c.last;
    host.policy = InputPolicy{false, c.restricted_to};
    host.clipboard_shared = c.shared;
    host.ended = c.ended;
    host.controllers = c.controllers;
    const auto text = "copy " + std::to_string(++n);
    // Copied in the cases without a receiver too. Those changes must be used up there, or they
    // would turn up in a later case.
    fake->copy(ClipboardContent::text(text));
    sync->check_outgoing();
    auto messages = sent();
    if (!c.to) {
      EXPECT_TRUE(messages.empty());
      continue;
    }
    ASSERT_FALSE(messages.empty());
    for (const auto& m : messages) EXPECT_EQ(m.to, *c.to);
    EXPECT_EQ(reassemble(messages), ClipboardContent::text(text));
  }
}

TEST_F(ClipboardSyncTest, ALocalChangeNobodyMayHaveIsDroppedForGood) {
  host.clipboard_shared = false;
  lease = "A";
  fake->copy(ClipboardContent::text("while off"));
  // This check notes the new sequence number although it sends nothing, so the second check finds
  // no change.
  sync->check_outgoing();
  EXPECT_TRUE(sent().empty());
  host.clipboard_shared = true;
  sync->check_outgoing();
  EXPECT_TRUE(sent().empty()) << "not sent later when sharing comes on";
  EXPECT_EQ(counters.sent.load(), 0u);
}

TEST_F(ClipboardSyncTest, WhatWasOnTheClipboardAtTheStartIsNeverSent) {
  fake->copy(ClipboardContent::text("before the session"));
  lease = "A";
  // Made after the copy, so its starting number already includes it. The fixture's own sync was
  // made before and would see a change.
  ClipboardSync fresh(ClipboardSync::Deps{host, access, commands, [this] { return lease; }, [this] { return last; },
                                          counters});
  fresh.check_outgoing();
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(fake->reads, 0);
}

TEST_F(ClipboardSyncTest, ItemsGoAsAStartAndChunks) {
  lease = "A";
  // 70,000 bytes: chunks of 32,768, 32,768 and 4,464.
  const std::string text(70'000, 't');
  fake->copy(ClipboardContent::text(text));
  sync->check_outgoing();
  auto messages = sent();
  // One start and three chunks.
  ASSERT_EQ(messages.size(), 4u);
  const auto* s = messages[0].message.start();
  ASSERT_TRUE(s);
  // Item numbers begin at 1 for a new sync.
  EXPECT_EQ(*s, (in::ClipboardStart{1, in::ClipboardKind::CLIPBOARD_KIND_TEXT, 70'000}));
  std::vector<std::size_t> sizes;
  for (std::size_t i = 1; i < messages.size(); ++i) sizes.push_back(messages[i].message.chunk()->data.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{32'768, 32'768, 4'464}));
  EXPECT_EQ(reassemble(messages), ClipboardContent::text(text));

  // The next item has the next number; an image is a PNG item.
  fake->copy(ClipboardContent::png(bytes("\x89PNG...")));
  sync->check_outgoing();
  messages = sent();
  ASSERT_EQ(messages.size(), 2u);
  // The size is 7: one byte for the escape, three letters and three dots.
  EXPECT_EQ(*messages[0].message.start(), (in::ClipboardStart{2, in::ClipboardKind::CLIPBOARD_KIND_PNG, 7}));

  // Empty text: a start of size 0 and one empty last chunk.
  fake->copy(ClipboardContent::text(""));
  sync->check_outgoing();
  messages = sent();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(*messages[0].message.start(), (in::ClipboardStart{3, in::ClipboardKind::CLIPBOARD_KIND_TEXT, 0}));
  EXPECT_EQ(*messages[1].message.chunk(), (in::ClipboardChunk{3, {}, true}));
  // Items are counted, not messages: three items took 4 + 2 + 2 = 8 messages.
  EXPECT_EQ(counters.sent.load(), 3u);

  // Nothing on the clipboard: nothing sent, no number used.
  fake->copy(ClipboardContent{});
  sync->check_outgoing();
  EXPECT_TRUE(sent().empty());
  fake->copy(ClipboardContent::text("x"));
  sync->check_outgoing();
  // The numbers 1 to 3 went to the items above, and the empty clipboard did not use one up.
  EXPECT_EQ(sent()[0].message.start()->item, 4u);
}

// Each limit is tried at the exact size and one byte above it, first as a local copy and then as
// an item from A. As the lease holder, A may both receive and write.
TEST_F(ClipboardSyncTest, SizeLimitsBothWays) {
  lease = "A";
  struct Case {
    const char* name;
    ClipboardContent content;
    bool passes;
  } cases[] = {
      {"text of 1 MiB", ClipboardContent{ClipboardContent::Kind::text, Bytes(1'048'576, 'a')}, true},
      {"text of 1 MiB and a byte", ClipboardContent{ClipboardContent::Kind::text, Bytes(1'048'577, 'a')}, false},
      {"PNG of 8 MiB", ClipboardContent::png(Bytes(8'388'608, 7)), true},
      {"PNG of 8 MiB and a byte", ClipboardContent::png(Bytes(8'388'609, 7)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Outgoing: too large is refused and counted.
    counters.refused = 0;
    fake->copy(c.content);
    sync->check_outgoing();
    auto messages = sent();
    EXPECT_EQ(!messages.empty(), c.passes);
    // The counter was reset just before, so it shows this one attempt.
    EXPECT_EQ(counters.refused.load(), c.passes ? 0u : 1u);
    if (c.passes) {
      EXPECT_EQ(reassemble(messages), c.content);
    }
    // Incoming: a start over the limit discards the item, whatever chunks follow.
    fake->writes.clear();
    // The text of exactly 1 MiB arrives in 32 full chunks; one byte more adds a 33rd chunk of a
    // single byte.
    send_item("A", c.content.kind == ClipboardContent::Kind::png ? kPng : kText, c.content.bytes);
    EXPECT_EQ(fake->writes.size(), c.passes ? 1u : 0u);
    if (c.passes) {
      EXPECT_EQ(fake->writes[0], c.content);
    }
    // Holds after a discarded item as well: its later chunks must not open a new one.
    EXPECT_FALSE(sync->receiving_from("A"));
  }
}

// Each case plays a series of messages from A. Some faults are skipped and the item goes on, while
// others discard it, so that its remaining chunks no longer have any effect.
TEST_F(ClipboardSyncTest, MessagesThatBreakTheRules) {
  // One byte over the message limit of 32,832, which itself leaves 64 bytes beside a full chunk of
  // 32,768.
  const Bytes too_long(32'833, 0x0a);
  Bytes junk = {0x52, 0x05, 0x08, 0x01};  // field 10 with a length past the end
  in::ClipboardMessage neither;
  const Bytes empty_message = encode(neither);
  struct Case {
    const char* name;
    std::vector<Bytes> messages;
    // Unset means that nothing may be written. An empty string is different: it expects one write
    // of empty text.
    std::optional<std::string> written;
  } cases[] = {
      {"a whole item", {start(5, kText, 4), chunk(5, bytes("ab"), false), chunk(5, bytes("cd"), true)}, "abcd"},
      {"a start of kind 0 is ignored, the item goes on",
       {start(5, kText, 4), chunk(5, bytes("ab"), false), start(6, 0, 4), chunk(5, bytes("cd"), true)}, "abcd"},
      {"a start of an unknown kind is ignored",
       {start(5, kText, 4), start(6, 9, 4), chunk(5, bytes("abcd"), true)}, "abcd"},
      {"a message with neither member is ignored",
       {start(5, kText, 4), empty_message, chunk(5, bytes("abcd"), true)}, "abcd"},
      {"a chunk without a start", {chunk(5, bytes("abcd"), true)}, {}},
      {"a chunk of another item discards the item",
       {start(5, kText, 4), chunk(6, bytes("ab"), false), chunk(5, bytes("abcd"), true)}, {}},
      {"more data than announced", {start(5, kText, 3), chunk(5, bytes("abcd"), true)}, {}},
      {"less data than announced", {start(5, kText, 5), chunk(5, bytes("abcd"), true)}, {}},
      {"a chunk over 32,768 bytes", {start(5, kText, 40'000), chunk(5, Bytes(32'769, 'x'), true)}, {}},
      {"a message over 32,832 bytes", {start(5, kText, 4), chunk(5, bytes("ab"), false), too_long,
                                       chunk(5, bytes("cd"), true)}, {}},
      {"undecodable bytes", {start(5, kText, 4), chunk(5, bytes("ab"), false), junk, chunk(5, bytes("cd"), true)}, {}},
      {"text that is not UTF-8", {start(5, kText, 3), chunk(5, bytes("a\xFF" "b"), true)}, {}},
      {"a new start replaces the item",
       {start(5, kText, 4), chunk(5, bytes("ab"), false), start(6, kText, 2), chunk(6, bytes("xy"), true)}, "xy"},
      {"an empty text", {start(5, kText, 0), chunk(5, {}, true)}, ""},
  };
  // One sync serves all cases and most reuse item number 5, so anything left from one case could
  // spoil the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->writes.clear();
    for (const auto& m : c.messages) sync->handle_message("A", m);
    // Tests whether a text is expected at all, so the empty text takes this branch.
    if (c.written) {
      EXPECT_EQ(fake->writes, (std::vector<ClipboardContent>{ClipboardContent::text(*c.written)}));
    } else {
      EXPECT_TRUE(fake->writes.empty());
    }
    EXPECT_FALSE(sync->receiving_from("A")) << "nothing left under way";
  }
  EXPECT_EQ(counters.refused.load(), 0u) << "broken items are dropped, not counted";
  EXPECT_TRUE(sent().empty());
}

TEST_F(ClipboardSyncTest, ItemsOfTwoParticipantsAreKeptApart) {
  // Lets both participants write, so that only the mixing of their items is tested.
  host.policy.free_for_all = true;
  sync->handle_message("A", start(1, kText, 4));
  sync->handle_message("B", start(1, kText, 4));
  sync->handle_message("A", chunk(1, bytes("aa"), false));
  sync->handle_message("B", chunk(1, bytes("bbbb"), true));
  sync->handle_message("A", chunk(1, bytes("AA"), true));
  // Both items have number 1 and their chunks interleave. B finishes first and is written first,
  // and A's two halves still come together.
  EXPECT_EQ(fake->writes, (std::vector<ClipboardContent>{ClipboardContent::text("bbbb"), ClipboardContent::text("aaAA")}));
}

// The thread body as the engine plugs it in: the host's opener, the shared record, the inbox.
TEST(ClipboardThread, RunsUntilTheInboxClosesAndFollowsTheLease) {
  auto engine = make_session_engine(MediaDevices{});
  auto host = std::make_shared<Host>();
  host->controllers = {"A"};
  host->clipboard_shared = true;
  auto fake = std::make_shared<FakeClipboard>();
  auto [commands, out] = transport::unbounded_channel<transport::DriverInput>();
  auto [inbox_tx, inbox_rx] = transport::unbounded_channel<transport::ClipboardInbox>();
  transport::ClipboardThreadArgs args{commands, std::move(inbox_rx),
                                      clipboard_opener([fake] { return std::make_unique<FakeAccess>(fake); }), host,
                                      nullptr};
  // A held the lease and let it go: a local copy still goes to A, and A's item is written.
  engine.shared->set_lease_holder("A");
  // Only the current holder is cleared; the shared record still remembers A as the last one.
  engine.shared->set_lease_holder(std::nullopt);
  EXPECT_EQ(engine.shared->last_lease_holder(), "A");
  // Queued before the thread exists; the unbounded channel keeps the messages until it reads them.
  inbox_tx.send({"A", start(1, kText, 2)});
  inbox_tx.send({"A", chunk(1, bytes("hi"), true)});
  fake->sequence += 1;  // the computer copied something before the thread started: never sent
  // The lambda is mutable because the arguments are moved on into the thread body.
  std::thread thread([&, args = std::move(args)]() mutable { engine.bodies.clipboard(std::move(args)); });
  inbox_tx.reset();  // the transport ends: the thread returns once the inbox is empty
  // The fields of the fake clipboard are not atomic, so they are read only after the thread has
  // ended.
  thread.join();
  EXPECT_EQ(fake->writes, (std::vector<ClipboardContent>{ClipboardContent::text("hi")}));
  EXPECT_EQ(engine.shared->clipboard.applied.load(), 1u);
  EXPECT_FALSE(out.try_recv()) << "our own write is not sent back";
}

TEST(ClipboardThread, WithoutAClipboardTheThreadEndsAtOnce) {
  auto engine = make_session_engine(MediaDevices{});
  auto host = std::make_shared<Host>();
  auto [commands, out] = transport::unbounded_channel<transport::DriverInput>();
  auto [inbox_tx, inbox_rx] = transport::unbounded_channel<transport::ClipboardInbox>();
  transport::ClipboardThreadArgs args{commands, std::move(inbox_rx), clipboard_opener([] { return nullptr; }), host,
                                      nullptr};
  // Called on the test's own thread, so a body that waited for the inbox would hang the test here.
  engine.bodies.clipboard(std::move(args));  // returns although the inbox is still open
  // The receiving end was moved into the call and is gone once it returns, so sending reports
  // failure.
  EXPECT_FALSE(inbox_tx.send({"A", start(1, kText, 2)})) << "nobody receives any more";
}

}  // namespace
}  // namespace vq::engine
