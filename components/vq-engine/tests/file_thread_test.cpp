// "vq-files" as a thread: its channels, its sink over the transport's commands, and its end when
// the transport closes the inbox.
#include <gtest/gtest.h>

#include <thread>

#include "../../vq-core/tests/running_threads.hpp"
#include "../../vq-core/tests/temp_dir.hpp"
#include "file_fakes.hpp"
#include "vq-core/thread_names.hpp"
#include "vq-engine/file_thread.hpp"

namespace vq::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

// The transport commands the file engine issued, waited for on the driver's channel.
std::vector<transport::TransportCommand> commands_until(transport::Receiver<transport::DriverInput>& driver,
                                                        std::size_t count) {
  std::vector<transport::TransportCommand> out;
  // One deadline covers the whole call, however many commands are awaited.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (out.size() < count) {
    transport::DriverInput input;
    // A timeout or a closed channel ends the wait with whatever has arrived, so callers check the
    // size before they index the result.
    if (driver.recv_until(until, input) != transport::RecvStatus::Item) break;
    // Other kinds of driver input are taken off the channel and dropped without counting.
    if (auto* c = std::get_if<transport::TransportCommand>(&input)) out.push_back(std::move(*c));
  }
  return out;
}

// A decoding failure is noted and an empty message returned, so the caller's comparison still runs
// instead of reading a value that is not there.
fv1::FileMessage decoded(const proto::Bytes& bytes) {
  auto m = fv1::decode_file_message(bytes);
  EXPECT_TRUE(m.ok());
  return m.ok() ? m.value() : fv1::FileMessage{};
}

TEST(TransportFileSink, IssuesOneCommandPerOperationAndDropsInvalidMessages) {
  auto [tx, rx] = transport::unbounded_channel<transport::DriverInput>();
  TransportFileSink sink(tx);
  sink.send_file_message("ada", msg::accept(3));
  sink.queue_file_data("ada", msg::chunk(3, std::vector<std::uint8_t>(10, 1)), true);
  sink.queue_file_data("ada", msg::offer(4, std::string(256, 'n'), 1), false);  // name too long: not sent
  sink.send_file_message("ada", fv1::FileMessage{});                            // no variant: not sent
  sink.clear_file_queue("bo");
  // Five calls should give three commands. Both invalid messages were issued before the clear, so
  // if one had slipped through, the clear would not be in third place.
  const auto commands = commands_until(rx, 3);
  ASSERT_EQ(commands.size(), 3u);
  const auto& now = std::get<transport::command::SendFileMessage>(commands[0]);
  EXPECT_EQ(now.peer, "ada");
  EXPECT_EQ(decoded(now.bytes), msg::accept(3));
  const auto& queued = std::get<transport::command::QueueFileData>(commands[1]);
  EXPECT_TRUE(queued.counted);
  EXPECT_EQ(decoded(queued.bytes), msg::chunk(3, std::vector<std::uint8_t>(10, 1)));
  EXPECT_EQ(std::get<transport::command::ClearFileQueue>(commands[2]).peer, "bo");
  EXPECT_FALSE(rx.try_recv());
}

