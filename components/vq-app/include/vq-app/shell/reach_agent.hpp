// The reach agent as the app sees it: the per-user program "vq-reach" beside the app that keeps
// an added computer reachable, the two objects through which the app sees it running and asks it
// to leave, and the startup entry that starts it when the user logs in.
//
// The objects live in "$XDG_RUNTIME_DIR/velmarquin" (the folder of the single-instance objects)
// and carry the server tag of the API base URL in their names:
//   - "Velmarquin-reach-<tag>": a lock file; the running agent holds flock(LOCK_EX) on it;
//   - "Velmarquin-reach-stop-<tag>": a Unix stream socket the agent listens on. A caller of the
//     same user (SO_PEERCRED) sends "stop"; the agent then leaves the organization and ends
//     within kReachStopLimit, taking its device file with it when leaving worked. The agent of a
//     login sends "give-way " followed by its login to an agent started outside any login,
//     which then ends without leaving, for the login's agent to serve the computer.
//
// The startup entry is an XDG autostart entry, "velmarquin-reach.desktop" in
// "$XDG_CONFIG_HOME/autostart" (else "~/.config/autostart"); "Hidden=true" (or
// "X-GNOME-Autostart-enabled=false") in it means the user turned it off. An entry of that name
// in a system folder ($XDG_CONFIG_DIRS, else /etc/xdg) with no entry of the user's stands for
// the administrator's policy.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vq-app/shell/this_computer.hpp"

namespace vq::app::shell {

inline constexpr std::string_view kReachProgramName = "vq-reach";
inline constexpr std::string_view kReachTaskId = "VelmarquinReach";
inline constexpr std::string_view kReachAutostartName = "velmarquin-reach.desktop";
// The app's package manifest: present beside the program of an installed (packaged) app; it
// declares the startup task of the reach agent.
inline constexpr std::string_view kPackageManifestName = "Velmarquin.package";
inline constexpr std::string_view kReachStopMessage = "stop";
inline constexpr std::string_view kReachGiveWayMessage = "give-way ";
inline constexpr std::chrono::seconds kReachStopLimit{20};

std::string reach_lock_name(std::string_view api_url);
std::string reach_stop_name(std::string_view api_url);

// "$XDG_RUNTIME_DIR/velmarquin"; nothing without the variable.
std::optional<std::filesystem::path> reach_objects_folder(const EnvRead& env);
std::optional<std::filesystem::path> reach_objects_folder();

// True when some process holds the agent's lock for this server.
bool reach_running(const std::filesystem::path& objects, std::string_view api_url);
// Asks the agent to leave; false when no agent of this user listens.
bool request_reach_stop(const std::filesystem::path& objects, std::string_view api_url);
// Asks an agent outside any login to give way to the agent of `login`; false when no agent of
// this user listens.
bool request_reach_give_way(const std::filesystem::path& objects, std::string_view api_url, std::string_view login);

// The program's own folder (from /proc/self/exe).
std::optional<std::filesystem::path> own_program_folder();
bool is_packaged(const std::filesystem::path& program_folder);

// Starts "vq-reach" from the folder, detached (new session, not waited for); false when the file
// is missing or the process could not be made.
bool start_reach_process(const std::filesystem::path& program_folder);

enum class StopOutcome { stopped_device_gone, stopped_device_kept, no_answer };
struct ReachStopClock {
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
// Asks the running agent to leave and waits for it to end, at most kReachStopLimit.
StopOutcome run_reach_stop(const std::filesystem::path& objects, std::string_view api_url,
                           const std::filesystem::path& reach_folder, const ReachStopClock& clock = {});

// Ends the agent of this user that holds the server's lock but did not leave when asked: the
// process listening on the stop socket (of this user, running "vq-reach") is killed. True when
// no agent runs afterwards (at most kReachEndLimit later).
inline constexpr std::chrono::seconds kReachEndLimit{2};
bool end_reach_agent(const std::filesystem::path& objects, std::string_view api_url, const ReachStopClock& clock = {});

// ---- the startup entry -------------------------------------------------------------------

struct AutostartPlaces {
  std::filesystem::path user;                 // the user's entry file
  std::vector<std::filesystem::path> system;  // the system entry files, most important first
};
// Nothing when neither XDG_CONFIG_HOME nor HOME is set.
std::optional<AutostartPlaces> autostart_places(const EnvRead& env);
std::optional<AutostartPlaces> autostart_places();

// The entry's text: starts the program at the path.
std::string autostart_entry_text(const std::filesystem::path& program);
// True when the entry text says it is turned off.
bool autostart_entry_disabled(std::string_view text);

StartupState read_startup_state(const AutostartPlaces& places);
// Writes the user's entry unless the user turned it off; the state afterwards.
StartupState enable_startup_task(const AutostartPlaces& places, const std::filesystem::path& program);
// Removes the user's entry; where a system entry would take over, writes one turned off instead.
void disable_startup_task(const AutostartPlaces& places);

}  // namespace vq::app::shell
