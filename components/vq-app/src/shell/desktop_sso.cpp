/*
 * Signs in through the system browser with a loopback listener. run_sso_start opens a local port,
 * sends it to the API with a PKCE challenge and a random state, opens the returned URL, and serves
 * connections one at a time until one brings that state back or the time is up. Its callback
 * carries the code, the verifier and a snapshot of the stored token to run_sso_finish, which
 * trades them for a session. Only the second half takes the sign-in locks, so the wait for the
 * browser does not block other sign-ins.
 */
#include "vq-app/shell/desktop_sso.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

#include <openssl/sha.h>

#include "vq-core/unique_fd.hpp"

namespace vq::app::shell {

namespace {

// The URL-safe alphabet without "=" padding, so the result can go into a query unescaped. 32 bytes
// make 10 full groups of 4 characters plus 3 for the last two bytes, 43 in all.
std::string base64url(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    // Three bytes form 24 bits, read as four 6-bit indexes from the top: "Man" is 0x4D616E, giving
    // 19, 22, 5, 46, or "TWFu".
    const unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8) | data[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  // One byte left over needs two characters and two bytes need three; the unused low bits are
  // zero.
  if (size - i == 1) {
    const unsigned v = unsigned(data[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (size - i == 2) {
    const unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

constexpr std::string_view kDonePage =
    "<!doctype html><meta charset=\"utf-8\"><title>Velmarquin</title><p style=\"font-family:sans-serif\">"
    "You can close this tab and go back to Velmarquin.</p>";

using core::UniqueFd;

// Best effort: if the browser has gone, the rest of the reply is dropped and the attempt goes on.
// MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the process.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(std::size_t(n));
  }
}

// How long one connection may take to send its request line, however it trickles.
constexpr std::chrono::seconds kConnectionLimit{2};

// The request line of one connection: nothing when the read failed, the deadline passed, the
// peer closed first, or 8191 bytes came without a line end.
std::optional<std::string> read_request_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string buffer;
  std::array<char, 1024> piece{};
  for (;;) {
    // Worked out anew on each turn, so slow bytes cannot extend the deadline. Rounded up, because
    // 0.4 ms rounded down would be 0 and end the read early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    // Readiness from poll is only a hint. MSG_DONTWAIT keeps a false one from blocking past the
    // deadline; the loop then polls again.
    const ssize_t n = ::recv(fd, piece.data(), piece.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(piece.data(), std::size_t(n));
    // Searches the whole buffer, so a "\r" and "\n" that arrive in different pieces are still
    // found. The headers after the line are not needed.
    const auto end = buffer.find("\r\n");
    if (end != std::string::npos) return buffer.substr(0, end);
    if (buffer.size() > 8191) return std::nullopt;
  }
}

// Handles one accepted connection, within its own limit and the attempt's deadline; the query
// of the attempt's callback when it is one.
std::optional<std::string> serve(int fd, const std::string& app_state, std::chrono::steady_clock::time_point attempt_end) {
  // The sooner limit wins: with one second left in the attempt, the connection gets one second and
  // not two.
  const auto line = read_request_line(fd, std::min(attempt_end, std::chrono::steady_clock::now() + kConnectionLimit));
  // Such a connection is closed without a reply. "GET /sso?app_state=abc&code=xyz HTTP/1.1"
  // passes, and the steps below cut it down to the query "app_state=abc&code=xyz".
  if (!line || line->size() <= 3 || !valid_utf8(*line) || line->compare(0, 4, "GET ") != 0) return std::nullopt;
  std::string_view target(*line);
  target.remove_prefix(4);
  if (const auto space = target.find(' '); space != std::string_view::npos) target = target.substr(0, space);
  // Browsers also ask for things like /favicon.ico; those get a 404 and the caller keeps waiting.
  if (target.substr(0, 5) != "/sso?") {
    send_all(fd, sso_not_found_reply());
    return std::nullopt;
  }
  std::string query(target.substr(5));
  const auto state = split_query(query, "app_state");
  // The state ties the request to this attempt. A callback from an older tab, or a request that
  // does not know the state, must not end the wait.
  if (!state || *state != app_state) {
    send_all(fd, sso_not_found_reply());
    return std::nullopt;
  }
  send_all(fd, sso_done_reply());
  return query;
}

}  // namespace

// Used for both the verifier and the state. Its 43 characters fit the length PKCE asks of a
// verifier, and they pass the alphabet and length checks in split_query, which the returned state
// must get through.
std::optional<std::string> random_token_b64() {
  std::array<unsigned char, 32> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    // getrandom may return fewer bytes than asked, so the loop fills up the rest.
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += std::size_t(n);
  }
  return base64url(bytes.data(), bytes.size());
}

// Hashes the verifier's characters as sent, not the bytes they encode; the server repeats this on
// the text it gets from run_sso_finish.
std::string pkce_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url(digest.data(), digest.size());
}

// Gives the first acceptable value for the key: 1 to 128 characters from the base64url alphabet,
// with no percent-decoding. A bad value is passed over, not fatal: "code=&code=a%20b&code=xy"
// gives "xy".
std::optional<std::string> split_query(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Advanced before the checks, so that each "continue" below moves on to the next pair.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != key) continue;
    const std::string_view value = pair.substr(eq + 1);
    if (value.empty() || value.size() > 128) continue;
    bool plain = true;
    for (const char c : value) {
      plain = plain && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
    }
    if (plain) return std::string(value);
  }
  return std::nullopt;
}

