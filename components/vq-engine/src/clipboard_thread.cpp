// The thread around ClipboardSync, and the clipboard device as the host hands it over.
#include <chrono>
#include <utility>

#include "vq-engine/clipboard_sync.hpp"

namespace vq::engine {

// Serves both directions on one thread: a received message is handled first, then the local
// clipboard is checked. It returns once the inbox is closed.
void run_clipboard_thread(ClipboardSync& sync, transport::Receiver<transport::ClipboardInbox>& inbox) {
  for (;;) {
    transport::ClipboardInbox message;
    // The deadline lets the loop reach check_outgoing even when no message arrives, so it also
    // bounds how late a local change is noticed.
    const auto status = inbox.recv_until(std::chrono::steady_clock::now() + kClipboardReceiveWait, message);
    if (status == transport::RecvStatus::Closed) break;
    if (status == transport::RecvStatus::Item) sync.handle_message(message.peer, message.bytes);
    sync.check_outgoing();
  }
}

// A missing opener and an opener that returns null both give a null device, which
// clipboard_thread_main takes as no clipboard.
transport::ClipboardFactory clipboard_opener(std::function<std::unique_ptr<clipboard::ClipboardAccess>()> open) {
  return [open = std::move(open)]() -> std::unique_ptr<transport::ClipboardImages> {
    auto access = open ? open() : nullptr;
    if (!access) return nullptr;
    return std::make_unique<ClipboardDevice>(std::move(access));
  };
}

transport::ClipboardFactory x11_clipboard_opener(std::string display_name) {
  return clipboard_opener([display_name = std::move(display_name)] { return clipboard::open_x11_clipboard(display_name); });
}

void clipboard_thread_main(transport::ClipboardThreadArgs args, std::shared_ptr<EngineShared> shared) {
  auto host = std::dynamic_pointer_cast<SessionHost>(args.host);
  std::unique_ptr<transport::ClipboardImages> device = args.factory ? args.factory() : nullptr;
  auto* opened = dynamic_cast<ClipboardDevice*>(device.get());
  // The order matters: opened is null for a missing device or one of another type, and must be
  // tested before access() is called on it.
  if (!host || !shared || !opened || !opened->access()) return;  // no clipboard sync in this session
  {
    // The inner block destroys sync before the device and host it was built from are released. The
    // lambdas hold their own reference to shared.
    ClipboardSync sync(ClipboardSync::Deps{*host, *opened->access(), args.commands,
                                           [shared] { return shared->lease_holder(); },
                                           [shared] { return shared->last_lease_holder(); }, shared->clipboard});
    run_clipboard_thread(sync, args.inbox);
  }
  // The device (and its X connection) goes before the host and the transport's sender.
  device.reset();
  host.reset();
  args.host.reset();
}

}  // namespace vq::engine
