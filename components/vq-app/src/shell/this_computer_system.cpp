/*
 * Fills the table of callbacks through which the this-computer commands reach the real machine:
 * program folders, autostart entries, the reach process and the calls to the server.
 * system_this_computer_services builds the table and takes its read-only checks from system_probe.
 * Folder and autostart lookups run again inside the callbacks instead of being stored, so a later
 * call sees the current state. When a lookup gives nothing, the callback ends with false, unknown,
 * no_answer or no action. start_reach_if_needed stands apart from the table and makes its own
 * checks.
 */
#include <thread>

#include "vq-app/shell/this_computer_commands.hpp"
#include "vq-core/device_file.hpp"
#include "vq-core/secret_store.hpp"
#include "vq-core/thread_names.hpp"
#include "vq-os/serving_value.hpp"
#include "vq-proto/constants.hpp"
#include "vq-signal/api.hpp"
#include "vq-signal/device_calls.hpp"

namespace vq::app::shell {

namespace fs = std::filesystem;

namespace {

ThisComputerProbe system_probe() {
  ThisComputerProbe p;
  p.is_packaged = [] {
    const auto folder = own_program_folder();
    return folder && is_packaged(*folder);
  };
  p.reach_dir = [] { return reach_dir(); };
  p.serving = [](std::string_view api_url, const std::optional<std::string>& organization_id) {
    return os::parse_serving_value(os::read_serving_value(), api_url, organization_id);
  };
  p.reach_running = [](std::string_view api_url) {
    const auto objects = reach_objects_folder();
    return objects && reach_running(*objects, api_url);
  };
  p.startup_state = [] {
    const auto places = autostart_places();
    return places ? read_startup_state(*places) : StartupState::unknown;
  };
  return p;
}

}  // namespace

// The table takes over the callables passed in and is handed out as shared and const, so whatever
// they capture must live as long as the last holder of the table.
std::shared_ptr<const ThisComputerServices> system_this_computer_services(
    std::optional<std::string> api_url, std::function<AuthResult()> refresh_session,
    std::function<bool()> open_this_computer, std::function<bool(const fs::path&)> open_folder) {
  auto s = std::make_shared<ThisComputerServices>();
  s->api_url = [api_url] { return api_url; };
  s->probe = system_probe();
  s->refresh_session = std::move(refresh_session);
  const std::string base = api_url.value_or("");
  s->post = [base](std::string_view path, const nlohmann::json& body,
                   std::optional<std::string_view> bearer) -> std::optional<ApiAnswer> {
    // The body crosses from nlohmann::json to signal::Json as text, and the reply's body comes
    // back the same way. Strings in the body must be valid UTF-8, because dump throws on others.
    auto reply = signal::post_json(base, path, signal::Json::parse(body.dump()), bearer);
    if (!reply.ok()) return std::nullopt;
    return ApiAnswer{reply.value().status, nlohmann::json::parse(reply.value().body.dump())};
  };
  s->deregister = [base](const core::DeviceIdentity& d) { return signal::run_deregister(base, d.device_id, d.key).ok(); };
  s->protector = std::make_shared<core::DataProtector>(core::user_secret_key_path(), constants::kAppSecretLabel);
  s->enable_startup = [] {
    const auto places = autostart_places();
    const auto folder = own_program_folder();
    if (!places || !folder) return StartupState::unknown;
    return enable_startup_task(*places, *folder / kReachProgramName);
  };
  s->disable_startup = [] {
    if (const auto places = autostart_places()) disable_startup_task(*places);
  };
  s->start_reach = [] {
    const auto folder = own_program_folder();
    return folder && start_reach_process(*folder);
  };
  s->reach_stop = [](std::string_view api, const fs::path& reach_folder) {
    const auto objects = reach_objects_folder();
    return objects ? run_reach_stop(*objects, api, reach_folder) : StopOutcome::no_answer;
  };
  s->end_reach = [](std::string_view api) {
    const auto objects = reach_objects_folder();
    return objects && end_reach_agent(*objects, api);
  };
  // Desktops keep their startup programs as entries in the autostart folder.
  s->open_startup_settings = [open_folder] {
    const auto places = autostart_places();
    if (!places) return false;
    // The error_code overload keeps a failed creation from throwing; the callback's answer then
    // rests on open_folder alone.
    std::error_code ec;
    fs::create_directories(places->user.parent_path(), ec);
    return open_folder(places->user.parent_path());
  };
  s->open_this_computer = std::move(open_this_computer);
  s->spawn_blocking = [](std::function<void()> work) {
    // Nobody joins this thread, so the work must own or share everything it uses. An exception
    // that leaves it would end the process.
    std::thread([work = std::move(work)] {
      core::name_this_thread(core::thread_name::kThisComputer);
      work();
    }).detach();
  };
  s->now_ms = [] { return signal::unix_millis_now(); };
  s->device_name = [] { return this_computer_name(); };
  return s;
}

void start_reach_if_needed(const std::string& api_url) {
  const auto folder = reach_dir();
  const auto objects = reach_objects_folder();
  const auto program = own_program_folder();
  if (!folder || !objects || !program) return;
  if (!device_file_present(*folder)) return;
  // The start's result is dropped: the caller isn't told whether the program came up.
  if (!reach_running(*objects, api_url)) (void)start_reach_process(*program);
}

}  // namespace vq::app::shell
