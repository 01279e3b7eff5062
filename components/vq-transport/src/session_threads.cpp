/*
 * Starts the transport and the threads that serve a session, and ends them again. The input and
 * clipboard threads read inboxes whose senders lie with the transport, while the media thread owns
 * the transport handle itself. Ending therefore runs one way: a Stop reaches the media loop, which
 * shuts the transport down, which closes the inboxes, which lets the other two threads return.
 */
#include "vq-transport/session_threads.hpp"

#include <pthread.h>

#include <cstring>
#include <string>

#include "vq-core/thread_names.hpp"

namespace vq::transport {

namespace {


void basic_media_loop(MediaLoopArgs args) {
  while (true) {
    bool stop = false;
    // Waiting requests are all taken before the wait for an event, which lasts 20 ms at most, so a
    // request made during that wait is still seen soon.
    while (auto request = args.requests.try_recv()) {
      if (std::holds_alternative<media_request::Stop>(*request)) {
        stop = true;
      } else if (auto* s = std::get_if<media_request::SetIceServers>(&*request)) {
        args.transport.commands.send(DriverInput{TransportCommand{command::SetIceServers{s->servers}}});
      } else if (auto* a = std::get_if<media_request::SetLocalAddresses>(&*request)) {
        args.transport.commands.send(DriverInput{TransportCommand{command::SetLocalAddresses{a->addresses}}});
      }
    }
    if (stop || args.requests.closed()) break;
    TransportEvent e;
    auto status = args.events.recv_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(20), e);
    if (status == RecvStatus::Closed) break;
    if (status != RecvStatus::Item) continue;
    if (auto* c = std::get_if<event::CheckCode>(&e); c && args.host) args.host->set_check_code(c->peer, c->code);
  }
  shutdown_transport(args.transport);
}

void basic_input_thread(InputThreadArgs args) {
  while (args.inbox.recv()) {
  }
}

void basic_clipboard_thread(ClipboardThreadArgs args) {
  auto images = args.factory ? args.factory() : nullptr;
  while (args.inbox.recv()) {
  }
}

// Does nothing for an empty slot or a thread that was moved away. The join matters because
// destroying a joinable std::thread ends the process.
void join(std::optional<std::thread>& t) {
  if (t && t->joinable()) t->join();
  t.reset();
}

}  // namespace

// An engine put in place of this one has to end the same way: media shuts the transport down on
// Stop, the others return once their inbox closes. Otherwise the joins in the destructor wait
// forever.
EngineBodies basic_engine() { return {basic_media_loop, basic_input_thread, basic_clipboard_thread}; }

SessionThreads::~SessionThreads() {
  if (stop2) stop2->store(true);
  join(slots[2]);
  if (stop1) stop1->store(true);
  join(slots[1]);
  // Stop is sent explicitly because the input thread holds a sender of this same channel, so the
  // channel would not close by itself before that thread is joined.
  media.send(media_request::Stop{});
  join(media_thread);
  join(input_thread);
  join(clipboard_thread);
  join(slots[0]);
}

Result<SessionThreads, std::error_code> start_session_threads(std::shared_ptr<SessionHost> host,
                                                              TransportConfig config,
                                                              std::optional<ClipboardFactory> clipboard,
                                                              EngineBodies engine) {
  auto shared = std::make_shared<SessionShared>((config.clock ? config.clock : steady_clock())->now());
  auto [media_tx, media_rx] = unbounded_channel<MediaRequest>();
  auto [input_tx, input_rx] = unbounded_channel<InputInbox>();
  auto [clip_tx, clip_rx] = unbounded_channel<ClipboardInbox>();
  config.input_inbox = input_tx;
  if (clipboard) config.clipboard_inbox = clip_tx;
  // Only the transport's senders may remain. On the failure path below, `threads` is destroyed
  // before these locals, and its join would wait forever on an inbox that a local sender kept
  // open.
  input_tx.reset();
  clip_tx.reset();

  auto started = start_transport(std::move(config));
  if (!started.ok()) return err(started.error());
  auto transport = std::move(started.value());
  auto stats = transport.handle.stats;

  SessionThreads threads;
  for (auto& c : threads.commands) c = transport.handle.commands;
  threads.stop1 = std::make_shared<std::atomic<bool>>(false);
  threads.stop2 = std::make_shared<std::atomic<bool>>(false);
  threads.shared = shared;
  try {
    if (clipboard) {
      ClipboardThreadArgs args{transport.handle.commands, std::move(clip_rx), std::move(*clipboard), host, shared};
      threads.clipboard_thread.emplace([body = engine.clipboard, args = std::move(args)]() mutable {
        core::name_this_thread(core::thread_name::kClipboard);
        body(std::move(args));
      });
    }
    InputThreadArgs input_args{transport.handle.commands, media_tx, std::move(input_rx), host, shared};
    threads.input_thread.emplace([body = engine.input, args = std::move(input_args)]() mutable {
      core::name_this_thread(core::thread_name::kInput);
      body(std::move(args));
    });
    shared->set_stats(stats);
    shared->screen_bitrate = 2'000'000;
    shared->window_bitrate = 2'000'000;
    // The handle moves to the media thread, so the command senders for the slots and the other two
    // threads are copied from it before this point.
    MediaLoopArgs media_args{std::move(transport.handle), std::move(transport.events), std::move(media_rx), host, shared};
    threads.media_thread.emplace([body = engine.media, args = std::move(media_args)]() mutable {
      core::name_this_thread(core::thread_name::kMedia);
      body(std::move(args));
    });
  } catch (const std::system_error& e) {
    // The transport stops first (unless the media thread's failed start already released it), so
    // that engine threads already running see their inboxes close and end before they are joined.
    shutdown_transport(transport.handle);
    return err(e.code());
  }
  threads.media = std::move(media_tx);
  return threads;
}

}  // namespace vq::transport
