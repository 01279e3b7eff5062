/*
 * Turns configured ICE server URLs into addresses in two lists, STUN servers and relays. One URL
 * can land in both, since a plain turn URL also counts as a STUN server. Name lookups block, so
 * spawn parses the URLs on the caller's thread and leaves resolve_ice_servers to a thread of its
 * own, which sends the STUN list and then the relays to the driver. The threads and their owner
 * share a State that carries the stop flag and the ids of finished threads, and it outlives the
 * owner when a thread has to be detached.
 */
#include "vq-transport/relay/ice_servers.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "vq-core/thread_names.hpp"

namespace vq::transport {
namespace {

// Folds A to Z only, so the result does not depend on the locale. It serves the query parameters;
// schemes are compared exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The query parameters of a URL that count: "transport=tcp" and "transport=udp".
bool has_parameter(std::string_view query, std::string_view wanted) {
  while (true) {
    // With no '&' left, substr(0, npos) takes the whole rest, so the last parameter is compared
    // before the loop ends.
    const auto amp = query.find('&');
    if (equals_ignoring_case(query.substr(0, amp), wanted)) return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

struct UrlParts {
  std::string_view scheme;
  std::string_view host_part;
  std::optional<std::string_view> query;
};

// Cuts at the first colon, so "turn:relay:3479?transport=tcp" gives the scheme "turn", the host
// part "relay:3479" and the query "transport=tcp". The parts are views into url and must not
// outlive it.
std::optional<UrlParts> split_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  UrlParts parts{url.substr(0, colon), url.substr(colon + 1), std::nullopt};
  if (const auto q = parts.host_part.find('?'); q != std::string_view::npos) {
    // The query is cut from host_part, so it has to be taken before host_part is shortened.
    parts.query = parts.host_part.substr(q + 1);
    parts.host_part = parts.host_part.substr(0, q);
  }
  return parts;
}

std::optional<SocketAddr> resolve(const std::string& host, std::uint16_t port, const HostLookup& lookup) {
  const auto ip = lookup(host);
  if (!ip) return std::nullopt;
  SocketAddr address;
  address.ip = *ip;
  address.port = port;
  return address;
}

}  // namespace

// Gives none for malformed text, and a host without a port when the text names none, so that each
// caller can put in its own default.
std::optional<std::pair<std::string, std::optional<std::uint16_t>>> parse_host_port(std::string_view text) {
  std::string_view host;
  std::optional<std::string_view> port_text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // Brackets let the host itself contain colons; a port is read only when a colon directly
    // follows the closing bracket.
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') port_text = rest.substr(1);
  } else {
    const auto colon = text.rfind(':');
    host = text.substr(0, colon);
    if (colon != std::string_view::npos) port_text = text.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  std::optional<std::uint16_t> port;
  if (port_text) {
    std::string_view digits = *port_text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // A colon with nothing after it is an error, not a missing port: "relay:" is refused while
    // "relay" passes.
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after every digit, so value is at most 65535 before the next multiplication and
      // cannot overflow 32 bits. "65536" fails at its last digit, as 6553 * 10 + 6.
      if (value > 65535) return std::nullopt;
    }
    port = static_cast<std::uint16_t>(value);
  }
  return std::pair(std::string(host), port);
}

// Accepts only the relay schemes; a stun URL gives none here and is picked up by
// resolve_ice_servers. The credentials stay unset for the caller to fill in.
std::optional<TurnServerSpec> parse_ice_server_url(std::string_view url) {
  const auto parts = split_url(url);
  if (!parts) return std::nullopt;
  const std::string_view query = parts->query.value_or(std::string_view{});
  const bool has_query = parts->query.has_value();
  TurnServerSpec spec;
  if (parts->scheme == "turns") {
    // TLS runs over a stream, so a turns URL that asks for UDP is refused.
    if (has_query && has_parameter(query, "transport=udp")) return std::nullopt;
    spec.transport = RelayTransport::tls;
    spec.port = 5349;
  } else if (parts->scheme == "turn") {
    spec.transport = has_query && has_parameter(query, "transport=tcp") ? RelayTransport::tcp : RelayTransport::udp;
    spec.port = 3478;
  } else {
    return std::nullopt;
  }
  const auto host_port = parse_host_port(parts->host_part);
  if (!host_port) return std::nullopt;
  spec.host = host_port->first;
  // A port in the URL replaces the scheme's default set above.
  if (host_port->second) spec.port = *host_port->second;
  return spec;
}

HostLookup system_host_lookup() {
  return [](const std::string& host) -> std::optional<std::array<std::uint8_t, 4>> {
    std::array<std::uint8_t, 4> ip{};
    in6_addr v6{};
    // Address literals are answered without asking the resolver.
    if (inet_pton(AF_INET, host.c_str(), ip.data()) == 1) return ip;
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return std::nullopt;  // IPv4 only
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) return std::nullopt;
    std::optional<std::array<std::uint8_t, 4>> found;
    for (addrinfo* a = result; a != nullptr && !found; a = a->ai_next) {
      if (a->ai_family != AF_INET) continue;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      // The bytes are copied in network order, so ip[0] is the first number of the dotted form.
      std::memcpy(ip.data(), &sin->sin_addr, 4);
      found = ip;
    }
    freeaddrinfo(result);
    return found;
  };
}

