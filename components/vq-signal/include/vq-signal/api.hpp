// POST requests of JSON bodies to the organization API.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vq-core/result.hpp"
#include "vq-signal/signal_error.hpp"

namespace vq::signal {

// Objects keep their members in the order they were added.
using Json = nlohmann::ordered_json;

// A request that reached the server: its status as received (error statuses
// included) and its body, JSON null when empty or not JSON.
struct ApiReply {
  std::uint16_t status = 0;
  Json body;
};

// POSTs the body, pretty-printed with two spaces, to the base URL (trailing
// "/" removed) followed by the path, with "Authorization: Bearer" when a token
// is given. At most 15 seconds for the whole request; redirects are not
// followed (a 3xx is a reply like any other). Blocks: call it on a worker.
// insecure_url for a URL the endpoint policy refuses, transport for every
// failure before a status arrives and for a reply body above 1 MiB.
Result<ApiReply, SignalError> post_json(std::string_view base_url, std::string_view path,
                                        const Json& body,
                                        std::optional<std::string_view> bearer_token = std::nullopt);

}  // namespace vq::signal
