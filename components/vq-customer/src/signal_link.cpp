/*
 * Adapts a SignalHandle to the SignalLink interface, passing calls on to the handle's event and
 * outgoing queues and waking the driver when events arrive.
 */
#include "vq-customer/desktop_customer.hpp"

namespace vq::customer {

namespace {

// One connection of vq-signal's client.
class HandleLink final : public SignalLink {
 public:
  HandleLink(signal::SignalHandle handle, std::shared_ptr<Wakeup> wakeup) : h_(std::move(handle)) {
    // The callback owns a share of the wakeup, so it stays alive as long as the callback is set.
    h_.events.set_notify([wakeup] { wakeup->notify(); });
  }
  // Unhooks the callback before the handle goes away.
  ~HandleLink() override { h_.events.set_notify(nullptr); }

  std::optional<signal::SignalEvent> next_event() override { return h_.events.try_next(); }
  bool events_ended() override { return h_.events.ended(); }
  void send(signal::Payload payload) override { h_.outgoing.send(std::move(payload)); }
  void close() override { h_.outgoing.close(); }
  std::size_t queued_bytes() const override { return h_.outgoing.queued_bytes(); }
  std::uint32_t negotiated_minor() const override { return h_.negotiated_minor; }
  const ses::Authenticated& authenticated() const override { return h_.authenticated; }
  // Without a token this gives an empty string, which the session runner takes as "keep the old
  // one".
  std::string current_token() const override { return h_.token ? h_.token->get() : std::string(); }
  std::uint64_t last_received_seq() const override {
    // 0 likewise leaves the runner's position unchanged.
    return h_.last_received_seq ? h_.last_received_seq->load() : 0;
  }

 private:
  signal::SignalHandle h_;
};

}  // namespace

std::unique_ptr<SignalLink> make_signal_link(signal::SignalHandle handle, std::shared_ptr<Wakeup> wakeup) {
  return std::make_unique<HandleLink>(std::move(handle), std::move(wakeup));
}

}  // namespace vq::customer
