/*
 * Splits a WebSocket URL into the parts a connection needs and builds the matching link, plain or
 * TLS. For TLS, the context gets its trust store and verification mode before the link takes
 * shared ownership of it.
 */
#include "ws_link.hpp"

#include <boost/asio/ssl/context.hpp>

#include "tls_trust.hpp"

namespace vq::signal::detail {

// Both are defined in their own source files, which keeps the Beast templates out of this one.
std::unique_ptr<WsLink> make_plain_ws_link(const Strand& strand);
std::unique_ptr<WsLink> make_tls_ws_link(const Strand& strand, std::shared_ptr<asio::ssl::context> ctx);

std::optional<WsUrl> parse_ws_url(std::string_view url, bool tls) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  const auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  tail = tail.substr(0, tail.find('#'));
  // Cuts at the last '@', so an '@' inside the user information goes too: "u:p@h:8443" leaves
  // "h:8443".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  WsUrl out;
  out.tls = tls;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // IPv6 literals lose their brackets here but keep them in host_header.
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  if (port.empty()) {
    out.port = tls ? "443" : "80";
  } else {
    // At most five digits, so stoi cannot overflow; 99999 gets through here and fails the range
    // check below.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return std::nullopt;
    out.port = std::string(port);
  }
  out.host_header = std::string(authority);
  // A query without a path gets a slash in front: "?x=1" becomes "/?x=1".
  out.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  return out;
}

std::unique_ptr<WsLink> make_ws_link(const Strand& strand, bool tls, std::string& error) {
  namespace ssl = asio::ssl;
  if (!tls) return make_plain_ws_link(strand);
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) {
    error = ec.message();
    return nullptr;
  }
  if (!add_development_ca(ctx->native_handle(), error)) return nullptr;
  // OpenSSL does not verify the server's certificate by default, so this line must stay.
  ctx->set_verify_mode(ssl::verify_peer);
  return make_tls_ws_link(strand, std::move(ctx));
}

}  // namespace vq::signal::detail
