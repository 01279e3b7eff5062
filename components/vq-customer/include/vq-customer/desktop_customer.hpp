// The customer side as a program runs it: the organization API and the signalling client of
// vq-signal, the session engine on this X display, the driver on a thread of its own.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vq-customer/app_state.hpp"
#include "vq-customer/config.hpp"
#include "vq-engine/injection_stamp.hpp"
#include "vq-signal/signal_client.hpp"
#include "vq-transport/types.hpp"

namespace vq::customer {

struct DesktopCustomerOptions {
  std::string display_name;  // the X display; empty: $DISPLAY
  // Only for tests and the headless front: the transport's local addresses.
  std::optional<std::vector<transport::IpAddress>> local_addresses;
  std::optional<std::string> turn_extra_ca_file;
  // Only for tests and the headless front: the link's bitrate before any estimate.
  std::uint32_t initial_bitrate = 2'000'000;
  // How long one signalling connection attempt may take.
  std::chrono::seconds connect_limit{20};
  // Where the sessions' engines note when they inject a technician's input; none: nowhere.
  std::shared_ptr<engine::InjectionStamp> injections;
};

// The organization API and the signalling client of vq-signal, alone (the desktop customer
// uses them; tests run them against the fake organization server).
std::shared_ptr<OrganizationApi> make_organization_api(std::string api_base_url);
std::shared_ptr<Connector> make_signal_connector(std::string signal_url, std::chrono::seconds limit,
                                                 std::shared_ptr<Waits> waits);
// One running connection of vq-signal's client as the message loop's link; it rings `wakeup`
// when events arrive.
std::unique_ptr<SignalLink> make_signal_link(signal::SignalHandle handle, std::shared_ptr<Wakeup> wakeup);

// Whether a relayed signal comes from a participant the session lists; only those may steer
// peers.
bool from_session_participant(const engine::GrantedSession& session, const ParticipantId& id);

// The customer side and what keeps it running.
class DesktopCustomer {
 public:
  // `config` is the app's configuration; without one the side shows "notConfigured" when
  // started.
  DesktopCustomer(std::shared_ptr<ViewSink> sink, const vq::Result<app::AppConfig, app::ConfigError>& config,
                  DesktopCustomerOptions options = {});
  ~DesktopCustomer();
  DesktopCustomer(const DesktopCustomer&) = delete;
  DesktopCustomer& operator=(const DesktopCustomer&) = delete;

  const std::shared_ptr<AppState>& state() const { return state_; }

  // At the end of the program: a session still running is ended from this side, and the driver
  // gets up to `limit` to finish, so that the end (EndSession or the report) reaches the server.
  // After that nothing waits any more; true when the driver finished.
  bool wind_down(std::chrono::milliseconds limit);

 private:
  struct Runtime;
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<AppState> state_;
};

}  // namespace vq::customer
