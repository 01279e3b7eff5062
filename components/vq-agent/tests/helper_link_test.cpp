// The service's end of the helper link: events for each message, the end reasons, file writes
// beside the events, and a writer that moves to each new helper.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "vq-agent/helper_link.hpp"
#include "vq-proto/wire.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vq::agent;
namespace agent = ::velmarquin::agent::v1;
namespace ses = ::velmarquin::session::v1;

// A connected socket pair whose end a the test writes to or hands to the link. The destructor
// closes a unless it is -1, so a test that closes it early must reset it to avoid a second close;
// b is not closed here.
struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0], b = fds[1];
  }
  ~Pair() {
    if (a >= 0) close(a);
  }
  void put(const std::vector<std::uint8_t>& bytes) { ASSERT_EQ(write(a, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  void put(const FromHelper& m) { put(*vq::os::encode_frame(::vq::proto::encode_message(m))); }
};

// Collects events up to and including the one that tells the link has ended. Each wait is limited
// to 5 s, so a missing end event shows up as a wrong count instead of a hang.
std::vector<HelperEvent> drain(vq::transport::Receiver<HelperEvent>& rx) {
  std::vector<HelperEvent> out;
  HelperEvent e;
  while (rx.recv_until(std::chrono::steady_clock::now() + 5s, e) == vq::transport::RecvStatus::Item) {
    out.push_back(e);
    if (std::holds_alternative<HelperGone>(e.what)) break;
  }
  return out;
}

TEST(HelperLink, ReaderTurnsMessagesIntoEventsAndNamesHowTheLinkEnded) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> tail;
    HelperGone::Reason reason;
  };
  // A frame starts with a four-byte big-endian length. 00 10 00 01 is 1,048,577, one byte over 1
  // MiB; a lone 00 breaks off inside the header; 0, 0, 0, 1, 0x07 is a complete frame whose
  // one-byte body does not decode. No bytes at all is an orderly close between frames.
  const std::vector<Case> cases = {{"closed", {}, HelperGone::Reason::closed},
                                   {"too large", {0x00, 0x10, 0x00, 0x01}, HelperGone::Reason::too_large},
                                   {"torn header", {0x00}, HelperGone::Reason::io},
                                   {"malformed", {0, 0, 0, 1, 0x07}, HelperGone::Reason::malformed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    auto [tx, rx] = vq::transport::unbounded_channel<HelperEvent>();
    auto [files_tx, files_rx] = vq::transport::unbounded_channel<FileWrite>();
    auto reader = spawn_helper_reader(p.b, tx, files_tx);
    FromHelper record;
    auto& r = record.message.emplace<ses::FileTransferRecord>();
    // The values 7 and 9 are expected to arrive as 0 in the event, while the record itself is
    // still delivered.
    r.direction.value = 7;
    r.outcome.value = 9;
    r.bytes = 5;
    p.put(record);
    p.put(std::vector<std::uint8_t>{0, 0, 0, 0});  // a message with nothing set: ignored
    FromHelper write;
    write.message.emplace<FileWrite>().id = 3;
    p.put(write);
    FromHelper answer;
    auto& a = answer.message.emplace<agent::PromptAnswer>();
    a.allow = false;
    // Control without permission contradicts itself; the event must carry control as false.
    a.control = true;
    p.put(answer);
    p.put(c.tail);
    close(p.a);
    p.a = -1;
    auto events = drain(rx);
    reader.join();
    // Five messages or tails go in but three events come out: the record, the answer and the end.
    // The empty message yields none, and the file write arrives on its own channel.
    ASSERT_EQ(events.size(), 3u);
    const auto& first = std::get<FromHelper>(events[0].what);
    ASSERT_NE(first.file_transfer_record(), nullptr);
    EXPECT_EQ(first.file_transfer_record()->direction.value, 0);
    EXPECT_EQ(first.file_transfer_record()->outcome.value, 0);
    EXPECT_FALSE(std::get<FromHelper>(events[1].what).prompt_answer()->control);
    EXPECT_EQ(std::get<HelperGone>(events[2].what).reason, c.reason);
    FileWrite got;
    ASSERT_EQ(files_rx.recv_until(std::chrono::steady_clock::now() + 1s, got), vq::transport::RecvStatus::Item);
    EXPECT_EQ(got.id, 3u);
  }
}

TEST(HelperLink, WriterMovesToTheNewHelperAndOldAnswersAreDropped) {
  HelperLink link;
  ToHelper m;
  m.message.emplace<agent::RestartPeers>();
  link.send(m);  // no helper yet: dropped
  Pair first, second;
  link.replace(first.a);
  // Remembers which helper was current, so that the later conditional send can stand for an answer
  // meant for the replaced one.
  const auto gen = link.generation();
  link.send(m);
  auto got = vq::os::read_frame(first.b);
  ASSERT_TRUE(got.ok());
  link.replace(second.a);
  EXPECT_EQ(link.generation(), gen + 1);
  link.send_if_current(m, gen);  // the file writer of the old helper: dropped
  link.send(m);
  auto on_second = vq::os::read_frame(second.b);
  ASSERT_TRUE(on_second.ok());
  // An empty submessage encodes to two bytes, its tag and a zero length.
  EXPECT_EQ(on_second.value().size(), 2u);
  ToHelper huge;
  auto& g = huge.message.emplace<agent::GateState>();
  // The name alone fills the largest frame, so its tag and length push the encoded message over
  // the limit.
  g.organization_name.assign(vq::os::kMaxFrameBytes, 'x');
  link.send(huge);  // over 1 MiB: never written
  link.drop();
  // The far end sees the stream end only when every descriptor for this side is closed, so the
  // test closes its own as well as dropping the link.
  close(second.a);
  second.a = -1;
  // A clean close right after the single frame shows that neither the outdated send nor the
  // oversized message reached the second helper.
  auto end = vq::os::read_frame(second.b);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().kind, vq::os::FrameError::Kind::closed);
  close(first.b);
  close(second.b);
}

}  // namespace
