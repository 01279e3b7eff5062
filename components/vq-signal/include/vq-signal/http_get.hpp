// One bounded GET request: the updater's downloads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vq-core/result.hpp"
#include "vq-signal/signal_error.hpp"

namespace vq::signal {

// GETs the URL through a new client: the endpoint policy must accept it (insecure_url), the
// whole request must end within the time limit, redirects are not followed and the status
// must be exactly 200 (else "HTTP <status>"). The body may hold at most `limit` bytes: the
// transfer is cut off as soon as one byte more has arrived (transport "reply body too
// large"). Blocks: call it on a worker.
Result<std::vector<std::uint8_t>, SignalError> http_get_limited(std::string_view url, std::size_t limit,
                                                               std::chrono::milliseconds time_limit);

}  // namespace vq::signal
