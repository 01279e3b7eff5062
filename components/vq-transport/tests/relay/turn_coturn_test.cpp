// The relay list and its TURN clients against a real TURN server (Debian's
// coturn on 127.0.0.1), with a UDP echo peer behind the relay.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "coturn.hpp"
#include "vq-transport/relay/relay_list.hpp"

namespace vq::transport {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Clock = std::chrono::steady_clock;

// Plays the driver: one UDP socket, the stream events, the relay list.
class Harness {
 public:
  // The send callback captures this, so the harness has to stay where it is, and the socket is
  // opened before the list that may write to it.
  explicit Harness(std::shared_ptr<const TurnTlsConfig> tls) {
    fd_ = udp_socket(&port_);
    list_ = std::make_unique<RelayList>(RelayPorts{
        [this](const Bytes& b, const SocketAddr& to) {
          sockaddr_in a{};
          a.sin_family = AF_INET;
          // The port is kept in host order and needs htons, while the address bytes are already in
          // network order and are copied as they are.
          a.sin_port = htons(to.port);
          std::memcpy(&a.sin_addr, to.ip.data(), 4);
          sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        },
        [this](const SocketAddr& server, std::optional<TlsStreamSettings> settings, std::uint64_t id,
               std::uint64_t generation) {
          // The stream callbacks get their own share of the queue instead of a pointer to the
          // harness. They run on the stream's thread, so they only add an item under the lock and
          // leave the relay list to pump().
          auto events = events_;
          return start_turn_stream(server, std::move(settings),
                                   StreamCallbacks{[events, id, generation](Bytes b) {
                                                     std::lock_guard lock(events->mutex);
                                                     events->items.push_back({id, generation, std::move(b)});
                                                     return true;
                                                   },
                                                   [events, id, generation] {
                                                     std::lock_guard lock(events->mutex);
                                                     // An item without bytes stands for the end of the
                                                     // stream. It goes through the same queue as the
                                                     // data, so what was received before is handled
                                                     // first.
                                                     events->items.push_back({id, generation, std::nullopt});
                                                   }});
        },
        std::move(tls)});
  }
  // The list goes first, as its send callback still uses the socket until then.
  ~Harness() {
    list_.reset();
    close(fd_);
  }
  RelayList& list() { return *list_; }

  // One pass: datagrams, stream events, timers.
  void pump() {
    // One time is used for the whole pass, so all handlers agree on it.
    const Instant now = Clock::now();
    pollfd p{fd_, POLLIN, 0};
    // Waits up to 10 ms for a datagram, which keeps pump_until() from spinning. A stream event
    // does not end the wait, so it can be handled that much later.
    poll(&p, 1, 10);
    while (true) {
      std::uint8_t buffer[65536];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Reads until nothing is left, which needs a non-blocking socket. A datagram of zero length
      // ends the pass too.
      if (n <= 0) break;
      SocketAddr source;
      std::memcpy(source.ip.data(), &from.sin_addr, 4);
      source.port = ntohs(from.sin_port);
      // Datagrams from a source the list does not claim are dropped here.
      if (list_->takes_datagram_from(source)) {
        if (auto d = list_->udp_datagram(source, ByteView(buffer, static_cast<std::size_t>(n)), now)) {
          received.push_back(std::move(*d));
        }
      }
    }
    std::deque<Events::Item> items;
    {
      std::lock_guard lock(events_->mutex);
      // Swapping keeps the lock short and lets the handlers run without it, so stream threads can
      // go on queuing while the list works.
      items.swap(events_->items);
    }
    for (auto& item : items) {
      if (item.bytes) {
        // The id and generation recorded when the stream was started go back with its data, so the
        // list can tell which connection an event belongs to.
        if (auto d = list_->stream_data(item.id, item.generation, *item.bytes, now)) received.push_back(std::move(*d));
      } else {
        auto c = list_->stream_closed(item.id, item.generation, now);
        changes.insert(changes.end(), c.begin(), c.end());
      }
    }
    // Timers run last, so a reply read in this pass counts before a timeout is considered.
    auto c = list_->timer_step(now);
    changes.insert(changes.end(), c.begin(), c.end());
  }

  // Tests the condition after each pass, not before the first. The limit is checked between passes
  // only, so the total can run over by one pass.
  template <class Done>
  bool pump_until(Done done, std::chrono::milliseconds limit = 8000ms) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      pump();
      if (done()) return true;
    }
    return false;
  }

  // Searches backwards for the latest Add and ignores withdrawals, so the address returned may no
  // longer be in use.
  std::optional<SocketAddr> last_added() const {
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
      if (it->kind == CandidateChange::Kind::Add) return it->relayed;
    }
    return std::nullopt;
  }

  std::vector<RelayedDatagram> received;
  std::vector<CandidateChange> changes;

 private:
  struct Events {
    struct Item {
      std::uint64_t id;
      std::uint64_t generation;
      std::optional<Bytes> bytes;
    };
    std::mutex mutex;
    std::deque<Item> items;
  };
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::unique_ptr<RelayList> list_;
};

