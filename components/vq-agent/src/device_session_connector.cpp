/*
 * Turns the asynchronous connect and authentication of a session's signalling into one blocking
 * call. The connector owns an io_context and a thread that runs it from construction to
 * destruction. Each connect starts its work there, waits on a future for the outcome, and wraps
 * the resulting handle in a link that gets the caller's wakeup.
 */
#include "vq-agent/device_session_connector.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <future>
#include <thread>

#include "vq-core/thread_names.hpp"
#include "vq-customer/desktop_customer.hpp"
#include "vq-signal/device_client.hpp"
#include "vq-signal/signal_client.hpp"

namespace vq::agent {

namespace {

class DeviceSessionConnector final : public SessionConnector {
 public:
  // An empty client_version selects the service's own. The work guard is made before the thread
  // starts: without it run() would return at once for lack of work, and a later connect would wait
  // for an answer nobody delivers.
  DeviceSessionConnector(std::string url, core::DeviceIdentity device, std::string session_id, std::chrono::seconds limit,
                         std::string client_version)
      : url_(std::move(url)),
        client_version_(client_version.empty() ? std::string(signal::kServiceClientVersion) : std::move(client_version)),
        device_(std::move(device)),
        session_id_(std::move(session_id)),
        limit_(limit),
        guard_(boost::asio::make_work_guard(io_)) {
    thread_ = std::thread([this] {
      core::name_this_thread(core::thread_name::kSignal);
      io_.run();
    });
  }
  ~DeviceSessionConnector() override {
    // stop() makes run() return even with operations pending. The join has to come before the
    // members go, since the thread uses io_ and a joinable std::thread may not be destroyed.
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  // Must not be called on the connector's own thread, which has to be free to complete the future.
  // The members are copied into the parameters, not moved, so that the same connector can connect
  // again after a loss.
  Result<std::unique_ptr<customer::SignalLink>, signal::SignalError> connect(
      std::uint64_t last_received_seq, std::shared_ptr<customer::Wakeup> wakeup) override {
    using Outcome = Result<signal::SignalHandle, signal::SignalError>;
    // Shared, so that the callback stays copyable and keeps the promise alive for as long as it is
    // held itself.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    signal::AuthenticateParams params;
    params.url = url_;
    params.session_id = session_id_;
    params.client_version = client_version_;
    params.credential = signal::DeviceCredential{device_.device_id, device_.key};
    params.last_received_seq = last_received_seq;
    params.limit = std::chrono::duration_cast<std::chrono::milliseconds>(limit_);
    signal::connect_and_authenticate(io_, std::move(params),
                                     [promise](Outcome outcome) { promise->set_value(std::move(outcome)); });
    auto outcome = future.get();
    if (!outcome.ok()) return err(std::move(outcome).error());
    return customer::make_signal_link(std::move(outcome).value(), std::move(wakeup));
  }

 private:
  std::string url_;
  std::string client_version_;
  core::DeviceIdentity device_;
  std::string session_id_;
  std::chrono::seconds limit_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<SessionConnector> make_device_session_connector(std::string signal_url, core::DeviceIdentity device,
                                                                std::string session_id, std::chrono::seconds limit,
                                                                std::string client_version) {
  return std::make_unique<DeviceSessionConnector>(std::move(signal_url), std::move(device), std::move(session_id),
                                                  limit, std::move(client_version));
}

}  // namespace vq::agent
