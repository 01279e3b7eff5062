// The WebSocket link over Beast, as a template over the stream type. Included
// only by the two files that instantiate it (plain TCP and TLS), so that each
// heavy instantiation compiles on its own.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ws_link.hpp"

namespace vq::signal::detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// With this token a failed operation returns its error_code as the first tuple element instead of
// throwing, which lets open() and write() pass on the message as plain text.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

inline bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

template <class Ws>
class BeastLink final : public WsLink {
 public:
  template <class... Args>
  BeastLink(const Strand& strand, std::shared_ptr<ssl::context> ctx, Args&&... args)
      : ctx_(std::move(ctx)), ws_(std::forward<Args>(args)...), resolver_(strand) {}

  // Runs resolve, connect, TLS (if any) and the WebSocket upgrade in that order. The first step
  // that fails ends it with its message; nullopt means the link is ready.
  asio::awaitable<std::optional<std::string>> open(const WsUrl& url) override {
    auto [rec, results] = co_await resolver_.async_resolve(url.host, url.port, use_tuple);
    if (rec) co_return rec.message();
    if (results.empty()) co_return std::string("could not resolve to any address");
    auto& tcp_layer = beast::get_lowest_layer(ws_);
    auto [cec, endpoint] = co_await tcp_layer.async_connect(results, use_tuple);
    if (cec) co_return cec.message();
    boost::system::error_code nec;
    tcp_layer.socket().set_option(tcp::no_delay(true), nec);
    if (nec) co_return nec.message();

    // Compiled only when a layer sits between WebSocket and TCP, because a bare tcp_stream has
    // none of these TLS members. Verification mode and host check must be set before the
    // handshake, which is where they apply.
    if constexpr (!std::is_same_v<typename Ws::next_layer_type, beast::tcp_stream>) {
      auto& tls = ws_.next_layer();
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(url.host));
      // The TLS server name extension carries DNS names only, so an address literal skips it.
      if (!is_ip_literal(url.host) && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()))
        co_return std::string("could not set the TLS server name");
      auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
      if (hec) co_return hec.message();
    }

    // Beast gets no deadline and sends no keep-alive pings here, so a silent peer keeps a read
    // pending until something such as drop() ends it.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.erase(beast::http::field::user_agent);
    }));
    ws_.read_message_max(kMaxMessageBytes);
    ws_.write_buffer_bytes(kBufferBytes);
    ws_.auto_fragment(false);
    ws_.binary(true);
    // Beast calls this for ping, pong and close frames while a read is running; read() itself
    // reports data messages. The captured this ties the callback to the object's address.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) {
      if (on_frame) on_frame();
    });
    auto [wec] = co_await ws_.async_handshake(url.host_header, url.target, use_tuple);
    if (wec) co_return wec.message();
    co_return std::nullopt;
  }

  // The span is not copied here, so its bytes must stay alive until the write completes.
  asio::awaitable<std::optional<std::string>> write(std::span<const std::uint8_t> bytes) override {
    auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()), use_tuple);
    if (ec) co_return ec.message();
    co_return std::nullopt;
  }

  asio::awaitable<ReadOutcome> read() override {
    // buffer_ is shared by successive reads; without clearing it, the next message would be
    // appended to the last one.
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, use_tuple);
    ReadOutcome out;
    if (!ec) {
      if (on_frame) on_frame();
      out.kind = ws_.got_binary() ? ReadOutcome::Kind::binary : ReadOutcome::Kind::other;
      const auto data = buffer_.cdata();
      const auto* p = static_cast<const std::uint8_t*>(data.data());
      out.bytes.assign(p, p + data.size());
    } else if (ec == websocket::error::closed) {
      out.kind = ReadOutcome::Kind::closed;
      const auto code = ws_.reason().code;
      // A close frame may carry no code, and close_code then stays unset.
      if (code != websocket::close_code::none) out.close_code = static_cast<std::uint16_t>(code);
    } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
               ec == beast::http::error::end_of_stream) {
      out.kind = ReadOutcome::Kind::eof;
    } else {
      out.kind = ReadOutcome::Kind::failed;
      out.error = ec.message();
    }
    co_return out;
  }

  asio::awaitable<void> close_without_code(std::chrono::milliseconds wait) override {
    // The first timeout also limits Beast's closing handshake, so a peer that does not answer
    // holds this up for at most the given wait.
    ws_.set_option(websocket::stream_base::timeout{wait, websocket::stream_base::none(), false});
    auto [ec] = co_await ws_.async_close(websocket::close_reason{}, use_tuple);
    (void)ec;
    // Runs whether or not the close succeeded, which is why its error is ignored.
    drop();
  }

  // Ends the link without a closing handshake; pending operations on the resolver and socket
  // complete with an error.
  void drop() override {
    resolver_.cancel();
    beast::get_lowest_layer(ws_).close();
  }

 private:
  std::shared_ptr<ssl::context> ctx_;  // outlives the stream that uses it
  Ws ws_;
  tcp::resolver resolver_;
  beast::flat_buffer buffer_;
};


using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

}  // namespace vq::signal::detail
