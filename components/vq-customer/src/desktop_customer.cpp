/*
 * Joins the customer app to the network, the X display and its threads. The DesktopCustomer
 * constructor fills the AppState's services with an HTTP API, a signal connector and an engine
 * factory, and gives it a way to start the driver thread. Each engine passes signals from its
 * media thread to the driver through a waking queue, and accepts signals only from the session's
 * participants. Much of the code is about ending in order: wind_down ends the session, then cuts
 * waits short, and joins or detaches the driver.
 */
#include "vq-customer/desktop_customer.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "vq-core/receive_folder.hpp"
#include "vq-core/thread_names.hpp"
#include "vq-customer/customer_commands.hpp"
#include "vq-engine/media_thread.hpp"
#include "vq-engine/desktop_engine.hpp"
#include "vq-engine/relayed_signals.hpp"
#include "vq-engine/x11_engine.hpp"
#include "vq-proto/constants.hpp"
#include "vq-signal/signal_client.hpp"
#include "vq-transport/session_threads.hpp"

namespace vq::customer {

namespace {

using namespace std::chrono_literals;
namespace eng = ::vq::engine;

// One thread runs io_ for the connector's whole life. connect blocks its caller until a handler
// has answered, so it must not be called from that thread.
class SignalConnector final : public Connector {
 public:
  // Members are built in the order they are declared, so io_ exists before guard_ takes hold of
  // it. The thread starts in the body, when all of them are ready. The guard keeps run() from
  // returning while there is nothing to do.
  SignalConnector(std::string url, std::chrono::seconds limit, std::shared_ptr<Waits> waits)
      : url_(std::move(url)), limit_(limit), waits_(std::move(waits)), guard_(boost::asio::make_work_guard(io_)) {
    thread_ = std::thread([this] {
      core::name_this_thread(core::thread_name::kSignal);
      io_.run();
    });
  }
  // stop() abandons connections still in progress, so the join does not wait for them. The join
  // has to come before io_ is destroyed, and destroying a joinable std::thread would end the
  // program.
  ~SignalConnector() override {
    guard_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  vq::Result<std::unique_ptr<SignalLink>, signal::SignalError> connect(const ConnectRequest& request,
                                                                      std::shared_ptr<Wakeup> wakeup) override {
    using Outcome = vq::Result<signal::SignalHandle, signal::SignalError>;
    // Shared with the handler because connect may return early on shutdown; a late answer then
    // still has a promise to land in.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    signal::AuthenticateParams params;
    params.url = url_;
    params.session_id = request.session_id;
    params.client_version = std::string(constants::kAppClientVersion);
    params.credential = signal::AgentToken{request.token};
    params.last_received_seq = request.last_received_seq;
    params.limit = std::chrono::duration_cast<std::chrono::milliseconds>(limit_);
    signal::connect_and_authenticate(io_, std::move(params), [promise](Outcome outcome) {
      promise->set_value(std::move(outcome));
    });
    // The app may be closing down meanwhile: then nobody waits for the answer any more.
    while (future.wait_for(50ms) != std::future_status::ready) {
      // Looked at about every 50 ms. Returning here does not cancel the attempt, whose answer is
      // then simply never read.
      if (waits_->is_shut_down()) return vq::err(signal::SignalError::transport("shut down"));
    }
    auto outcome = future.get();
    if (!outcome.ok()) return vq::err(std::move(outcome).error());
    return make_signal_link(std::move(outcome).value(), std::move(wakeup));
  }

 private:
  std::string url_;
  std::chrono::seconds limit_;
  std::shared_ptr<Waits> waits_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

class HttpOrganizationApi final : public OrganizationApi {
 public:
  explicit HttpOrganizationApi(std::string base) : base_(std::move(base)) {}
  vq::Result<signal::RedeemedSession, signal::SignalError> redeem_code(std::string_view code) override {
    return signal::redeem_code(base_, code);
  }
  vq::Result<signal::GuestSession, signal::SignalError> create_guest_session() override {
    return signal::create_guest_session(base_);
  }

 private:
  std::string base_;
};

// The engine of one session on this X display.
class X11SessionEngine final : public SessionEngine {
 public:
  // The engine's parts are spread over the members, except signals, which moves into the forwarder
  // thread as its only reader.
  X11SessionEngine(std::shared_ptr<eng::CustomerHost> host, eng::X11Engine engine, std::shared_ptr<Wakeup> wakeup)
      : host_(std::move(host)),
        threads_(std::move(engine.threads)),
        files_(std::move(engine.files)),
        shared_(std::move(engine.shared)),
        media_(std::move(engine.media)),
        outgoing_(std::make_shared<WakeQueue<eng::OutgoingSignal>>(std::move(wakeup))) {
    // The media thread's signals reach the driver through a queue that wakes it. The channel
    // closes when the media thread ends, which ends the forwarder; the stop flag is only looked
    // at once a second, for a sender that outlived it.
    forwarder_ = std::thread([signals = std::move(engine.signals), out = outgoing_, stop = stop_]() mutable {
      // The thread holds its own shares of the queue and the stop flag and never uses this, so it
      // does not depend on the object's members.
      core::name_this_thread(core::thread_name::kSignalsOut);
      while (!stop->load()) {
        eng::OutgoingSignal item;
        // If a second passes with nothing received, neither test below matches and the loop
        // returns to the stop flag.
        const auto got = signals.recv_until(std::chrono::steady_clock::now() + 1s, item);
        if (got == transport::RecvStatus::Closed) break;
        if (got == transport::RecvStatus::Item) out->push(std::move(item));
      }
      // Reached both when the channel closes and when the flag is set, so the queue is finished
      // either way.
      out->finish();
    });
  }
  ~X11SessionEngine() override { shut_down(); }

  // Signals that relayed_media_signal does not accept are dropped without a word, as are those
  // from unknown senders. The participant check runs inside with_state, the queueing after it.
  void forward_signal(const ParticipantId& from, const ses::Signal& signal) override {
    // Only the session's own participants may steer peers, each within its share of the media
    // thread's queue.
    auto m = eng::relayed_media_signal(signal);
    if (!m) return;
    const bool known =
        host_->with_state([&](eng::CustomerSessionState& s) { return from_session_participant(s.session, from); });
    if (known) eng::queue_relayed_signal(media_, shared_->signal_shares, std::move(*m));
  }
  // Converts the protocol's server entries to the transport's own type, so the media thread gets a
  // list of its own.
  void forward_ice_servers(const std::vector<ses::IceServer>& servers) override {
    std::vector<transport::IceServer> list;
    for (const auto& s : servers) list.push_back({s.urls, s.username, s.credential});
    eng::send_media_command(media_, eng::media_command::IceServers{std::move(list)});
  }
  void state_changed() override { eng::send_media_command(media_, eng::media_command::Wake{}); }
  void restart_peers() override { eng::send_media_command(media_, eng::media_command::RestartPeers{}); }
  WakeQueue<eng::OutgoingSignal>& outgoing() override { return *outgoing_; }
  std::optional<transport::Sender<eng::FileCommand>> file_commands() override { return files_; }

  // Can be called directly and again by the destructor: call_once runs the steps once, and a
  // second caller waits until they are done.
  void shut_down() override {
    std::call_once(once_, [this] {
      // The media thread stops and the transport's threads are joined, then "vq-files" (the
      // session's threads join their slots last); then the forwarder.
      media_ = {};
      files_.reset();
      threads_.reset();
      // Set only after the threads are gone, so that signals sent while they end can still be
      // forwarded. If some sender keeps the channel open, the join takes up to about a second
      // more.
      stop_->store(true);
      if (forwarder_.joinable()) forwarder_.join();
    });
  }

 private:
  std::shared_ptr<eng::CustomerHost> host_;
  std::unique_ptr<transport::SessionThreads> threads_;
  std::optional<transport::Sender<eng::FileCommand>> files_;
  std::shared_ptr<eng::EngineShared> shared_;
  transport::Sender<transport::MediaRequest> media_;
  std::shared_ptr<WakeQueue<eng::OutgoingSignal>> outgoing_;
  // Shared with the forwarder thread, which reads it through its own pointer.
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread forwarder_;
  std::once_flag once_;
};

// Each start builds fresh engine options from the stored ones, so one factory can serve several
// sessions one after another.
class X11EngineFactory final : public EngineFactory {
 public:
  explicit X11EngineFactory(DesktopCustomerOptions options) : options_(std::move(options)) {}

  vq::Result<std::unique_ptr<SessionEngine>, eng::ShareFailure> start(const EngineStart& start) override {
    eng::X11EngineOptions options;
    options.display_name = options_.display_name;
    options.local_addresses = options_.local_addresses;
    options.turn_extra_ca_file = options_.turn_extra_ca_file;
    options.initial_bitrate = options_.initial_bitrate;
    options.relay_only = start.final_flag;
    options.clipboard = !start.guest;           // a guest session gets no clipboard,
    options.previews_and_sound = !start.guest;  // and no previews or sound
    options.injections = options_.injections;
    options.capture_failure = start.capture_failure;
    std::unique_ptr<core::ReceiveFolder> receive;
    // Without a storage place, receive stays null and is passed on like that.
    if (start.file_storage) receive = std::make_unique<core::LocalReceiveFolder>(*start.file_storage);
    auto engine = eng::start_desktop_engine(start.host, start.host->transport_slot(), std::move(receive), std::move(options));
    if (!engine) {
      // Printed before the error is moved into the result, since nothing may read it after the
      // move.
      std::fprintf(stderr, "vq-engine: %s\n", engine.error().text().c_str());
      return vq::err(std::move(engine).error());
    }
    // The wakeup goes along so that a signal put in the outgoing queue wakes whoever waits on it.
    return std::unique_ptr<SessionEngine>(
        std::make_unique<X11SessionEngine>(start.host, std::move(engine).value(), start.wakeup));
  }

 private:
  DesktopCustomerOptions options_;
};

}  // namespace

// An empty id is refused even if the list should hold one. Whether the participant is online plays
// no part.
bool from_session_participant(const engine::GrantedSession& session, const ParticipantId& id) {
  const auto& all = session.participants;
  return !id.empty() && std::any_of(all.begin(), all.end(), [&](const auto& p) { return p.id == id; });
}

std::shared_ptr<OrganizationApi> make_organization_api(std::string api_base_url) {
  return std::make_shared<HttpOrganizationApi>(std::move(api_base_url));
}

// waits must be the same object the AppState uses; only then does the shutdown in wind_down also
// release a connect that is still waiting.
std::shared_ptr<Connector> make_signal_connector(std::string signal_url, std::chrono::seconds limit,
                                                 std::shared_ptr<Waits> waits) {
  return std::make_shared<SignalConnector>(std::move(signal_url), limit, std::move(waits));
}

// Held by shared pointer because the spawn function stored in the AppState keeps it too, and may
// outlive the DesktopCustomer. The mutex guards driver.
struct DesktopCustomer::Runtime {
  std::mutex mutex;
  std::thread driver;
};

DesktopCustomer::DesktopCustomer(std::shared_ptr<ViewSink> sink,
                                 const vq::Result<app::AppConfig, app::ConfigError>& config,
                                 DesktopCustomerOptions options)
    : runtime_(std::make_shared<Runtime>()) {
  auto waits = std::make_shared<RealWaits>();
  state_ = std::make_shared<AppState>(std::move(sink), AppClocks{nullptr, nullptr, waits});
  // With a failed configuration there is neither an API nor a connector, but the hooks, the
  // engines and the spawn function are still set.
  if (config.ok()) {
    state_->set_configuration(config.value());
    auto& services = state_->services();
    services.api = make_organization_api(config.value().api_url);
    services.connector = make_signal_connector(config.value().signal_url, options.connect_limit, waits);
  }
  auto& services = state_->services();
  // The name is copied because options is moved into the engine factory below; anything else
  // needed from options must be read before that move.
  services.hooks.display_count = [name = options.display_name]() -> std::uint32_t {
    const auto list = eng::list_desktop_displays(name);
    return static_cast<std::uint32_t>(std::min<std::size_t>(list.size(), UINT32_MAX));
  };
  services.hooks.received_file_storage = [] { return core::get_receive_folder(); };
  services.engines = std::make_shared<X11EngineFactory>(std::move(options));
  // Captures runtime_ rather than state_, which stores this function and would otherwise keep
  // itself alive.
  state_->spawn_driver = [runtime = runtime_](std::function<void()> body) {
    std::lock_guard lock(runtime->mutex);
    // Assigning over a thread that is still joinable ends the program, so this must not run again
    // before the earlier driver thread was joined or detached.
    runtime->driver = std::thread([body = std::move(body)] {
      core::name_this_thread(core::thread_name::kCustomer);
      body();
    });
  };
}

// Ignores the result, as a destructor has nobody to tell. Unless the driver is done sooner, this
// can take about two seconds: the limit here and the extra second in wind_down.
DesktopCustomer::~DesktopCustomer() { (void)wind_down(1000ms); }

// Returns false only when the driver did not finish in time and was detached. It may be called
// before the destructor, which calls it again.
bool DesktopCustomer::wind_down(std::chrono::milliseconds limit) {
  if (!state_->driver_finished()) {
    end_session_now(*state_);
    // The driver first gets limit to end in order. After that waits are shut down, which also
    // frees a connect in progress, and one more second is allowed.
    if (!state_->wait_driver_finished(limit)) {
      // Nothing waits any longer; what is left of the driver ends on its own.
      state_->waits().shut_down();
      (void)state_->wait_driver_finished(1000ms);
    }
  }
  std::lock_guard lock(runtime_->mutex);
  // Not joinable means that no driver was started, or that an earlier call already joined or
  // detached it.
  if (!runtime_->driver.joinable()) return true;
  // Joined only once the driver has reported its end, so the join cannot hang on a stuck session.
  if (state_->driver_finished()) {
    runtime_->driver.join();
    return true;
  }
  // A thread that is still joinable when destroyed ends the program, so a driver that has not
  // finished must be let go.
  runtime_->driver.detach();
  return false;
}

}  // namespace vq::customer
