// The network part's side of the privileged part: the helper started and ended, and received
// files made, finished and removed, each by a request over the privileged part's socket. The
// network part itself never takes another identity: it writes a received file into the
// descriptor it is handed, and learns a helper's end from the helper's pidfd.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "console_session.hpp"
#include "decision_log.hpp"
#include "privileged_channel.hpp"
#include "unattended_session.hpp"
#include "vq-core/ending_thread.hpp"
#include "vq-core/receive_folder.hpp"

namespace vq::service {

// Starts the helper only when `followed` (the sessions the policy lets it into) has one active;
// the privileged part picks the person itself. Logs each start, failure and end.
class ChannelHelperStarter final : public HelperStarter {
 public:
  ChannelHelperStarter(std::shared_ptr<PrivilegedClient> client, std::shared_ptr<ConsoleSessions> followed,
                       std::shared_ptr<DecisionSink> log);
  ~ChannelHelperStarter() override;  // stops watching; the helpers' ends are not told any more

  void start(std::function<void(std::optional<StartedHelper>)> done) override;
  void stop() override;
  void stop_started(pid_t pid) override;
  void on_ended(std::function<void(pid_t)> ended) override;

 private:
  std::optional<StartedHelper> start_now();
  void watch(pid_t pid, int pidfd);
  void log(const DecisionEvent& e);

  std::shared_ptr<PrivilegedClient> client_;
  std::shared_ptr<ConsoleSessions> followed_;
  std::shared_ptr<DecisionSink> log_;
  int stop_fd_ = -1;  // an eventfd: the starter goes, nothing waits any more
  std::mutex mutex_;
  pid_t current_ = 0;
  std::function<void(pid_t)> ended_;
  std::vector<core::EndingThread> threads_;
};

// Received files beneath the console person's receive folder, made and named by the
// privileged part.
class ChannelReceiveFolder final : public core::ReceiveFolder {
 public:
  explicit ChannelReceiveFolder(std::shared_ptr<PrivilegedClient> client) : client_(std::move(client)) {}
  Result<std::unique_ptr<core::PartFile>, core::PartFileError> create_part_file(std::string_view name,
                                                                                std::uint64_t size) override;

 private:
  std::shared_ptr<PrivilegedClient> client_;
  std::atomic<std::uint32_t> next_handle_{1};
};

}  // namespace vq::service
