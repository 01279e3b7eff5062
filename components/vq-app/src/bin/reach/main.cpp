// vq-reach: keeps a computer that the desktop app added for this user reachable for the
// organization while the user is signed in. Started without arguments (at login by the
// autostart entry, or by the app); the configuration is the desktop app's. Session requests are
// decided against the organization's policy within the ceiling the user chose when adding the
// computer, and the sessions run here, on the user's display (reach_sessions.hpp).
//
// It belongs to the login it was started in and ends with it (login_tie.hpp); started outside any
// login, it ends with its display (display_tie.hpp) or gives way to a login's agent. It holds the
// reach lock for its server while it runs and listens on the stop socket; a "stop"
// from the same user asks it to leave: it deregisters the device and removes the reach folder and
// the autostart entry, or, when the server cannot be told, ends and leaves the device file in
// place for the app. A leaving marker found at start asks the same; a device the server removed
// is forgotten likewise.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "display_tie.hpp"
#include "login_tie.hpp"
#include "person_side.hpp"
#include "reach_sessions.hpp"
#include "vq-agent/device_session_connector.hpp"
#include "vq-agent/grant_keys.hpp"
#include "vq-agent/online_loop.hpp"
#include "vq-agent/reconnect.hpp"
#include "vq-agent/reports.hpp"
#include "vq-agent/wake.hpp"
#include "vq-app/shell/reach_agent.hpp"
#include "vq-app/shell/this_computer.hpp"
#include "vq-core/device_file.hpp"
#include "vq-core/secret_store.hpp"
#include "vq-core/state_file.hpp"
#include "vq-core/thread_names.hpp"
#include "vq-helper/console_presence.hpp"
#include "vq-customer/config.hpp"
#include "vq-proto/constants.hpp"
#include "vq-signal/device_calls.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vq;
using namespace vq::app::shell;
using vq::reach::DisplayWatch;
using vq::reach::LoginWatch;
using vq::reach::logind_login_state;
using vq::reach::ReachLockOptions;
using vq::reach::take_reach_lock;

void say(const std::string& text) { std::fprintf(stderr, "vq-reach: %s\n", text.c_str()); }

class StderrLog final : public agent::AgentLog {
 public:
  void online() override { say("online"); }
  void offline(std::optional<std::uint16_t> code) override {
    say("offline" + (code ? " (" + std::to_string(*code) + ")" : std::string()));
  }
  void policy(const agent::EffectivePolicy&) override { say("policy received"); }
  void policy_ahead(std::uint64_t issued_at, std::uint64_t now) override {
    say("policy refused: ahead_of_clock issued_at=" + std::to_string(issued_at) + " clock=" + std::to_string(now));
  }
  void policy_refused(agent::PolicyRefusal reason, std::uint64_t issued_at, std::uint64_t floor) override {
    say("policy refused: " + std::string(agent::policy_refusal_word(reason)) + " issued_at=" + std::to_string(issued_at) +
        " floor=" + std::to_string(floor));
  }
  void declined(const std::string& session, const std::optional<agent::EffectivePolicy>&,
                std::string_view reason) override {
    say("session " + session + " declined: " + std::string(reason));
  }
};