class TurnAgainstCoturn : public CoturnTest {
 protected:
  TurnAgainstCoturn() : CoturnTest("vq-coturn-") {}
  RelaySpec spec(const std::string& password = "pass") const {
    return RelaySpec{"127.0.0.1", "user", password, coturn_->address(GetParam()), GetParam()};
  }
};

TEST_P(TurnAgainstCoturn, AllocatesAndCarriesDatagramsToAnEchoPeer) {
  Harness harness(make_turn_tls_config(certs_.ca_cert.string()));
  EchoPeer echo;
  harness.list().update({spec()}, Clock::now());
  ASSERT_TRUE(harness.pump_until([&] { return harness.last_added().has_value(); }));
  const SocketAddr relayed = *harness.last_added();
  // The reference points into the list and is used at once; the loop below looks the client up
  // again each time.
  const TurnClient& client = *harness.list().relays().front().client;
  EXPECT_TRUE(client.realm.has_value());  // the server asked for credentials first

  // The first datagram goes as a Send indication, later ones on the bound channel.
  for (const std::string text : {"first", "second", "third"}) {
    SCOPED_TRACE(text);
    const Bytes payload(text.begin(), text.end());
    EXPECT_EQ(harness.list().transmit(payload, echo.address(), relayed, Clock::now(), true, {}),
              RelayList::Route::relayed);
    // The three texts differ, so the echo of an earlier one cannot satisfy the wait.
    ASSERT_TRUE(harness.pump_until([&] {
      return !harness.received.empty() && harness.received.back().bytes == payload;
    }));
    EXPECT_EQ(harness.received.back().peer, echo.address());
    EXPECT_EQ(harness.received.back().relayed, relayed);
    // Waits for the server's answer to the bind; without it the next text could go out as another
    // Send indication and the channel would stay untested.
    ASSERT_TRUE(harness.pump_until([&] {
      const auto& channels = harness.list().relays().front().client->channels;
      return channels.contains(echo.address()) && channels.at(echo.address()).bound;
    }));
  }
}

TEST_P(TurnAgainstCoturn, WrongPasswordFailsTheAllocation) {
  {
    // The inner scope destroys the harness, and with it the relay list, before the streams are
    // counted.
    Harness harness(make_turn_tls_config(certs_.ca_cert.string()));
    harness.list().update({spec("wrong")}, Clock::now());
    // A set restart time is the sign that the attempt has failed and another is planned; no
    // candidate may have been reported by then.
    ASSERT_TRUE(harness.pump_until([&] { return harness.list().relays().front().restart_at.has_value(); }));
    EXPECT_FALSE(harness.last_added().has_value());
  }
  EXPECT_EQ(live_turn_streams(), 0u);  // the relay list's streams end with it
}

INSTANTIATE_TEST_SUITE_P(Transports, TurnAgainstCoturn,
                         ::testing::Values(RelayTransport::udp, RelayTransport::tcp, RelayTransport::tls),
                         [](const auto& param_info) {
                           switch (param_info.param) {
                             case RelayTransport::udp: return std::string("Udp");
                             case RelayTransport::tcp: return std::string("Tcp");
                             default: return std::string("Tls");
                           }
                         });

TEST(TurnAgainstCoturnRestart, AStreamRelayWhoseServerGoesAwayComesBack) {
  // This test manages its own server instead of using the fixture, so it checks for the program
  // itself. The process id in the folder name keeps parallel runs apart.
  if (access(kTurnServer, X_OK) != 0) GTEST_SKIP() << "coturn is not installed";
  const auto folder = std::filesystem::temp_directory_path() / ("vq-coturn-restart-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const auto certs = signal::testing::make_test_certificates(folder);
  Coturn coturn(folder, certs);
  ASSERT_TRUE(coturn.start());
  // No TLS settings are needed, as the only relay uses plain TCP.
  Harness harness(nullptr);
  harness.list().update({RelaySpec{"127.0.0.1", "user", "pass", coturn.address(RelayTransport::tcp),
                                   RelayTransport::tcp}},
                        Clock::now());
  ASSERT_TRUE(harness.pump_until([&] { return harness.last_added().has_value(); }));
  const SocketAddr first = *harness.last_added();

  coturn.stop();
  // Stopping the server ends the TCP connection, which reaches the list as a closed stream and
  // withdraws the candidate. back() is valid because the Add is already in the list.
  ASSERT_TRUE(harness.pump_until([&] { return harness.changes.back().kind == CandidateChange::Kind::Withdraw; }));
  EXPECT_EQ(harness.changes.back().relayed, first);
  // A copy, since the relay's own value can change during the passes that follow.
  const auto restart_at = harness.list().relays().front().restart_at;
  ASSERT_TRUE(restart_at.has_value());

  ASSERT_TRUE(coturn.start());
  // The limit is raised because the wait before the restart takes up a good part of it.
  ASSERT_TRUE(harness.pump_until([&] { return harness.changes.back().kind == CandidateChange::Kind::Add; }, 10000ms));
  EXPECT_GE(Clock::now(), *restart_at);  // not before the five seconds
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vq::transport
