// Shares this computer's X screen in one attended session until the support window exists:
// redeems the technician's code, holds the session's signalling connection, runs the session
// engine against the desktop app's host, and stands in for the person, whose consent it gives
// as the command line says. Prints what the person would see as JSON lines:
//   {"type":"ready","sessionId","participantId"}   {"type":"consented","participant"}
//   {"type":"checkCode","participant","code":"123 456"|null,"committed":bool,"renewed":bool}
//   {"type":"checkCodeRemoved","participant"}     {"type":"displays","count","current"}
//   {"type":"ended","reason"}                     {"type":"error","message"}
//   {"type":"reconnecting"}                       {"type":"reconnected"}
// Ends on {"type":"quit"} or the end of standard input, SIGINT or SIGTERM.
//
// Files (tests only): received files go to "Velmarquin" in the download folder (xdg-user-dirs);
// the person's view of them is printed as {"type":"files","asking","transfers","canSendTo"} and
// every finished transfer as {"type":"fileRecord","participant","direction","bytes","outcome",
// "program"}. The person's part comes on standard input: {"type":"fileAnswer","key","save"},
// {"type":"fileCancel","key"} and {"type":"fileSend","to","path"} (a failure to open the file is
// {"type":"fileError","message"}).
//
// Usage: vq-share --code <10 digits> [--consent control|view] [--address <IPv4 address>]
// with VQ_API_URL, VQ_SIGNAL_URL, VQ_GRANT_KEY and DISPLAY in the environment; a development
// build also trusts the CA file VQ_DEV_CA_FILE names, for the signalling connection and for
// TURN over TLS. A lost signalling connection is taken up again for up to two minutes.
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
#include "vq-app/engine/clipboard_sync.hpp"
#include "vq-app/engine/customer_host.hpp"
#include "vq-app/engine/file_thread.hpp"
#include "vq-app/engine/media_thread.hpp"
#include "vq-app/engine/relayed_signals.hpp"
#include "vq-capture/x11_capture.hpp"
#include "vq-core/receive_folder.hpp"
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

json files_json(const eng::FileViewState& f) {
  json lines = json::array();
  for (const auto& l : f.transfers)
    lines.push_back({{"key", l.key}, {"with", l.with}, {"incoming", l.incoming}, {"name", l.name},
                     {"size", l.size}, {"done", l.done}, {"state", l.state}});
  json asking = nullptr;
  if (f.asking)
    asking = {{"key", f.asking->key}, {"from", f.asking->from}, {"name", f.asking->name},
              {"size", f.asking->size}, {"program", f.asking->program}};
  return {{"type", "files"}, {"asking", asking}, {"transfers", lines}, {"canSendTo", f.can_send_to}};
}

json file_record_json(const eng::FileTransferRecord& r) {
  static const char* outcomes[] = {"unspecified", "delivered", "declined", "cancelled", "failed"};
  const auto outcome = r.outcome.value >= 0 && r.outcome.value <= 4 ? outcomes[r.outcome.value] : "unspecified";
  return {{"type", "fileRecord"},
          {"participant", r.participant_id},
          {"direction", r.direction == ses::FileDirection::FILE_DIRECTION_TO_CUSTOMER ? "toCustomer" : "fromCustomer"},
          {"bytes", r.bytes},
          {"outcome", outcome},
          {"program", r.program}};
}

// The person's part in file transfers, as the tests give it on standard input.
std::optional<eng::FileCommand> file_command_of(const json& line) {
  const auto type = line.value("type", "");
  if (type == "fileAnswer") return eng::FileCommand{eng::file_command::Answer{line.value("key", ""), line.value("save", false)}};
  if (type == "fileCancel") return eng::FileCommand{eng::file_command::CancelTransfer{line.value("key", "")}};
  if (type != "fileSend") return std::nullopt;
  const std::filesystem::path path = line.value("path", "");
  auto opened = eng::open_file_source(path);
  if (!opened.ok()) {
    emit({{"type", "fileError"}, {"message", "cannot read " + path.string() + ": " + opened.error().message()}});
    return std::nullopt;
  }
  return eng::FileCommand{eng::file_command::SendFile{line.value("to", ""), path.filename().string(),
                                                      std::move(opened->reader), opened->size}};
}