// The decisions as lines on standard error.
class StderrConsentLog final : public agent::ConsentLog {
 public:
  void request(const agent::RequestRecord& r) override {
    static constexpr const char* kDecision[] = {"allow", "ask", "deny"};
    say("request session=" + r.session + " mode=" +
        (r.mode ? std::string(core::consent_mode_name(*r.mode)) : std::string("none")) +
        " decision=" + kDecision[static_cast<int>(r.decision)] + " present=" + yes(r.present) +
        " recent_no=" + yes(r.recent_refusal));
  }
  void question(const agent::QuestionRecord& r) override {
    static constexpr const char* kHeard[] = {"answered", "end", "stop_allowing", "unanswered", "not_shown",
                                             "helper_gone"};
    std::string heard = kHeard[static_cast<int>(r.heard.kind)];
    if (r.heard.kind == agent::Heard::answered) heard = !r.heard.view ? "no" : r.heard.control ? "allow_control" : "allow_view";
    say("question session=" + r.session + " heard=" + heard);
  }
  void outcome(const std::string& session, const agent::DecisionOutcome& outcome) override {
    std::string text = "withdrawn";
    if (const auto* joined = std::get_if<agent::outcome::Joined>(&outcome)) {
      text = "joined view=" + yes(joined->consent.view) + " control=" + yes(joined->consent.control);
    } else if (const auto* declined = std::get_if<agent::outcome::Declined>(&outcome)) {
      text = "declined reason=" + std::to_string(static_cast<int>(declined->reason));
    } else if (std::holds_alternative<agent::outcome::RefusedByPerson>(outcome)) {
      text = "refused_by_person";
    }
    say("outcome session=" + session + " " + text);
  }
  void ten_minutes(agent::TenMinutesFrom from) override {
    say(std::string("ten_minutes from=") +
        (from == agent::TenMinutesFrom::end ? "end" : from == agent::TenMinutesFrom::no ? "no" : "not_kept"));
  }

 private:
  static std::string yes(bool b) { return b ? "yes" : "no"; }
};

int listen_for_stop(const fs::path& objects, std::string_view api_url) {
  const auto path = (objects / reach_stop_name(api_url)).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  (void)::unlink(path.c_str());  // a socket left by an agent that died; we hold the lock
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts until a "stop" of this user comes, or the socket is shut down. An agent outside any
// login also ends on a "give-way" from the agent of a login that stands (it does not leave).
void wait_for_stop(int listener, std::atomic<bool>& leave, agent::AgentWaker& waker, bool loginless) {
  for (;;) {
    const int peer_fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer_fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    char buffer[128] = {};
    timeval limit{2, 0};
    (void)::setsockopt(peer_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const bool same_user =
        ::getsockopt(peer_fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::getuid();
    const auto got = same_user ? ::recv(peer_fd, buffer, sizeof buffer - 1, 0) : -1;
    ::close(peer_fd);
    const std::string_view text(buffer, got > 0 ? std::size_t(got) : 0);
    if (text == kReachStopMessage) {
      leave = true;
      waker.request_stop();
      return;
    }
    if (loginless && text.starts_with(kReachGiveWayMessage)) {
      const std::string login(text.substr(kReachGiveWayMessage.size()));
      if (!login.empty() && reach::login_stands(logind_login_state()(login))) {
        say("the agent of login " + login + " takes over");
        waker.request_stop();
        return;
      }
    }
  }
}

bool file_present(const fs::path& file) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(file, ec));
}

// Whether the folder's device is still `device_id` (or has none; an empty id: the agent never
// knew its own): an agent that outlived the app's removal must not take away a computer added
// again meanwhile.
bool device_still(const fs::path& folder, const std::string& device_id) {
  if (device_id.empty()) return true;
  auto text = core::read_state_file(folder / core::kDeviceFileName);
  if (!text.ok()) return true;
  const auto& t = text.value();
  const auto first = t.find('\n');
  if (first == std::string::npos) return true;
  auto id = t.substr(first + 1, t.find('\n', first + 1) - first - 1);
  if (!id.empty() && id.back() == '\r') id.pop_back();
  return id == device_id;
}

void forget_this_computer(const fs::path& folder, const std::string& device_id) {
  if (!device_still(folder, device_id)) return;
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (const auto places = autostart_places()) disable_startup_task(*places);
}

// Tells the server the device is gone (at most 10 seconds); on success, or when there is no
// device, everything of this computer goes. Otherwise the device file stays for the app.
void leave_organization(const fs::path& folder, const std::string& api_url, const core::DataProtector& protector,
                        const std::string& own_id) {
  auto device = core::read_device_file(folder, protector);
  if (!device.ok()) {
    if (device.error().problem == core::DeviceFileProblem::malformed || !device_file_present(folder))
      forget_this_computer(folder, own_id);
    return;
  }
  auto task = std::make_shared<std::packaged_task<bool()>>(
      [api_url, d = device.value()] { return signal::run_deregister(api_url, d.device_id, d.key).ok(); });
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(std::chrono::seconds(10)) == std::future_status::ready && result.get()) {
    forget_this_computer(folder, device.value().device_id);
  } else {
    say("the organization could not be told that this computer leaves");
  }
}