// The thread runs until the transport's end closes the inbox: every transfer stops then, its part
// file goes, and the backlog the transport counted is given back item by item.
TEST(FilesThread, RunsUntilTheInboxClosesAndLeavesNothingBehind) {
  core::testing::TempDir temp;
  // The test does not create this subfolder. The directory listing further down would throw if the
  // receiving side had not made it.
  const fs::path folder = temp.path() / "Velmarquin";
  auto host = std::make_shared<FilesHost>();
  // Set before the thread starts, so no lock is needed here.
  host->file_senders = {"ada"};
  auto [driver_tx, driver_rx] = transport::unbounded_channel<transport::DriverInput>();
  transport::SessionThreads threads;
  threads.commands[0] = driver_tx;
  driver_tx.reset();

  transport::TransportConfig config;
  transport::Sender<FileCommand> person;
  auto channels = make_files_channels(config, person);
  ASSERT_TRUE(config.file_inbox);
  // The sender is moved out and the optional emptied, so that `inbox` is the one end the test has
  // to drop to close the channel.
  auto inbox = std::move(*config.file_inbox);  // the driver's end
  config.file_inbox.reset();
  auto counters = std::make_shared<FileCounters>();
  ASSERT_TRUE(start_files_thread(threads, std::move(channels), host, std::make_unique<core::LocalReceiveFolder>(folder),
                                 counters)
                  .ok());
  // The refusal must leave the first thread untouched, as the rest of the test goes on using it.
  EXPECT_FALSE(start_files_thread(threads, {}, host, nullptr, counters).ok()) << "one files thread per session";

  auto backlog = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto deliver = [&](const fv1::FileMessage& m) {
    auto bytes = proto::encode_message(m);
    // Counted before the send, because the thread may handle the item at once. Subtracting first
    // would wrap the unsigned counter below zero.
    backlog->fetch_add(bytes.size());
    // Read before the move: members of a braced list are evaluated from left to right, so the size
    // would otherwise be taken from a vector already moved from.
    const auto n = bytes.size();
    inbox.send(transport::file_inbox::Data{"ada", std::move(bytes), backlog, n});
  };
  inbox.send(transport::file_inbox::FilesChannelUp{"ada"});
  // Waiting for this first message also makes sure the thread is up before its name is looked for.
  auto first = commands_until(driver_rx, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(decoded(std::get<transport::command::SendFileMessage>(first[0]).bytes).ability()->allowed, true);
  EXPECT_EQ(core::testing::running_thread_names().count(std::string(core::thread_name::kFiles.view())), 1u);

  deliver(msg::offer(1, "big.bin", 100'000));
  std::this_thread::sleep_for(1100ms);  // the offer must be shown for a second
  // The id is made of the offer's number, 1, and its participant, ada.
  person.send(file_command::Answer{"in:1:ada", true});
  auto accepted = commands_until(driver_rx, 1);
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(decoded(std::get<transport::command::SendFileMessage>(accepted[0]).bytes), msg::accept(1));
  // 32768 of the 100000 offered bytes leave the transfer unfinished, so there is still a part file
  // when the inbox closes.
  deliver(msg::chunk(1, std::vector<std::uint8_t>(32768, 7)));
  // The counter has no way to signal, so it is polled; the deadline turns a lost item into a
  // failed check instead of a hang.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (backlog->load() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(backlog->load(), 0u) << "every handled item gives its bytes back";
  ASSERT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "the part file";

  // This must come before the join, which would otherwise wait for a thread that still has an open
  // inbox.
  inbox.reset();  // the transport stopped
  threads.slots[0]->join();
  threads.slots[0].reset();
  EXPECT_TRUE(fs::is_empty(folder)) << "the unfinished file is gone";
  std::lock_guard lock(host->mutex);
  ASSERT_EQ(host->records.size(), 1u);
  EXPECT_EQ(host->records[0].outcome, ::velmarquin::session::v1::FileOutcome::FILE_OUTCOME_CANCELLED);
  // The record holds the bytes that arrived, not the size that was offered.
  EXPECT_EQ(host->records[0].bytes, 32768u);
  EXPECT_FALSE(person.send(file_command::CancelTransfer{"in:1:ada"})) << "the commands' receiver went with the thread";
}

TEST(FileSource, ReadsAFileOfThisComputer) {
  core::testing::TempDir temp;
  core::testing::write_plain(temp / "a.txt", "hello");
  auto opened = open_file_source(temp / "a.txt");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->size, 5u);
  // Larger than the file, so the first read gives all 5 bytes and the second gives 0 for the end.
  // A missing file and a folder must already fail when opened.
  std::vector<std::uint8_t> buffer(16);
  EXPECT_EQ(opened->reader->read(buffer), 5u);
  EXPECT_EQ(opened->reader->read(buffer), 0u);
  EXPECT_FALSE(open_file_source(temp / "missing").ok());
  EXPECT_FALSE(open_file_source(temp.path()).ok()) << "a folder is no file to send";
}

}  // namespace
}  // namespace vq::engine
