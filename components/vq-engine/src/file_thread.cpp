/*
 * Runs a FileEngine on a thread of its own and connects it to the transport. make_files_channels
 * creates two channels and splits their ends: the senders go into the transport's config and to
 * the caller, the receivers into the FilesChannels that start_files_thread moves into the new
 * thread. What the engine sends passes through TransportFileSink, which encodes each message and
 * issues it as a transport command. open_file_source opens a local file for reading and returns a
 * source that owns the descriptor.
 */
#include "vq-engine/file_thread.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "vq-core/thread_names.hpp"

namespace vq::engine {

namespace {

template <class Command>
void issue(const transport::Sender<transport::DriverInput>& to, Command command) {
  to.send(transport::DriverInput{transport::TransportCommand{std::move(command)}});
}

// Reads a file of this computer through its descriptor.
class DescriptorSource final : public FileSource {
 public:
  explicit DescriptorSource(int fd) : fd_(fd) {}
  ~DescriptorSource() override { ::close(fd_); }
  // A copy would close the same descriptor a second time, perhaps after its number had gone to
  // another file.
  DescriptorSource(const DescriptorSource&) = delete;
  DescriptorSource& operator=(const DescriptorSource&) = delete;
  // Gives the number of bytes read, which may be fewer than asked for, 0 at the end of the file,
  // or no value on an error. A read that a signal interrupts is tried again, so EINTR does not
  // reach the caller.
  std::optional<std::size_t> read(std::span<std::uint8_t> into) override {
    for (;;) {
      const ssize_t n = ::read(fd_, into.data(), into.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::nullopt;
    }
  }

 private:
  int fd_;
};

}  // namespace

void TransportFileSink::send_file_message(const ParticipantId& participant, const files_v1::FileMessage& message) {
  // Encoding comes first, so a message that cannot be encoded issues no command.
  auto bytes = files_v1::encode_file_message(message);
  if (!bytes.ok()) return;
  issue(commands_, transport::command::SendFileMessage{participant, std::move(bytes.value())});
}

void TransportFileSink::queue_file_data(const ParticipantId& participant, const files_v1::FileMessage& message,
                                        bool counted) {
  auto bytes = files_v1::encode_file_message(message);
  if (!bytes.ok()) return;
  issue(commands_, transport::command::QueueFileData{participant, std::move(bytes.value()), counted});
}

void TransportFileSink::clear_file_queue(const ParticipantId& participant) {
  issue(commands_, transport::command::ClearFileQueue{participant});
}

FilesChannels make_files_channels(transport::TransportConfig& config, transport::Sender<FileCommand>& commands) {
  auto [inbox_tx, inbox_rx] = transport::unbounded_channel<transport::FileInbox>();
  auto [command_tx, command_rx] = transport::unbounded_channel<FileCommand>();
  config.file_inbox = std::move(inbox_tx);
  commands = std::move(command_tx);
  return FilesChannels{std::move(inbox_rx), std::move(command_rx)};
}

void files_thread_main(FileEngine::Deps deps, FilesChannels channels, std::shared_ptr<media::Clock> clock) {
  if (!clock) clock = media::system_clock();
  // Without a host, a sink or a receive folder no engine runs, but both channels are still closed
  // below. The engine is destroyed at the end of this block, before they close.
  if (deps.host && deps.sink && deps.receive_folder) {
    FileEngine engine(std::move(deps));
    run_file_engine(engine, channels.inbox, channels.commands, *clock);
  }
  channels.inbox.close();
  channels.commands.close();
}

Result<void, std::error_code> start_files_thread(transport::SessionThreads& threads, FilesChannels channels,
                                                 std::shared_ptr<SessionHost> host,
                                                 std::unique_ptr<core::ReceiveFolder> receive_folder,
                                                 std::shared_ptr<FileCounters> counters,
                                                 std::shared_ptr<media::Clock> clock) {
  auto& slot = threads.slots[0];
  // One files thread per SessionThreads: a second start is refused while the slot is filled.
  if (slot) return err(std::make_error_code(std::errc::device_or_resource_busy));
  FileEngine::Deps deps{std::move(host), std::make_unique<TransportFileSink>(threads.commands[0]),
                        std::move(receive_folder), std::move(counters)};
  try {
    // The thread takes over all it uses; the lambda is mutable so that it can move its captures
    // on.
    slot.emplace([deps = std::move(deps), channels = std::move(channels), clock = std::move(clock)]() mutable {
      core::name_this_thread(core::thread_name::kFiles);
      files_thread_main(std::move(deps), std::move(channels), std::move(clock));
    });
  } catch (const std::system_error& e) {
    return err(e.code());
  }
  return {};
}

Result<OpenedFile, std::error_code> open_file_source(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(std::error_code(errno, std::generic_category()));
  struct stat st{};
  // A directory can be opened read-only, so the type is checked here and anything but a regular
  // file gives EINVAL. The error is kept in e because close may overwrite errno.
  const int e = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (e) {
    ::close(fd);
    return err(std::error_code(e, std::generic_category()));
  }
  // The size is the one at opening; the file may still grow or shrink while it is read.
  return OpenedFile{std::make_unique<DescriptorSource>(fd), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace vq::engine
