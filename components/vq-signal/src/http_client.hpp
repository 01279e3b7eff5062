// The HTTP layer under the API requests: one new client per request.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vq-core/result.hpp"
#include "vq-signal/api.hpp"
#include "vq-signal/signal_error.hpp"

namespace vq::signal::detail {

inline constexpr std::chrono::milliseconds kApiRequestLimit{15000};
inline constexpr std::size_t kMaxReplyBytes = 1 << 20;

struct RawReply {
  std::uint16_t status = 0;
  std::string body;
};

// Strips every trailing "/" from the base URL and appends the path.
std::string join_url(std::string_view base_url, std::string_view path);

// How a request reaches its server: which address family, and how long establishing the
// connection may take (zero: only the request's overall limit).
struct Connection {
  enum class Family { any, ipv4, ipv6 };
  Family family = Family::any;
  std::chrono::milliseconds connect_limit{0};
};

// Checks the URL with the endpoint policy, then POSTs the already serialized
// JSON text. Every status is a reply.
Result<RawReply, SignalError> post_raw(std::string_view base_url, std::string_view path,
                                       std::string_view json_text,
                                       std::optional<std::string_view> bearer_token,
                                       std::chrono::milliseconds limit = kApiRequestLimit,
                                       Connection connection = {});

// post_json over the given connection settings.
Result<ApiReply, SignalError> post_json_over(std::string_view base_url, std::string_view path, const Json& body,
                                             std::optional<std::string_view> bearer_token, Connection connection);

// The two-space pretty form of a body, or transport when it cannot be serialized.
template <class J>
Result<std::string, SignalError> serialize_body(const J& body) {
  try {
    return body.dump(2);
  } catch (const std::exception& e) {
    return err(SignalError::transport(e.what()));
  }
}

}  // namespace vq::signal::detail
