// One unattended session's shared object: what the session loop, the driver's sink, the gate
// builder, its refresh and the file writer all read, each part behind its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vq-agent/helper_link.hpp"
#include "vq-customer/app_state.hpp"

namespace vq::agent {

namespace ses = ::velmarquin::session::v1;

// Bits of the session's feature flags.
namespace feature_flag {
inline constexpr std::uint8_t kFileTransfer = 1;
inline constexpr std::uint8_t kPrivacyScreen = 2;
inline constexpr std::uint8_t kRecording = 4;
inline constexpr std::uint8_t kSound = 8;
}  // namespace feature_flag

class SessionContext {
 public:
  SessionContext(std::string session_id, std::optional<std::string> invited_by, std::shared_ptr<HelperLink> helper,
                 std::shared_ptr<customer::AppState> state)
      : session_id_(std::move(session_id)),
        invited_by_(std::move(invited_by)),
        helper_(std::move(helper)),
        state_(std::move(state)) {}

  const std::string& session_id() const { return session_id_; }
  const std::optional<std::string>& invited_by() const { return invited_by_; }
  HelperLink& helper() const { return *helper_; }
  customer::AppState& state() const { return *state_; }

  // 0 to 3; 0: received files are not accepted.
  std::uint8_t file_saving_mode() const;
  std::uint8_t feature_flags() const;
  // From the effective policy; true when either changed.
  bool set_policy_settings(std::uint8_t file_saving_mode, std::uint8_t feature_flags);

  std::string organization_name() const;
  void set_organization_name(std::string name);

  // The last ICE server list of the session, for every helper started later.
  std::optional<std::vector<ses::IceServer>> kept_ice_servers() const;
  void keep_ice_servers(std::vector<ses::IceServer> servers);

 private:
  const std::string session_id_;
  const std::optional<std::string> invited_by_;
  const std::shared_ptr<HelperLink> helper_;
  const std::shared_ptr<customer::AppState> state_;
  mutable std::mutex ice_mutex_;
  std::optional<std::vector<ses::IceServer>> kept_ice_servers_;
  mutable std::mutex saving_mutex_;
  std::uint8_t file_saving_mode_ = 0;
  mutable std::mutex flags_mutex_;
  std::uint8_t feature_flags_ = 0;
  mutable std::mutex organization_mutex_;
  std::string organization_name_;
};

}  // namespace vq::agent
