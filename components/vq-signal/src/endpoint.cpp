/*
 * Accepts https and wss URLs with true, accepts http and ws URLs to the local machine with false,
 * and refuses the rest as insecure.
 */
#include "vq-signal/endpoint.hpp"

namespace vq::signal {

Result<bool, SignalError> check_endpoint_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return err(SignalError::insecure_url());
  const std::string_view scheme = url.substr(0, sep);
  const bool secure = scheme == "https" || scheme == "wss";
  const bool plain = scheme == "http" || scheme == "ws";
  if (!secure && !plain) return err(SignalError::insecure_url());

  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (secure) return true;
  // Without this test "localhost:x@other" would be cut to "localhost" below, although the
  // connection would go to "other".
  if (authority.find('@') != std::string_view::npos) return err(SignalError::insecure_url());

  std::string_view host;
  if (!authority.empty() && authority.front() == '[' &&
      authority.find(']') != std::string_view::npos) {
    host = authority.substr(1, authority.find(']') - 1);
  } else {
    // With no colon rfind gives npos and substr keeps everything, so "localhost:80" and
    // "localhost" both give "localhost".
    host = authority.substr(0, authority.rfind(':'));
  }
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return false;
  return err(SignalError::insecure_url());
}

}  // namespace vq::signal
