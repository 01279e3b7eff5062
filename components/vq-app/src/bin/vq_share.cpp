// Shares this computer's X screen in one attended session until the support window exists:
// redeems the technician's code, holds the session's signalling connection, runs the session
// engine against the desktop app's host, and stands in for the person, whose consent it gives
// as the command line says. Prints what the person would see as JSON lines:
//   {"type":"ready","sessionId","participantId"}   {"type":"consented","participant"}
//   {"type":"checkCode","participant","code":"123 456"|null,"committed":bool,"renewed":bool}
//   {"type":"checkCodeRemoved","participant"}     {"type":"displays","count","current"}
//   {"type":"ended","reason"}                     {"type":"error","message"}
// Ends on {"type":"quit"} or the end of standard input, SIGINT or SIGTERM.
//
// Usage: vq-share --code <10 digits> [--consent control|view] [--address <IPv4 address>]
// with VQ_API_URL, VQ_SIGNAL_URL, VQ_GRANT_KEY and DISPLAY in the environment.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "share_session.hpp"
#include "vq-app/config.hpp"
#include "vq-app/engine/customer_host.hpp"
#include "vq-app/engine/media_thread.hpp"
#include "vq-capture/x11_capture.hpp"
#include "vq-encode/encoders.hpp"
#include "vq-proto/constants.hpp"
#include "vq-signal/guest.hpp"
#include "vq-signal/signal_client.hpp"
#include "vq-transport/session_threads.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ses = ::velmarquin::session::v1;
namespace eng = vq::engine;

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop.store(true); }

std::mutex g_out_mutex;
void emit(const json& line) {
  std::lock_guard lock(g_out_mutex);
  std::fputs((line.dump() + "\n").c_str(), stdout);
  std::fflush(stdout);
}
int fail(const std::string& message) {
  emit({{"type", "error"}, {"message", message}});
  return 1;
}

struct Options {
  std::string code;
  bool control = true;
  std::optional<vq::transport::IpAddress> address;
};

std::optional<Options> parse_options(int argc, char** argv, std::string& why) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      why = "missing value after " + arg;
      return std::nullopt;
    }
    const std::string value = argv[++i];
    if (arg == "--code") {
      o.code = value;
    } else if (arg == "--consent") {
      if (value != "control" && value != "view") {
        why = "--consent takes control or view";
        return std::nullopt;
      }
      o.control = value == "control";
    } else if (arg == "--address") {
      o.address = vq::transport::IpAddress::parse(value);
      if (!o.address || o.address->v6) {
        why = "--address takes an IPv4 address";
        return std::nullopt;
      }
    } else {
      why = "unknown option " + arg;
      return std::nullopt;
    }
  }
  if (o.code.size() != 10 || o.code.find_first_not_of("0123456789") != std::string::npos) {
    why = "--code takes the ten digits the technician gave";
    return std::nullopt;
  }
  return o;
}

// What the person's view shows, printed when it changes.
class ViewPrinter {
 public:
  void publish(eng::CustomerHost& host) {
    std::map<eng::ParticipantId, eng::CheckCodeEntry> codes;
    std::pair<std::uint32_t, std::optional<eng::DisplayId>> displays;
    host.with_state([&](eng::CustomerSessionState& s) {
      codes = s.check_codes.codes;
      displays = {s.monitors.count, s.monitors.current ? std::optional(s.monitors.current->id) : std::nullopt};
    });
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : codes) {
      auto it = shown_.find(id);
      if (it != shown_.end() && it->second == entry) continue;
      shown_[id] = entry;
      emit({{"type", "checkCode"},
            {"participant", id},
            {"code", entry.formatted ? json(*entry.formatted) : json(nullptr)},
            {"committed", entry.committed},
            {"renewed", entry.renewed}});
    }
    for (auto it = shown_.begin(); it != shown_.end();) {
      if (codes.count(it->first)) {
        ++it;
        continue;
      }
      emit({{"type", "checkCodeRemoved"}, {"participant", it->first}});
      it = shown_.erase(it);
    }
    if (displays != displays_) {
      displays_ = displays;
      emit({{"type", "displays"},
            {"count", displays.first},
            {"current", displays.second ? json(*displays.second) : json(nullptr)}});
    }
  }

 private:
  std::mutex mutex_;
  std::map<eng::ParticipantId, eng::CheckCodeEntry> shown_;
  std::pair<std::uint32_t, std::optional<eng::DisplayId>> displays_;
};