std::vector<app::VerifyingKey> session_keys(const app::AppConfig& config) {
  std::vector<app::VerifyingKey> out;
  for (const auto& key : config.grant_keys) {
    auto verifying = app::next_verifying_key(key);
    if (verifying.ok()) out.push_back(std::move(*verifying));
  }
  return out;
}

std::optional<std::uint64_t> read_last_no(const fs::path& file) {
  auto text = core::read_state_file(file);
  if (!text.ok()) return std::nullopt;
  try {
    return std::stoull(text.value());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> grant_key_entries(const app::AppConfig& config) {
  std::vector<std::string> out;
  for (const auto& key : config.grant_keys) {
    std::string hex;
    char pair[3];
    for (auto b : key.public_key) {
      std::snprintf(pair, sizeof pair, "%02x", b);
      hex += pair;
    }
    out.push_back(key.key_id + ":" + hex);
  }
  return out;
}

int run() {
  auto config = app::load_app_config();
  if (!config.ok()) {
    say("no configuration: " + config.error().describe());
    return 1;
  }
  const auto& c = config.value();
  const auto folder = reach_dir();
  const auto objects = reach_objects_folder();
  if (!folder || !objects) {
    say("no reach folder or runtime folder");
    return 1;
  }
  if (!device_file_present(*folder)) return 0;  // nothing added here
  (void)::mkdir(objects->c_str(), 0700);
  struct stat st{};
  if (::lstat(objects->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077)) {
    say("the runtime folder is not this user's own");
    return 1;
  }
  // The agent belongs to its login (login_tie.hpp): the lock names it, and the agent ends with it.
  const auto login = helper::helper_logind_session();
  ReachLockOptions lock_options;
  lock_options.own_login = login;
  lock_options.state = logind_login_state();
  lock_options.ask_loginless_holder = [objects = *objects, api_url = c.api_url, login] {
    return request_reach_give_way(objects, api_url, login.value_or(""));
  };
  const int lock = take_reach_lock(*objects / reach_lock_name(c.api_url), lock_options);
  if (lock < 0) return 0;  // another agent serves this server
  const int listener = listen_for_stop(*objects, c.api_url);
  if (listener < 0) {
    say("the stop socket could not be made");
    ::close(lock);
    return 1;
  }

  agent::AgentWaker waker;
  std::atomic<bool> leave{file_present(*folder / core::kLeavingMarkerName)};
  std::thread stop_watch([&] { wait_for_stop(listener, leave, waker, !login); });
  if (leave) waker.request_stop();
  std::optional<LoginWatch> login_watch;
  if (login) {
    login_watch.emplace(*login, logind_login_state(), std::chrono::seconds(2), [&waker] {
      say("the login this agent belongs to has ended");
      waker.request_stop();
    });
  }
  std::optional<DisplayWatch> display_watch;
  if (!login) {
    say("started outside any login: it ends with its display, or gives way to the agent of a login");
    display_watch.emplace(reach::connect_displays(), [&waker] {
      say("the display this agent was started on has gone");
      waker.request_stop();
    });
  }

  const core::DataProtector protector(core::user_secret_key_path(), constants::kAppSecretLabel);
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread io_thread([&io] { io.run(); });
  const auto network = agent::make_system_wake_network();
  const auto info = agent::make_system_device_info();
  agent::RecentWakeIds recent_wakes;
  StderrLog log;
  std::uint64_t policy_seen = 0;
  agent::RetryDelay delay;
  auto device = core::read_device_file(*folder, protector);
  if (!device.ok()) {
    say("the device file cannot be used");
    waker.request_stop();
  }
  const std::string own_id = device.ok() ? device.value().device_id : std::string();

  // The ten minutes after the person said no (or ended a session) outlive the agent.
  const auto last_no = *folder / "last-no";
  auto recent_refusal = std::make_shared<agent::RecentRefusal>();
  (void)recent_refusal->restore(read_last_no(last_no), signal::unix_millis_now(), std::chrono::steady_clock::now());
  StderrConsentLog consent_log;
  std::optional<reach::ReachSessions> sessions;
  if (device.ok()) {
    reach::ReachSessionPorts ports;
    ports.person_side = reach::run_person_side;
    ports.connector = [url = c.signal_url, d = device.value()](const std::string& session_id) {
      return agent::make_device_session_connector(url, d, session_id);
    };
    ports.keys = session_keys(c);
    ports.log = &consent_log;
    ports.ended = [](const std::string& session, const std::string& by) {
      say("session_ended session=" + session + " by=" + by);
    };
    // The person is at the computer unless their session is locked (doubt counts as present).
    // Asked only when a request comes: an idle agent keeps no connection to the display.
    ports.present = [] {
      return helper::x11_console_lock({}, helper::helper_logind_session())->lock_state({}) !=
             helper::ConsoleLock::locked;
    };
    ports.recent_refusal = recent_refusal;
    ports.note_last_no = [last_no](std::uint64_t ms) { return core::write_file_atomic(last_no, std::to_string(ms)).ok(); };
    ports.wall_ms = [] { return signal::unix_millis_now(); };
    // The person stopped allowing: the computer leaves, as when the app asks for it.
    ports.withdrawn = [&leave, &waker] {
      leave = true;
      waker.request_stop();
    };
    sessions.emplace(std::move(ports));
  }
  while (!waker.stop_requested()) {
    agent::AgentInputs in;
    in.signal_url = c.signal_url;
    in.keys = agent::parse_grant_keys(grant_key_entries(c));
    if (auto text = core::read_state_file(*folder / kReachCeilingName); text.ok())
      in.stored_ceiling = core::parse_ceiling(text.value()).value_or(core::kFallbackCeiling);
    in.policy_seen = policy_seen;
    in.note_policy_seen = [&policy_seen](std::uint64_t v) { policy_seen = v; };
    in.log = &log;
    in.network = network.get();
    in.info = info.get();
    in.recent_wakes = &recent_wakes;
    in.now_ms = [] { return signal::unix_millis_now(); };
    in.sessions = &*sessions;
    const auto end = agent::run_unattended(io, device.value(), in, waker);
    const auto* failed = std::get_if<agent::run_end::Failed>(&end);
    const auto* closed = std::get_if<agent::run_end::Closed>(&end);
    if ((failed && failed->error.code() == signal::SignalErrorCode::removed) || (closed && closed->code == 4403)) {
      say("the organization removed this computer");
      // A session that runs goes on to its end (it has its own connection); then the computer
      // is forgotten. A withdrawal meanwhile needs no word to the server, which let it go already.
      while (!sessions->wait_idle(std::chrono::milliseconds(500)) && !waker.stop_requested()) {
      }
      forget_this_computer(*folder, own_id);
      leave = false;
      break;
    }
    if (closed && closed->code == 1000) delay.reset();
    if (waker.wait_for(delay.current())) break;
    if (failed) delay.failed();
  }
  sessions.reset();  // a session still running ends here, before the computer may leave
  if (leave) leave_organization(*folder, c.api_url, protector, own_id);

  work.reset();
  io.stop();
  io_thread.join();
  ::shutdown(listener, SHUT_RDWR);
  stop_watch.join();
  (void)::unlink((*objects / reach_stop_name(c.api_url)).c_str());
  ::close(listener);
  ::close(lock);  // the app sees the agent gone only now, with the device file as it is left
  return 0;
}

}  // namespace

int main() {
  vq::core::name_this_thread(vq::core::ThreadName{"vq-reach"});
  return run();
}
