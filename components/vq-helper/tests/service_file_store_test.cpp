// Received files saved through the service: the steps on the link and every answer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "vq-helper/service_file_store.hpp"
#include "vq-os/frame_link.hpp"
#include "vq-proto/wire.hpp"

namespace {

using namespace std::chrono_literals;
namespace agent = ::velmarquin::agent::v1;
using vq::helper::FileWritten;
using vq::helper::PendingAnswers;
using vq::helper::ServiceFileStore;

struct Link {
  int fds[2] = {-1, -1};
  std::shared_ptr<vq::helper::HelperPipe> pipe;
  std::shared_ptr<PendingAnswers> answers = std::make_shared<PendingAnswers>();
  Link() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    pipe = std::make_shared<vq::helper::HelperPipe>(fds[0]);
  }
  ~Link() {
    pipe->close();
    close(fds[0]);
    close(fds[1]);
  }
  agent::FileWrite next() {
    auto frame = vq::os::read_frame(fds[1]);
    EXPECT_TRUE(frame.ok());
    auto m = ::vq::proto::decode_message<agent::FromHelper>(frame.value());
    EXPECT_TRUE(m.ok() && m.value().file_write());
    return *m.value().file_write();
  }
  // The service's side: answers the next request with `result`.
  std::thread answer_next(std::int32_t result, std::string saved = {}) {
    return std::thread([this, result, saved] {
      auto step = next();
      FileWritten w;
      w.id = step.id;
      w.result = result;
      w.saved_name = saved;
      answers->deliver(w);
    });
  }
};

TEST(ServiceFileStore, CreateResultsBecomeTheStoresErrors) {
  struct Case {
    std::int32_t result;
    bool ok;
    vq::core::PartFileError::Kind kind;
    const char* text;
  };
  const Case cases[] = {{1, true, {}, ""},
                        {2, false, vq::core::PartFileError::Kind::no_space, ""},
                        {4, false, vq::core::PartFileError::Kind::no_console_user, ""},
                        {3, false, vq::core::PartFileError::Kind::io, "not started"},
                        {0, false, vq::core::PartFileError::Kind::io, "not started"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    Link link;
    ServiceFileStore store(link.pipe, link.answers);
    auto service = link.answer_next(c.result);
    auto made = store.create_part_file("a.txt", 7);
    service.join();
    ASSERT_EQ(made.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(made.error().kind, c.kind);
      EXPECT_EQ(made.error().text, c.text);
    }
  }
}

TEST(ServiceFileStore, DataGoesInChunksAndFinishReturnsTheSavedName) {
  Link link;
  ServiceFileStore store(link.pipe, link.answers);
  auto service = link.answer_next(1);
  auto made = store.create_part_file("big.bin", 70000);
  service.join();
  ASSERT_TRUE(made.ok());
  std::vector<std::uint8_t> data(70000, 0x42);
  ASSERT_TRUE(made.value()->write(data).ok());
  ASSERT_TRUE(made.value()->write({}).ok());  // nothing sent
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 3; ++i) {
    auto step = link.next();
    EXPECT_EQ(step.id, 1u);
    ASSERT_EQ(step.step_case(), agent::FileWrite::StepCase::data);
    sizes.push_back(std::get<2>(step.step).size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{32768, 32768, 4464}));
  auto finish = link.answer_next(1, "big (1).bin");
  auto saved = made.value()->publish();
  finish.join();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.value(), "big (1).bin");
}

TEST(ServiceFileStore, NoAnswerClosedLinkAndDroppedWrites) {
  Link link;
  ServiceFileStore store(link.pipe, link.answers, 100ms);
  auto made = store.create_part_file("a", 1);  // nobody answers
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().text, "no answer");
  (void)link.next();
  // A late answer finds nobody waiting.
  FileWritten late;
  late.id = 1;
  late.result = 1;
  EXPECT_FALSE(link.answers->deliver(late));

  // An open write that is dropped sends its abort step.
  ServiceFileStore patient(link.pipe, link.answers);
  auto service = link.answer_next(1);
  {
    auto open = patient.create_part_file("b", 1);
    service.join();
    ASSERT_TRUE(open.ok());
  }
  EXPECT_EQ(link.next().step_case(), agent::FileWrite::StepCase::abort);

  // Once the reader has ended, a waiting finish wakes with "not saved" and new requests fail.
  auto service2 = link.answer_next(1);
  auto open = patient.create_part_file("c", 1);
  service2.join();
  ASSERT_TRUE(open.ok());
  std::thread closer([&] {
    (void)link.next();  // the finish step
    link.answers->close();
  });
  auto saved = open.value()->publish();
  closer.join();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "not saved");
  auto after = patient.create_part_file("d", 1);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().text, "no answer");
}

// A file far larger than the link's queue, written at once while the service reads slowly:
// the data waits for the service, the link stays whole and every byte arrives.
TEST(ServiceFileStore, DataWaitsForASlowServiceInsteadOfEndingTheLink) {
  Link link;
  ServiceFileStore store(link.pipe, link.answers);
  auto service = link.answer_next(1);
  constexpr std::size_t kSize = 24u << 20;  // three times the link's queue
  auto made = store.create_part_file("burst.bin", kSize);
  service.join();
  ASSERT_TRUE(made.ok());
  std::size_t received = 0;
  std::thread slow([&] {
    while (received < kSize) {
      auto step = link.next();
      if (step.step_case() != agent::FileWrite::StepCase::data) break;
      received += std::get<2>(step.step).size();
      if (received % (1u << 20) == 0) std::this_thread::sleep_for(2ms);
    }
  });
  const std::vector<std::uint8_t> data(kSize, 0x17);
  EXPECT_TRUE(made.value()->write(data).ok());
  slow.join();
  EXPECT_EQ(received, kSize);
  EXPECT_FALSE(link.pipe->ended());
}

// The link carries names only as text: a name that is not UTF-8 is refused here, at once,
// and nothing goes to the service.
TEST(ServiceFileStore, ANameThatIsNotTextIsRefusedWithoutAskingTheService) {
  Link link;
  ServiceFileStore store(link.pipe, link.answers, 5s);
  auto made = store.create_part_file(std::string("caf\xE9.txt"), 1);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().kind, vq::core::PartFileError::Kind::io);
  EXPECT_EQ(made.error().text, "not started");
  auto service = link.answer_next(1);
  EXPECT_TRUE(store.create_part_file("cafe.txt", 1).ok());  // the next request is the first on the link
  service.join();
}

}  // namespace