// A server whose name does not resolve is left out and the others still count. Lookups run one
// after another on the calling thread.
ResolvedIceServers resolve_ice_servers(const std::vector<std::string>& urls,
                                       const std::vector<TurnServerSpec>& specs, const HostLookup& lookup) {
  ResolvedIceServers out;
  for (const auto& url : urls) {
    const auto parts = split_url(url);
    if (!parts || (parts->scheme != "stun" && parts->scheme != "turn")) continue;
    // The STUN list is for UDP, so URLs that ask for TCP are passed over; turns URLs were already
    // dropped by the scheme test.
    if (parts->query && has_parameter(*parts->query, "transport=tcp")) continue;
    const auto host_port = parse_host_port(parts->host_part);
    if (!host_port) continue;
    if (auto address = resolve(host_port->first, host_port->second.value_or(3478), lookup)) {
      out.stun_servers.push_back(*address);
    }
  }
  // std::unique removes only neighbouring duplicates, so equal addresses must first be brought
  // together.
  std::sort(out.stun_servers.begin(), out.stun_servers.end(), [](const SocketAddr& a, const SocketAddr& b) {
    return std::pair(a.ip_u32(), a.port) < std::pair(b.ip_u32(), b.port);
  });
  out.stun_servers.erase(std::unique(out.stun_servers.begin(), out.stun_servers.end()), out.stun_servers.end());

  for (const auto& spec : specs) {
    const auto address = resolve(spec.host, spec.port, lookup);
    if (!address) continue;
    // Two names for one address and transport make one relay, and the first entry's credentials
    // win. The same address over UDP and TCP stays as two relays. The order of specs is kept.
    const bool seen = std::any_of(out.relays.begin(), out.relays.end(), [&](const RelaySpec& kept) {
      return kept.server == *address && kept.transport == spec.transport;
    });
    if (seen) continue;
    out.relays.push_back(RelaySpec{spec.host, spec.username, spec.credential, *address, spec.transport});
  }
  return out;
}

namespace {
// Counts the threads of all ResolverThreads objects, including detached ones that are still
// running.
std::atomic<std::size_t> live_resolvers{0};
}  // namespace

// Held by shared_ptr from the owner and from each thread, so a detached thread can still record
// its end after the owner is gone. The mutex guards ended; stopping is atomic because it is read
// without the mutex.
struct ResolverThreads::State {
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::thread::id> ended;  // threads whose work is over

  bool has_ended(std::thread::id id) const { return std::find(ended.begin(), ended.end(), id) != ended.end(); }
};

ResolverThreads::ResolverThreads() : state_(std::make_shared<State>()) {}

ResolverThreads::~ResolverThreads() {
  state_->stopping.store(true);  // no further lookups, nothing more sent
  // One deadline serves all threads, so several stuck lookups together cost one grace period, not
  // one each.
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  std::unique_lock lock(state_->mutex);
  for (auto& thread : threads_) {
    const auto id = thread.get_id();
    if (id == std::this_thread::get_id()) {
      thread.detach();  // dropped from its own lookup: it ends when that returns
    } else if (state_->changed.wait_until(lock, deadline, [&] { return state_->has_ended(id); })) {
      // Joining with the mutex held cannot deadlock: a thread listed in ended has already entered
      // its id and does not take the mutex again.
      thread.join();
    } else {
      thread.detach();  // still inside the system resolver
    }
  }
}

void ResolverThreads::spawn(const Sender<DriverInput>& driver, const std::vector<IceServer>& servers,
                            HostLookup lookup) {
  std::vector<TurnServerSpec> specs;
  std::vector<std::string> urls;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      if (auto spec = parse_ice_server_url(url)) {
        spec->username = server.username;
        spec->credential = server.credential;
        specs.push_back(std::move(*spec));
      }
      // Relay URLs are added here too, since a turn server can also serve as a STUN server;
      // resolve_ice_servers sorts out which ones do.
      urls.push_back(url);
    }
  }
  {
    // Threads of earlier lists that are over are joined here, so that they do not pile up.
    std::lock_guard lock(state_->mutex);
    std::erase_if(threads_, [&](std::thread& thread) {
      if (!state_->has_ended(thread.get_id())) return false;
      // The id must go before the join, because a joined thread no longer has it. Left in the
      // list, it could make a later thread that is given the same id look finished.
      std::erase(state_->ended, thread.get_id());
      thread.join();
      return true;
    });
  }
  // Counted before the thread exists, so that its own decrement can never come first and wrap the
  // counter.
  live_resolvers.fetch_add(1);
  try {
    threads_.emplace_back([state = state_, sender = driver, urls = std::move(urls), specs = std::move(specs),
                           lookup = std::move(lookup)]() mutable {
      core::name_this_thread(core::thread_name::kTransportDns);
      // The flag is read before each lookup, so a stop takes effect between two names; a lookup
      // already running cannot be interrupted.
      const HostLookup until_stopped = [&](const std::string& host) -> std::optional<std::array<std::uint8_t, 4>> {
        if (state->stopping.load()) return std::nullopt;
        return lookup(host);
      };
      ResolvedIceServers resolved = resolve_ice_servers(urls, specs, until_stopped);
      // If the driver no longer takes the first message, the second is not tried. Empty lists are
      // sent as well.
      if (!state->stopping.load() && sender.send(driver_input::StunServers{std::move(resolved.stun_servers)})) {
        sender.send(driver_input::Relays{std::move(resolved.relays)});
      }
      // The sender and the lookup are released before the end is announced, so whoever sees this
      // thread as ended knows that it no longer holds them.
      sender.reset();
      lookup = nullptr;
      {
        std::lock_guard lock(state->mutex);
        state->ended.push_back(std::this_thread::get_id());
      }
      state->changed.notify_all();
      live_resolvers.fetch_sub(1);
    });
  } catch (const std::system_error&) {
    // No thread was started, so the count is taken back; this list then yields no message.
    live_resolvers.fetch_sub(1);
  }
}

std::size_t live_resolver_threads() { return live_resolvers.load(); }

}  // namespace vq::transport
