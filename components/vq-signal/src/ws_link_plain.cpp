// The link over plain TCP.
#include "beast_link.hpp"

namespace vq::signal::detail {

std::unique_ptr<WsLink> make_plain_ws_link(const Strand& strand) {
  return std::make_unique<BeastLink<PlainWs>>(strand, nullptr, strand);
}

}  // namespace vq::signal::detail
