// The link over TLS.
#include "beast_link.hpp"

namespace vq::signal::detail {

std::unique_ptr<WsLink> make_tls_ws_link(const Strand& strand, std::shared_ptr<ssl::context> ctx) {
  auto* raw = ctx.get();
  return std::make_unique<BeastLink<TlsWs>>(strand, std::move(ctx), strand, *raw);
}

}  // namespace vq::signal::detail
