// The thread "vq-files" as the host's session runner starts it: its channels, made before the
// transport starts, the sink over the transport's commands, and the files the person sends.
#pragma once

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "vq-core/result.hpp"
#include "vq-engine/file_engine.hpp"
#include "vq-transport/session_threads.hpp"

namespace vq::engine {

// The sink over the transport's command sender: SendFileMessage, QueueFileData and
// ClearFileQueue; a transport that is gone drops them.
class TransportFileSink final : public FileSink {
 public:
  explicit TransportFileSink(transport::Sender<transport::DriverInput> commands) : commands_(std::move(commands)) {}
  void send_file_message(const ParticipantId& participant, const files_v1::FileMessage& message) override;
  void queue_file_data(const ParticipantId& participant, const files_v1::FileMessage& message, bool counted) override;
  void clear_file_queue(const ParticipantId& participant) override;

 private:
  transport::Sender<transport::DriverInput> commands_;
};

// The channels of "vq-files". Made before the transport starts: the transport's configuration
// takes the inbox's only sender, so that the inbox closes when the transport stops.
struct FilesChannels {
  transport::Receiver<transport::FileInbox> inbox;
  transport::Receiver<FileCommand> commands;
};
// Fills `config.file_inbox`; `commands` becomes the sender the host keeps for the person's
// commands.
FilesChannels make_files_channels(transport::TransportConfig& config, transport::Sender<FileCommand>& commands);

// Body of "vq-files": the engine's rounds until the inbox closes; then the engine (host, sink,
// receive folder, every transfer) and both receivers are released.
void files_thread_main(FileEngine::Deps deps, FilesChannels channels, std::shared_ptr<media::Clock> clock);

// Starts "vq-files" in the first of the host's thread slots, which the session's threads join
// after the transport has stopped. Only a session with a receive folder gets one.
Result<void, std::error_code> start_files_thread(transport::SessionThreads& threads, FilesChannels channels,
                                                 std::shared_ptr<SessionHost> host,
                                                 std::unique_ptr<core::ReceiveFolder> receive_folder,
                                                 std::shared_ptr<FileCounters> counters,
                                                 std::shared_ptr<media::Clock> clock = media::system_clock());

// A file of this computer to send, and its size; opened for reading now.
struct OpenedFile {
  std::unique_ptr<FileSource> reader;
  std::uint64_t size = 0;
};
Result<OpenedFile, std::error_code> open_file_source(const std::filesystem::path& path);

}  // namespace vq::engine
