// The seven this-computer commands: offered, open, status, startup settings (main and console
// windows), prepare, add and stop (console windows). Every failure rejects with the error object
// of this_computer.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vq-app/shell/desktop_auth.hpp"
#include "vq-app/shell/dispatcher.hpp"
#include "vq-app/shell/reach_agent.hpp"
#include "vq-app/shell/this_computer.hpp"
#include "vq-core/device_file.hpp"

namespace vq::app::shell {

// The offer slot and the two guards of the commands, shared by them for the app's life.
struct ThisComputerSlot {
  std::mutex mutex;  // guards `offer`
  std::optional<ThisComputerOffer> offer;
  std::mutex preparing;  // one preparation at a time
  std::atomic<bool> adding{false};
};

// Sign-in and sign-out drop the offer, so that it never outlives the sign-in that fetched it.
void clear_this_computer_offer(ThisComputerSlot& slot);

// What the commands use; every member is set by the app (or a test).
struct ThisComputerServices {
  std::function<std::optional<std::string>()> api_url;
  ThisComputerProbe probe;
  // The technician's session after a refresh: its JSON, null when signed out, or the sign-in error.
  std::function<AuthResult()> refresh_session;
  // POSTs a JSON body to the API base URL + path, with a bearer token when given; nothing when
  // no answer came. Blocks.
  std::function<std::optional<ApiAnswer>(std::string_view path, const nlohmann::json& body,
                                         std::optional<std::string_view> bearer)>
      post;
  // The signed removal of a device; true when the server accepted it or no longer knew it. Blocks.
  std::function<bool(const core::DeviceIdentity& device)> deregister;
  std::shared_ptr<const core::DataProtector> protector;
  std::function<StartupState()> enable_startup;  // also the state the user and policy left
  std::function<void()> disable_startup;
  std::function<bool()> start_reach;
  std::function<StopOutcome(std::string_view api_url, const std::filesystem::path& reach_folder)> reach_stop;
  // Ends this user's agent that outlived its stop request; true when none runs afterwards.
  std::function<bool(std::string_view api_url)> end_reach;
  std::function<bool()> open_startup_settings;
  std::function<bool()> open_this_computer;  // on the main thread
  std::function<void(std::function<void()>)> spawn_blocking;
  std::function<std::uint64_t()> now_ms;
  std::function<std::chrono::steady_clock::time_point()> steady_now = std::chrono::steady_clock::now;
  std::function<std::string()> device_name;
  std::function<std::optional<core::DeviceKey>()> generate_key = [] { return core::DeviceKey::generate(); };
  std::chrono::milliseconds deregister_limit{10'000};
};

// The host name, else "Linux PC".
std::string this_computer_name();

void install_this_computer_commands(CommandDispatcher& dispatcher, std::shared_ptr<ThisComputerSlot> slot,
                                    std::shared_ptr<const ThisComputerServices> services);

// The removal itself (this_computer_stop after the window check), for the blocking pool.
vq::Result<void, ThisComputerError> remove_this_computer(const ThisComputerServices& services);

}  // namespace vq::app::shell

namespace vq::app::shell {

// The services as this computer has them: the reach folder and objects of this user, the
// autostart entry, the agent beside this program, the service's serving value and the
// organization API. `refresh_session` and the two openers come from the app.
std::shared_ptr<const ThisComputerServices> system_this_computer_services(
    std::optional<std::string> api_url, std::function<AuthResult()> refresh_session,
    std::function<bool()> open_this_computer, std::function<bool(const std::filesystem::path&)> open_folder);

// At the app's start, on the thread "vq-reach-start": starts the reach agent when this computer
// was added here and no agent serves the server.
void start_reach_if_needed(const std::string& api_url);

}  // namespace vq::app::shell
