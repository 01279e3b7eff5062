// TURN over TCP and TLS: one thread per relay owns the connection, carries the
// TURN client's messages to the server and cuts the server's byte stream into
// whole STUN and ChannelData messages for the driver.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vq-rtc/types.hpp"

namespace vq::transport {

using rtc::ByteView;
using rtc::Bytes;
using rtc::SocketAddr;

// Cutting whole messages off the front of what a stream delivered.
enum class FrameStatus {
  complete,   // one message moved into `message`
  need_more,  // the buffer holds only part of the next message
  not_turn,   // the next bytes are neither STUN nor ChannelData: the stream must end
};
FrameStatus take_frame(Bytes& buffer, Bytes& message);

// Outgoing messages not yet written, bounded per kind: data (ChannelData and
// indications) up to 131,072 bytes in all, requests up to 262,144.
class WriteBacklog {
 public:
  static constexpr std::size_t kDataLimit = 131072;
  static constexpr std::size_t kOtherLimit = 262144;
  static std::size_t limit_for(ByteView message);

  // False when the message would pass its limit; it is then discarded.
  bool offer(Bytes message);
  bool empty() const { return messages_.empty(); }
  std::size_t total() const { return total_; }
  // The unsent rest of the oldest message.
  ByteView unsent() const;
  // Marks n more bytes of the oldest message as sent.
  void advance(std::size_t n);
  // Removes the oldest message whole.
  Bytes pop();

 private:
  std::deque<Bytes> messages_;
  std::size_t total_ = 0;
  std::size_t offset_ = 0;
};

// The TLS server name of a relay's host text: a DNS name or an address
// literal; nothing when it is neither.
std::optional<std::string> tls_server_name(std::string_view host);

// Shared, read-only TLS client settings of all TLS relays of a transport:
// certificates verified against the system store (and, in development
// builds, an extra CA file), host names or IP addresses checked.
class TurnTlsConfig;
std::shared_ptr<const TurnTlsConfig> make_turn_tls_config(const std::optional<std::string>& extra_ca_file);

struct TlsStreamSettings {
  std::shared_ptr<const TurnTlsConfig> config;
  std::string server_name;
};

// What a stream tells its owner. `deliver` gets one whole framed message and
// returns false when nobody takes messages any more; `closed` is called exactly
// once, whatever ended the stream.
struct StreamCallbacks {
  std::function<bool(Bytes)> deliver;
  std::function<void()> closed;
};

struct StreamTimings {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds handshake_read_timeout{5000};
};

// The owner's hold on a stream thread. Dropping it stops the thread and waits
// until it has ended: a connect or handshake underway ends at once, `closed` is
// reported before the drop returns. Dropped from one of the thread's own
// callbacks, it cannot wait for itself: the thread then ends right after that
// callback returns.
class StreamHandle {
 public:
  virtual ~StreamHandle() = default;
  // Queues one complete TURN message; never blocks. Discarded once the
  // thread has ended.
  virtual void send(Bytes message) = 0;
};

// Starts the thread "vq-transp-turn". When no thread can be started the
// handle is already stopped and what is sent to it is discarded.
std::unique_ptr<StreamHandle> start_turn_stream(SocketAddr server, std::optional<TlsStreamSettings> tls,
                                                StreamCallbacks callbacks, StreamTimings timings = {});

// How many stream threads of the process have not ended yet.
std::size_t live_turn_streams();

}  // namespace vq::transport
