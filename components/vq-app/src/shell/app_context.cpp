/*
 * Builds the content security policy for the app's pages from an optional API URL. app_host_of
 * reduces the URL to a lower-case host and port or rejects it, content_security_policy places the
 * result in connect-src, and policy_text joins the directives into one string. The narrow
 * character checks matter because the host becomes policy text, where a space or semicolon would
 * start a new source or directive.
 */
#include "vq-app/shell/app_context.hpp"


namespace vq::app::shell {
namespace {

bool is_host_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// The dot admits addresses with an embedded IPv4 tail, such as ::ffff:1.2.3.4.
bool is_ipv6_char(char c) noexcept {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

}  // namespace

// Path, query and fragment are cut off, so an authority of Host:8443 followed by /v1 gives
// host:8443. User info fails, since @ is not a host character.
std::optional<std::string> app_host_of(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return std::nullopt;
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    // A closing bracket at index 1 means empty brackets.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    for (char c : authority.substr(1, close - 1)) {
      if (!is_ipv6_char(c)) return std::nullopt;
    }
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    // Splitting at the first colon makes an unbracketed IPv6 address fail: fe80::1 leaves :1 as
    // the port, which is not all digits.
    if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (host.empty() || host.front() == '.' || host.front() == '-') return std::nullopt;
    for (char c : host) {
      if (!is_host_char(c)) return std::nullopt;
    }
  }
  // A missing port is empty here and passes both checks.
  if (port.size() > 5) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::string out(host);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!port.empty()) out += ":" + std::string(port);
  return out;
}

std::vector<PolicyDirective> content_security_policy(std::optional<std::string_view> api_url) {
  // The pages reach the app only through the shell's bridge, never over the network.
  std::string connect = "'none'";
  if (api_url) {
    // The URL's own scheme is dropped: even an http URL yields https and wss sources. A rejected
    // URL leaves 'none'.
    if (auto host = app_host_of(*api_url)) connect = "https://" + *host + " wss://" + *host;
  }
  return {
      {"default-src", "'none'"},
      {"script-src", "'self'"},
      {"style-src", "'self'"},
      {"img-src", "'self' data: blob:"},
      {"media-src", "'self' blob:"},
      {"font-src", "'self'"},
      {"connect-src", std::move(connect)},
  };
}

std::string policy_text(std::span<const PolicyDirective> directives) {
  std::string text;
  for (const auto& directive : directives) {
    if (!text.empty()) text += "; ";
    text += directive.name;
    text += ' ';
    text += directive.sources;
  }
  return text;
}

}  // namespace vq::app::shell