// What the person's view shows, printed when it changes.
class ViewPrinter {
 public:
  void publish(eng::CustomerHost& host) {
    std::map<eng::ParticipantId, eng::CheckCodeEntry> codes;
    std::pair<std::uint32_t, std::optional<eng::DisplayId>> displays;
    eng::FileViewState files;
    host.with_state([&](eng::CustomerSessionState& s) {
      codes = s.check_codes.codes;
      files = s.files;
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
    if (files != files_) {
      files_ = files;
      emit(files_json(files));
    }
  }

 private:
  std::mutex mutex_;
  eng::FileViewState files_;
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

  // One connection and authentication; the token and the last received sequence number carry
  // over from the connection before, so that the server can resume the session.
  std::string token = redeemed->token;
  std::uint64_t last_seq = 0;
  auto connect = [&]() -> vq::Result<vq::signal::SignalHandle, vq::signal::SignalError> {
    std::promise<vq::Result<vq::signal::SignalHandle, vq::signal::SignalError>> connected;
    vq::signal::AuthenticateParams params;
    params.url = config->signal_url;
    params.session_id = redeemed->session_id;
    params.client_version = std::string(vq::constants::kAppClientVersion);
    params.credential = vq::signal::AgentToken{token};
    params.last_received_seq = last_seq;
    params.limit = 20s;
    vq::signal::connect_and_authenticate(io, std::move(params), [&](auto result) { connected.set_value(std::move(result)); });
    return connected.get_future().get();
  };
  // Waits before the next attempt while nothing asks to stop; false when the session is to end.
  std::optional<std::chrono::steady_clock::time_point> lost_at;
  std::uint32_t attempts = 0;
  auto back_off = [&] {
    if (!lost_at) lost_at = std::chrono::steady_clock::now();
    auto delay = vq::share::reconnect_delay(attempts, std::chrono::steady_clock::now() - *lost_at);
    if (!delay) return false;
    ++attempts;
    const auto until = std::chrono::steady_clock::now() + *delay;
    while (!g_stop.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    return !g_stop.load();
  };

  auto handle = connect();
  while (!handle.ok() && handle.error().code() == vq::signal::SignalErrorCode::transport) {
    if (!back_off()) break;
    handle = connect();
  }
  if (!handle.ok()) {
    stop_io();
    return fail("signalling: " + handle.error().describe());
  }
  std::optional<vq::signal::SignalHandle> conn(std::move(handle.value()));
  lost_at.reset();
  attempts = 0;
  const std::string session_id = conn->session_id;
  emit({{"type", "ready"}, {"sessionId", session_id}, {"participantId", conn->participant_id}});

  auto printer = std::make_shared<ViewPrinter>();
  std::weak_ptr<eng::CustomerHost> weak_host;
  auto host = std::make_shared<eng::CustomerHost>(vq::media::system_clock(), [printer, &weak_host] {
    if (auto h = weak_host.lock()) printer->publish(*h);
  });
  weak_host = host;
  host->with_state([&](eng::CustomerSessionState& s) {
    s.session.active = true;
    s.session.grants.emplace(eng::GrantBinding::none);
    s.clipboard_choice = true;  // the person's stand-in shares the clipboard
    if (conn->authenticated.session) vq::share::apply_session_snapshot(s, *conn->authenticated.session);
  });

  eng::MediaDevices devices;
  devices.captures = vq::media::x11_capture_factory(vq::media::X11CaptureOptions{});
  devices.encoders = [](vq::media::ScreenCapture& capture, const vq::media::EncoderSettings& settings) {
    return vq::media::encoder_factory(capture, settings);
  };
  auto engine = eng::make_session_engine(std::move(devices));
  vq::transport::TransportConfig transport;
  if (options->address) transport.local_addresses = std::vector<vq::transport::IpAddress>{*options->address};
  transport.turn_extra_ca_file = vq::app::development_ca_file(vq::app::overrides_enabled());
  // Received files go to the receive folder; without one the session has no file transfer.
  const auto receive_folder = vq::core::get_receive_folder();
  vq::transport::Sender<eng::FileCommand> file_commands;
  std::optional<eng::FilesChannels> file_channels;
  if (receive_folder) file_channels = eng::make_files_channels(transport, file_commands);
  auto started = vq::transport::start_session_threads(host, std::move(transport), eng::x11_clipboard_opener(), engine.bodies);
  engine.bodies = {};
  if (!started.ok()) {
    stop_io();
    return fail("the transport did not start: " + started.error().message());
  }
  auto threads = std::make_unique<vq::transport::SessionThreads>(std::move(started.value()));
  host->transport_slot().fill(threads->commands[0]);
  if (file_channels) {
    auto files = eng::start_files_thread(*threads, std::move(*file_channels), host,
                                         std::make_unique<vq::core::LocalReceiveFolder>(*receive_folder),
                                         std::make_shared<eng::FileCounters>());
    if (!files.ok()) emit({{"type", "error"}, {"message", "no file transfer: " + files.error().message()}});
  }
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
      send_message(conn->outgoing, std::move(decision));
      emit({{"type", "consented"}, {"participant", id}});
    }
    if (!asked.empty()) printer->publish(*host);
  };
  consent_new();

  std::thread([file_commands] {
    std::string line;
    while (std::getline(std::cin, line)) {
      auto parsed = json::parse(line, nullptr, false);
      if (parsed.is_object() && parsed.value("type", "") == "quit") break;
      if (!parsed.is_object()) continue;
      if (auto command = file_command_of(parsed)) file_commands.send(std::move(*command));
    }
    g_stop.store(true);
  }).detach();

  // One connection's events until it ends: how it ended.
  enum class Outcome { quit, ended, lost, refused };
  auto run_connection = [&]() -> Outcome {
    auto last_reports = std::chrono::steady_clock::now();
    while (!g_stop.load()) {
      if (auto event = conn->events.next_for(20ms)) {
        std::optional<Outcome> leave;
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
                // Only the session's technicians may steer peers, each within its share of the
                // media thread's queue; anything else is dropped here.
                auto m = media_signal(e.signal);
                bool known = false;
                if (m) host->with_state([&](eng::CustomerSessionState& s) { known = vq::share::from_session_technician(s, m->participant); });
                if (known) eng::queue_relayed_signal(media, engine.shared->signal_shares, std::move(*m));
              } else if constexpr (std::is_same_v<E, se::SessionEnded>) {
                emit({{"type", "ended"}, {"reason", e.reason.value}});
                leave = Outcome::ended;
              } else if constexpr (std::is_same_v<E, se::Closed>) {
                leave = vq::share::close_ends_session(e.code) ? Outcome::refused : Outcome::lost;
              }
            },
            *event);
        if (leave) return *leave;
      } else if (conn->events.ended()) {
        return Outcome::lost;
      }
      while (auto out = engine.signals.try_recv()) conn->outgoing.send(signal_payload(*out));
      if (std::chrono::steady_clock::now() - last_reports >= 1s) {
        last_reports = std::chrono::steady_clock::now();
        for (const auto& r : host->take_display_switches())
          send_message(conn->outgoing, ses::DisplaySwitch{r.participant, r.display});
        for (const auto& r : host->take_file_transfers()) {
          send_message(conn->outgoing, r);
          emit(file_record_json(r));
        }
        std::vector<eng::ControlChange> changes;
        host->with_state([&](eng::CustomerSessionState& s) { changes = std::exchange(s.lease.control_changes, {}); });
        for (const auto& c : changes) send_message(conn->outgoing, ses::ControlChange{c.participant, c.acquired});
      }
    }
    return Outcome::quit;
  };

  // A lost connection is taken up again, with waits of 1, 2, 4, then 8 s, for up to 120 s after
  // the loss; the peers keep their media meanwhile, and are renegotiated once it is back.
  int status = 0;
  for (;;) {
    const auto outcome = run_connection();
    if (outcome == Outcome::quit || outcome == Outcome::ended) break;
    if (outcome == Outcome::refused) {
      emit({{"type", "error"}, {"message", "the server closed the session"}});
      status = 1;
      break;
    }
    token = conn->token ? conn->token->get() : token;
    if (token.empty()) token = redeemed->token;
    last_seq = std::max(last_seq, conn->last_received_seq ? conn->last_received_seq->load() : 0);
    conn->outgoing.close();
    emit({{"type", "reconnecting"}});
    lost_at = std::chrono::steady_clock::now();
    attempts = 0;
    std::optional<vq::Result<vq::signal::SignalHandle, vq::signal::SignalError>> again;
    while (back_off()) {
      again.emplace(connect());
      if (again->ok() || again->error().code() != vq::signal::SignalErrorCode::transport) break;
    }
    if (g_stop.load()) break;
    if (!again || !again->ok()) {
      emit({{"type", "error"},
            {"message", "the signalling connection was lost" + (again ? ": " + again->error().describe() : std::string())}});
      status = 1;
      break;
    }
    conn.emplace(std::move(again->value()));
    lost_at.reset();
    attempts = 0;
    // What the engine said for the old connection is stale; the peers start over.
    while (engine.signals.try_recv()) {
    }
    eng::send_media_command(media, eng::media_command::RestartPeers{});
    host->with_state([&](eng::CustomerSessionState& s) {
      if (conn->authenticated.session) vq::share::apply_session_snapshot(s, *conn->authenticated.session);
    });
    emit({{"type", "reconnected"}});
    consent_new();
    eng::send_media_command(media, eng::media_command::Wake{});
  }

  // The end: the engine sees the session ended, its threads are joined, then the connection goes.
  host->set_ended();
  host->with_state([](eng::CustomerSessionState& s) {
    s.session.ended = true;
    if (s.session.grants) eng::close_grant_table(*s.session.grants);
  });
  threads.reset();
  conn->outgoing.close();
  stop_io();
  return status;
}
