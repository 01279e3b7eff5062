// The endpoint policy: encrypted endpoints on any host, unencrypted ones only
// on this machine's loopback names.
#pragma once

#include <string_view>

#include "vq-core/result.hpp"
#include "vq-signal/signal_error.hpp"

namespace vq::signal {

// true: TLS endpoint ("https", "wss"); false: plain endpoint on loopback
// ("http", "ws" to "localhost", "127.0.0.1" or "[::1]"); otherwise insecure_url.
// Pure: no name resolution.
Result<bool, SignalError> check_endpoint_url(std::string_view url);

}  // namespace vq::signal
