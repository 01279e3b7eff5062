/*
 * Holds session settings that several threads read and replace: policy settings, the
 * organization's name and the kept ICE servers. Getters return copies made under a lock, so a
 * caller can go on using the value after another thread replaces it.
 */
#include "vq-agent/session_context.hpp"

namespace vq::agent {

std::uint8_t SessionContext::file_saving_mode() const {
  std::lock_guard lock(saving_mutex_);
  return file_saving_mode_;
}

std::uint8_t SessionContext::feature_flags() const {
  std::lock_guard lock(flags_mutex_);
  return feature_flags_;
}

bool SessionContext::set_policy_settings(std::uint8_t file_saving_mode, std::uint8_t feature_flags) {
  bool changed = false;
  {
    std::lock_guard lock(saving_mutex_);
    changed = std::exchange(file_saving_mode_, file_saving_mode) != file_saving_mode;
  }
  std::lock_guard lock(flags_mutex_);
  // The exchange must stand left of the ||. With changed first, a new file saving mode would
  // short-circuit the expression and the new flags would not be stored.
  return std::exchange(feature_flags_, feature_flags) != feature_flags || changed;
}

std::string SessionContext::organization_name() const {
  std::lock_guard lock(organization_mutex_);
  return organization_name_;
}

void SessionContext::set_organization_name(std::string name) {
  std::lock_guard lock(organization_mutex_);
  organization_name_ = std::move(name);
}

std::optional<std::vector<ses::IceServer>> SessionContext::kept_ice_servers() const {
  std::lock_guard lock(ice_mutex_);
  return kept_ice_servers_;
}

void SessionContext::keep_ice_servers(std::vector<ses::IceServer> servers) {
  std::lock_guard lock(ice_mutex_);
  kept_ice_servers_ = std::move(servers);
}

}  // namespace vq::agent