std::string_view sso_done_reply() {
  // Built once and static, so the returned view stays valid.
  static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                                   "Referrer-Policy: no-referrer\r\nContent-Length: " +
                                   std::to_string(kDonePage.size()) + "\r\nConnection: close\r\n\r\n" +
                                   std::string(kDonePage);
  return reply;
}

std::string_view sso_not_found_reply() { return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"; }

vq::Result<SsoCallback, AuthError> run_sso_start(DesktopAuthConfig& config, const std::string& email,
                                                 std::chrono::milliseconds wait) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one; getsockname below reads back which.
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 128) != 0 || ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return vq::err(AuthError{"loopback_failed", 0});
  }
  const unsigned port = ntohs(address.sin_port);
  auto verifier = random_token_b64();
  auto app_state = verifier ? random_token_b64() : std::nullopt;
  if (!verifier || !app_state) return vq::err(AuthError{"random_failed", 0});
  // Taken before the browser opens, so run_sso_finish can tell whether another sign-in or a logout
  // changed the store in the meantime.
  auto snapshot = read_stored_refresh_token(config);

  auto started = post_api_json(config, "/auth/desktop/sso/start",
                               nlohmann::json{{"email", email}, {"port", port}, {"challenge", pkce_challenge(*verifier)},
                                              {"appState", *app_state}});
  if (!started.ok()) return vq::err(started.error());
  const auto& answer = started.value();
  const auto url = answer.is_object() && answer.contains("url") && answer["url"].is_string()
                       ? answer["url"].get<std::string>()
                       : std::string();
  // A missing or non-text "url" became an empty string above and fails here too. Nothing but an
  // https address is handed to the browser.
  if (url.size() < 8 || url.compare(0, 8, "https://") != 0) return vq::err(AuthError{"sso_provider_unavailable", 0});
  if (!config.services().open_browser || !config.services().open_browser(url)) {
    return vq::err(AuthError{"browser_failed", 0});
  }

  // The listener has been accepting into its backlog since listen, so a callback that comes before
  // this point is not lost. Non-blocking mode lets the loop below check the deadline.
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) return vq::err(AuthError{"sso_timeout", 0});
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::optional<std::string> query;
  while (!query && std::chrono::steady_clock::now() < deadline) {
    const int accepted = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      // These concern one lost connection or a signal, not the listener. Other errors leave the
      // loop and are reported as "sso_timeout".
      if (errno == ECONNRESET || errno == ECONNABORTED || errno == EINTR) continue;
      break;
    }
    UniqueFd connection(accepted);
    // A connection that was not the callback leaves the query empty, and the loop accepts the next
    // one.
    query = serve(connection.get(), *app_state, deadline);
  }
  if (!query) return vq::err(AuthError{"sso_timeout", 0});
  // Looked at before "code", so a callback carrying both counts as a failure.
  if (auto error = split_query(*query, "error")) return vq::err(AuthError{*error, 403});
  if (auto code = split_query(*query, "code")) return SsoCallback{*code, *verifier, std::move(snapshot)};
  return vq::err(AuthError{"sso_expired", 0});
}

AuthResult run_sso_finish(DesktopAuthConfig& config, const SsoCallback& callback) {
  return with_sign_in_locks(config, false, [&]() -> AuthResult {
    // Two empty values are equal, so a first sign-in passes. If the stored token changed while the
    // browser was open, the finish stops before it could overwrite the newer one.
    if (read_stored_refresh_token(config) != callback.snapshot) return vq::err(AuthError{"sso_superseded", 0});
    auto answer = post_api_json(config, "/auth/desktop/sso/finish",
                                nlohmann::json{{"code", callback.code}, {"verifier", callback.verifier}});
    if (!answer.ok()) return answer;
    auto& body = answer.value();
    if (body.is_object()) {
      const auto flag = [&](const char* key) {
        const auto it = body.find(key);
        return it != body.end() && it->is_boolean() && it->get<bool>();
      };
      // The sign-in needs another step, so nothing is stored. The body is a reference into the
      // answer, so the erase also applies to what is returned.
      if (flag("mfaRequired") || flag("ssoPasswordRequired")) {
        body.erase("refreshToken");
        return answer;
      }
    }
    return store_refresh_token(config, std::move(body));
  });
}

}  // namespace vq::app::shell
