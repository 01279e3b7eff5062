// The privileged part of the service: the few acts that need root, done for the network part
// over its socket (privileged_channel.hpp) and checked here. It starts the helper only for the
// person logind has active at the console (asked of logind here; no request names anybody) and
// ends only the helper it started. It makes received files beneath that person's receive folder
// as the person, never following a link, hands the open file over, and finishes or removes it
// there. It asks for the service's removal. Nothing else.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "console_session.hpp"
#include "helper_launch.hpp"
#include "privileged_channel.hpp"

namespace vq::service {

struct PrivilegedPartOptions {
  std::filesystem::path helper_program;
  std::filesystem::path proc = "/proc";
  // Every console session as logind tells it (the helper may go into a greeter or a lock
  // screen too: whether the policy lets it is the network part's to know; files go only to a
  // person's own session).
  std::shared_ptr<ConsoleSessions> sessions;
  std::function<std::optional<HelperUser>(uid_t)> look_up = look_up_user;
  std::function<std::unique_ptr<CredentialSteps>()> credentials = [] {
    return std::make_unique<LinuxCredentialSteps>();
  };
  SessionOfProcess session_of = logind_session_of;
  // Asks for the removal; an error text when it could not.
  std::function<Result<void, std::string>()> withdraw;
  std::function<void(std::string_view)> journal;
};

class PrivilegedPart final : public PrivilegedActs {
 public:
  explicit PrivilegedPart(PrivilegedPartOptions options);
  ~PrivilegedPart() override;

  Outcome start_helper() override;
  Outcome stop_helper(std::uint32_t pid) override;
  Outcome create_file(std::uint32_t handle, const std::string& name) override;
  Outcome finish_file(std::uint32_t handle) override;
  Outcome abort_file(std::uint32_t handle) override;
  Outcome withdraw() override;
  Outcome helper_ended(std::uint32_t pid) override;

  // The network part went: the files it left unfinished are removed and its helper ended.
  void connection_ended();
  std::size_t open_files() const;

 private:
  struct File {
    HelperUser user;
    int folder = -1;
    int fd = -1;
    std::string part_name;
    std::string name;
  };
  void remove_part(File& file);
  // The open file of that handle, no longer this part's to keep; none when there is no such file.
  std::optional<File> take_file(std::uint32_t handle);

  PrivilegedPartOptions options_;
  std::function<std::string()> launcher_failure_;
  std::function<std::optional<std::optional<int>>(pid_t)> helper_exit_;
  std::unique_ptr<HelperLauncher> launcher_;
  mutable std::mutex mutex_;
  std::map<std::uint32_t, File> files_;
};

}  // namespace vq::service
