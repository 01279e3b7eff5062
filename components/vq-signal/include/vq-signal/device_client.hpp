// The enrolled computer's own signalling connection: the device proof that signs it in, and
// the connection's task that hands the owner only what a device acts on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "vq-core/device_key.hpp"
#include "vq-core/result.hpp"
#include "vq-signal/signal_client.hpp"
#include "vq-signal/signal_error.hpp"
#include "vq-signal/signal_events.hpp"

namespace boost::asio {
class io_context;
}

namespace vq::signal {

inline constexpr std::string_view kServiceClientVersion = "unattended-0.1.5";

namespace device_event {
struct SessionRequest { ses::SessionRequest request; };
struct SignedWake { ses::SignedWake wake; };
struct ErrorReply { std::int32_t code = 0; std::string message; };
struct DeviceOnline { ses::DeviceOnline online; };
struct Closed { std::optional<std::uint16_t> code; };
}  // namespace device_event

using DeviceEvent = std::variant<device_event::SessionRequest, device_event::SignedWake,
                                 device_event::ErrorReply, device_event::DeviceOnline, device_event::Closed>;

// The event for a payload on the device connection; nothing for every other kind.
std::optional<DeviceEvent> payload_to_device_event(Payload&& payload);

// The device connection's events, in arrival order, Closed last. Unbounded.
class DeviceEventQueue {
 public:
  void push(DeviceEvent event);
  // After Closed: the owner sees the end right after it.
  void end();
  std::optional<DeviceEvent> try_next();
  // Waits up to the limit; nothing when it passed or the queue ended empty.
  std::optional<DeviceEvent> next_for(std::chrono::milliseconds limit);
  // True once the queue ended and holds nothing more.
  bool ended() const;
  // Called after each event and at the end, on the connection's thread.
  void set_notify(std::function<void()> notify);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DeviceEvent> items_;
  bool ended_ = false;
  std::function<void()> notify_;
};

// A running device connection as its owner holds it.
struct DeviceConnection {
  OutgoingSender outgoing;
  std::shared_ptr<DeviceEventQueue> events;
  std::uint32_t negotiated_minor = 0;
};

struct DeviceSignIn {
  DeviceConnection connection;
  ses::DeviceOnline online;
};

// The proof for a challenge: the device's signature over the device-authentication message.
// The in-session id stays empty; the caller fills it in.
ses::DeviceProof build_device_proof(std::span<const std::uint8_t> challenge, const std::string& device_id,
                                    const core::DeviceKey& key);

struct ProveDeviceParams {
  std::string url;
  std::string device_id;
  core::DeviceKey key;
  std::string client_version{kServiceClientVersion};
  std::string in_session_id;  // empty for the device connection
  Limit limit;
  SignalTimings timings;
};

// Connects, greets as a device, proves the key and starts the connection's task on a
// DeviceOnline answer. Nothing is retried; every failure drops the connection.
void prove_device(boost::asio::io_context& io, ProveDeviceParams params,
                  Completion<Result<DeviceSignIn, SignalError>> done);

// The outcome of the answer to the proof; nothing means DeviceOnline (success).
SignalError device_proof_answer_error(const Incoming& incoming);

}  // namespace vq::signal