template <class M>
void send_message(const vq::signal::OutgoingSender& to, M message) {
  vq::signal::Payload p;
  p.emplace<M>(std::move(message));
  to.send(std::move(p));
}

vq::signal::Payload signal_payload(const eng::OutgoingSignal& out) {
  ses::Signal s;
  s.to_participant_id = out.participant;
  switch (out.kind) {
    case eng::SignalKind::sdp_offer: s.set_sdp_offer(out.payload); break;
    case eng::SignalKind::sdp_answer: s.set_sdp_answer(out.payload); break;
    case eng::SignalKind::ice_candidate: s.set_ice_candidate(out.payload); break;
    case eng::SignalKind::check_request: s.set_check_request(out.payload); break;
    case eng::SignalKind::check_commitment: s.set_check_commitment(out.payload); break;
  }
  vq::signal::Payload p;
  p.emplace<ses::Signal>(std::move(s));
  return p;
}

std::optional<eng::media_command::Signal> media_signal(const ses::Signal& s) {
  using Case = ses::Signal::PayloadCase;
  std::optional<eng::SignalKind> kind;
  switch (s.payload_case()) {
    case Case::sdp_offer: kind = eng::SignalKind::sdp_offer; break;
    case Case::sdp_answer: kind = eng::SignalKind::sdp_answer; break;
    case Case::ice_candidate: kind = eng::SignalKind::ice_candidate; break;
    case Case::check_request: kind = eng::SignalKind::check_request; break;
    case Case::check_commitment: kind = eng::SignalKind::check_commitment; break;
    case Case::not_set: break;
  }
  if (!kind) return std::nullopt;
  // Every payload of a signal is one text.
  const auto* text = std::visit(
      [](const auto& v) -> const std::string* {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) return &v;
        return nullptr;
      },
      s.payload);
  if (!text) return std::nullopt;
  return eng::media_command::Signal{*kind, *text, s.from_participant_id};
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  auto options = parse_options(argc, argv, why);
  if (!options) {
    std::fprintf(stderr, "vq-share: %s\nusage: vq-share --code <10 digits> [--consent control|view] [--address <IPv4>]\n",
                 why.c_str());
    return 2;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGPIPE, SIG_IGN);

  auto config = vq::app::load_app_config();
  if (!config.ok()) return fail("configuration: " + config.error().describe());
  auto keys = vq::app::verifying_keys(config->grant_keys);
  if (!keys.ok()) return fail("grant keys: " + keys.error());

  auto redeemed = vq::signal::redeem_code(config->api_url, options->code);
  if (!redeemed.ok()) return fail("redeeming the code: " + redeemed.error().describe());

  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  auto stop_io = [&] {
    guard.reset();
    io.stop();
    if (io_thread.joinable()) io_thread.join();
  };

  std::promise<vq::Result<vq::signal::SignalHandle, vq::signal::SignalError>> connected;
  vq::signal::AuthenticateParams params;
  params.url = config->signal_url;
  params.session_id = redeemed->session_id;
  params.client_version = std::string(vq::constants::kAppClientVersion);
  params.credential = vq::signal::AgentToken{redeemed->token};
  params.limit = 20s;
  vq::signal::connect_and_authenticate(io, std::move(params), [&](auto result) { connected.set_value(std::move(result)); });
  auto handle = connected.get_future().get();
  if (!handle.ok()) {
    stop_io();
    return fail("signalling: " + handle.error().describe());
  }
  const std::string session_id = handle->session_id;
  emit({{"type", "ready"}, {"sessionId", session_id}, {"participantId", handle->participant_id}});

  auto printer = std::make_shared<ViewPrinter>();
  std::weak_ptr<eng::CustomerHost> weak_host;
  auto host = std::make_shared<eng::CustomerHost>(vq::media::system_clock(), [printer, &weak_host] {
    if (auto h = weak_host.lock()) printer->publish(*h);
  });
  weak_host = host;
  host->with_state([&](eng::CustomerSessionState& s) {
    s.session.active = true;
    s.session.grants.emplace(eng::GrantBinding::none);
    if (handle->authenticated.session) vq::share::apply_session_snapshot(s, *handle->authenticated.session);
  });

  eng::MediaDevices devices;
  devices.captures = vq::media::x11_capture_factory(vq::media::X11CaptureOptions{});
  devices.encoders = [](vq::media::ScreenCapture& capture, const vq::media::EncoderSettings& settings) {
    return vq::media::encoder_factory(capture, settings);
  };
  auto engine = eng::make_session_engine(std::move(devices));
  vq::transport::TransportConfig transport;
  if (options->address) transport.local_addresses = std::vector<vq::transport::IpAddress>{*options->address};
  auto started = vq::transport::start_session_threads(host, std::move(transport), std::nullopt, engine.bodies);
  engine.bodies = {};
  if (!started.ok()) {
    stop_io();
    return fail("the transport did not start: " + started.error().message());
  }
  auto threads = std::make_unique<vq::transport::SessionThreads>(std::move(started.value()));
  host->transport_slot().fill(threads->commands[0]);
  auto media = threads->media;

  // The person's stand-in: every technician who appears gets the consent the command line gave.
  auto consent_new = [&] {
    std::vector<std::string> asked;
    host->with_state([&](eng::CustomerSessionState& s) {
      for (const auto& p : s.session.participants) {
        if (!p.online || s.session.grants->consents.count(p.id)) continue;
        if (eng::record_consent(*s.session.grants, p.id, options->control).ok()) asked.push_back(p.id);
      }
    });
    for (const auto& id : asked) {
      ses::ConsentDecision decision;
      decision.participant_id = id;
      decision.approve = true;
      decision.can_view = true;
      decision.can_control = options->control;
      send_message(handle->outgoing, std::move(decision));
      emit({{"type", "consented"}, {"participant", id}});
    }
    if (!asked.empty()) printer->publish(*host);
  };
  consent_new();

  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) {
      auto parsed = json::parse(line, nullptr, false);
      if (parsed.is_object() && parsed.value("type", "") == "quit") break;
    }
    g_stop.store(true);
  }).detach();

  int status = 0;
  auto last_reports = std::chrono::steady_clock::now();
  while (!g_stop.load()) {
    if (auto event = handle->events.next_for(20ms)) {
      bool leave = false;
      std::visit(
          [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            namespace se = vq::signal::event;
            if constexpr (std::is_same_v<E, se::SessionUpdate>) {
              host->with_state([&](eng::CustomerSessionState& s) { vq::share::apply_session_snapshot(s, e.snapshot); });
              consent_new();
              eng::send_media_command(media, eng::media_command::Wake{});
            } else if constexpr (std::is_same_v<E, se::GrantUpdate>) {
              const auto now = host->now_ms();
              host->with_state([&](eng::CustomerSessionState& s) {
                vq::share::apply_grant_update(s, e.update, session_id, *keys, now);
              });
              eng::send_media_command(media, eng::media_command::Wake{});
            } else if constexpr (std::is_same_v<E, se::IceServers>) {
              std::vector<vq::transport::IceServer> servers;
              for (const auto& s : e.servers.servers) servers.push_back({s.urls, s.username, s.credential});
              eng::send_media_command(media, eng::media_command::IceServers{std::move(servers)});
            } else if constexpr (std::is_same_v<E, se::Signal>) {
              if (auto m = media_signal(e.signal)) eng::send_media_command(media, std::move(*m));
            } else if constexpr (std::is_same_v<E, se::SessionEnded>) {
              emit({{"type", "ended"}, {"reason", e.reason.value}});
              leave = true;
            } else if constexpr (std::is_same_v<E, se::Closed>) {
              emit({{"type", "error"}, {"message", "the signalling connection closed"}});
              status = 1;
              leave = true;
            }
          },
          *event);
      if (leave) break;
    } else if (handle->events.ended()) {
      emit({{"type", "error"}, {"message", "the signalling connection ended"}});
      status = 1;
      break;
    }
    while (auto out = engine.signals.try_recv()) handle->outgoing.send(signal_payload(*out));
    if (std::chrono::steady_clock::now() - last_reports >= 1s) {
      last_reports = std::chrono::steady_clock::now();
      for (const auto& r : host->take_display_switches())
        send_message(handle->outgoing, ses::DisplaySwitch{r.participant, r.display});
      std::vector<eng::ControlChange> changes;
      host->with_state([&](eng::CustomerSessionState& s) { changes = std::exchange(s.lease.control_changes, {}); });
      for (const auto& c : changes) send_message(handle->outgoing, ses::ControlChange{c.participant, c.acquired});
    }
  }

  // The end: the engine sees the session ended, its threads are joined, then the connection goes.
  host->set_ended();
  host->with_state([](eng::CustomerSessionState& s) {
    s.session.ended = true;
    if (s.session.grants) eng::close_grant_table(*s.session.grants);
  });
  threads.reset();
  handle->outgoing.close();
  stop_io();
  return status;
}
