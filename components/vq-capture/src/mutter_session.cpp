/*
 * Drives GNOME's Mutter over the user's session bus: screen recording, injected input, clipboard
 * transfer and the lock state of the screen. Opening a session creates a remote desktop session,
 * ties a screen cast to it, records each display found, starts both and waits for PipeWire node
 * ids. After that a background thread dispatches signals, while callers make blocking calls on the
 * same connection. One mutex guards the connection and the shared state, and a caller wakes the
 * thread after its call, because signals may have been queued meanwhile. Once the session is
 * marked closed it stays so, and later input and clipboard calls fail at once.
 */
#include "vq-capture/mutter_session.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include "vq-capture/logind_lock.hpp"

namespace vq::media {

namespace {

// For the root objects the bus name is also the interface name, so this constant is passed both as
// destination and as interface.
constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kRemoteSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kCastSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kCastStream = "org.gnome.Mutter.ScreenCast.Stream";
constexpr const char* kDisplayConfig = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
constexpr const char* kScreenSaver = "org.gnome.ScreenSaver";
constexpr const char* kScreenSaverPath = "/org/gnome/ScreenSaver";
// How long Mutter may take to name the PipeWire node of each recorded monitor.
constexpr std::chrono::seconds kStreamsWait{5};
// Calls that Mutter answers at once; a stuck compositor must not hold a thread for long.
constexpr uint64_t kCallTimeoutUs = 3'000'000;
// The screen saver is asked again at most this often.
constexpr std::chrono::seconds kScreenSaverRecheck{1};
// Cursor modes of RecordMonitor.
constexpr uint32_t kCursorMetadata = 2;

// Frees the error's strings at scope end, so the early returns after a failed call need no
// cleanup.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
};

// Holds one message reference. Strings and descriptors read from a message belong to it, so they
// must be copied before this goes out of scope. Releasing a null message does nothing, which
// covers calls that gave no reply.
struct Message {
  sd_bus_message* m = nullptr;
  ~Message() { sd_bus_message_unref(m); }
};

// Prefers the text sent by the peer and falls back to the errno value: r = -110 without a message
// gives "GetCurrentState failed (110)".
std::string call_failed(const char* call, const sd_bus_error& e, int r) {
  std::string text = std::string(call) + " failed";
  if (e.message) text += std::string(": ") + e.message;
  else if (r < 0) text += " (" + std::to_string(-r) + ")";
  return text;
}

// Appends an array of strings to `out`.
void read_strings(sd_bus_message* m, std::vector<std::string>& out) {
  char** list = nullptr;
  if (sd_bus_message_read_strv(m, &list) < 0 || !list) return;
  // The array and its strings are allocated for the reader, so each string is freed once copied
  // and the array last.
  for (char** p = list; *p; ++p) {
    out.emplace_back(*p);
    free(*p);
  }
  free(list);
}

// Skips an a{sv} argument.
int skip_dict(sd_bus_message* m) { return sd_bus_message_skip(m, "a{sv}"); }

// DisplayConfig's monitors and logical monitors as displays.
Result<std::vector<MutterDisplay>, std::string> read_layout(sd_bus* bus) {
  BusError e;
  Message reply;
  const int r = sd_bus_call_method(bus, kDisplayConfig, kDisplayConfigPath, kDisplayConfig, "GetCurrentState", &e.e,
                                   &reply.m, "");
  if (r < 0) return err(call_failed("GetCurrentState", e.e, r));
  auto bad = [] { return err(std::string("GetCurrentState gave an answer that cannot be read")); };
  sd_bus_message* m = reply.m;
  // The body is read strictly in order; the serial is taken only to get past it.
  uint32_t serial = 0;
  if (sd_bus_message_read(m, "u", &serial) < 0) return bad();
  std::vector<MutterMonitor> monitors;
  if (sd_bus_message_enter_container(m, 'a', "((ssss)a(siiddada{sv})a{sv})") < 0) return bad();
  // Entering a container gives a positive value for an element and 0 at the array's end, which
  // ends the loop.
  while (sd_bus_message_enter_container(m, 'r', "(ssss)a(siiddada{sv})a{sv}") > 0) {
    MutterMonitor mon;
    const char *connector, *vendor, *product, *mserial;
    if (sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &mserial) < 0) return bad();
    mon.connector = connector;
    if (sd_bus_message_enter_container(m, 'a', "(siiddada{sv})") < 0) return bad();
    // One round per mode of the monitor. The resolution is taken from the mode flagged as current,
    // and that flag comes after the size, so the size waits in w and h until the properties are
    // read.
    while (sd_bus_message_enter_container(m, 'r', "siiddada{sv}") > 0) {
      const char* id;
      int32_t w, h;
      double refresh, preferred;
      if (sd_bus_message_read(m, "siidd", &id, &w, &h, &refresh, &preferred) < 0) return bad();
      // The scales this mode supports are not needed, but must be passed over to reach the
      // properties.
      if (sd_bus_message_skip(m, "ad") < 0) return bad();
      bool current = false;
      if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return bad();
      while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key;
        if (sd_bus_message_read(m, "s", &key) < 0) return bad();
        // Values of other keys have to be skipped, not ignored: sd-bus refuses to leave a
        // container that still has unread content, and the reads that follow would then be out of
        // step.
        if (std::string_view(key) == "is-current") {
          // sd-bus stores a D-Bus boolean as an int, so reading into a bool would write past it.
          int value = 0;
          if (sd_bus_message_read(m, "v", "b", &value) < 0) return bad();
          current = value != 0;
        } else if (sd_bus_message_skip(m, "v") < 0) {
          return bad();
        }
        sd_bus_message_exit_container(m);
      }
      // The first exit leaves the property array, the second the mode's structure.
      sd_bus_message_exit_container(m);
      sd_bus_message_exit_container(m);
      // The int32 sizes are checked to be positive before the cast to unsigned, where a negative
      // one would become huge.
      if (current && w > 0 && h > 0) {
        mon.width = uint32_t(w);
        mon.height = uint32_t(h);
      }
    }
    sd_bus_message_exit_container(m);
    if (skip_dict(m) < 0) return bad();
    sd_bus_message_exit_container(m);
    monitors.push_back(std::move(mon));
  }
  sd_bus_message_exit_container(m);
  std::vector<MutterLogicalMonitor> logical;
  if (sd_bus_message_enter_container(m, 'a', "(iiduba(ssss)a{sv})") < 0) return bad();
  while (sd_bus_message_enter_container(m, 'r', "iiduba(ssss)a{sv}") > 0) {
    MutterLogicalMonitor lm;
    int primary = 0;
    if (sd_bus_message_read(m, "iidub", &lm.x, &lm.y, &lm.scale, &lm.transform, &primary) < 0) return bad();
    lm.primary = primary != 0;
    if (sd_bus_message_enter_container(m, 'a', "(ssss)") < 0) return bad();
    const char *connector, *vendor, *product, *mserial;
    // A logical monitor lists several connectors when its picture is mirrored; their order is
    // kept, since mutter_layout takes the first usable one.
    while (sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &mserial) > 0)
      lm.connectors.emplace_back(connector);
    sd_bus_message_exit_container(m);
    if (skip_dict(m) < 0) return bad();
    sd_bus_message_exit_container(m);
    logical.push_back(std::move(lm));
  }
  sd_bus_message_exit_container(m);
  // The layout mode is an optional property. If it is absent or cannot be read, logical layout is
  // assumed and the displays are still returned, unlike failures further up, which reject the
  // whole answer.
  uint32_t layout_mode = kMutterLayoutLogical;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") >= 0) {
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key;
      if (sd_bus_message_read(m, "s", &key) < 0) break;
      if (std::string_view(key) == "layout-mode") {
        if (sd_bus_message_read(m, "v", "u", &layout_mode) < 0) break;
      } else if (sd_bus_message_skip(m, "v") < 0) {
        break;
      }
      sd_bus_message_exit_container(m);
    }
  }
  return mutter_layout(monitors, logical, layout_mode);
}

}  // namespace

// Joins the two lists by connector name, without touching the bus. Logical monitors give position,
// scale, rotation and the primary flag; monitors give the pixel size. A logical monitor for which
// no connector matches a monitor with a nonzero size is left out.
std::vector<MutterDisplay> mutter_layout(const std::vector<MutterMonitor>& monitors,
                                         const std::vector<MutterLogicalMonitor>& logical,
                                         uint32_t layout_mode) {
  std::vector<MutterDisplay> out;
  for (const auto& lm : logical) {
    // A logical monitor mirrored on several monitors is one display, named by its first monitor.
    std::optional<size_t> first;
    for (const auto& connector : lm.connectors) {
      for (size_t i = 0; i < monitors.size(); ++i) {
        if (monitors[i].connector == connector && monitors[i].width > 0 && monitors[i].height > 0) {
          first = i;
          break;
        }
      }
      if (first) break;
    }
    if (!first) continue;
    const auto& mon = monitors[*first];
    uint32_t w = mon.width, h = mon.height;
    // Odd transforms are the quarter turns, mirrored or not, so width and height change places:
    // 1920 x 1080 with transform 1 becomes 1080 x 1920.
    if (lm.transform % 2 == 1) std::swap(w, h);
    // In logical mode positions are in scaled units, so the size is brought to the same units:
    // 3840 x 2160 at scale 1.5 gives 2560 x 1440. In other modes the pixel size stays. The test
    // for a positive scale also prevents a division by zero.
    if (layout_mode == kMutterLayoutLogical && lm.scale > 0) {
      w = uint32_t(std::lround(double(w) / lm.scale));
      h = uint32_t(std::lround(double(h) / lm.scale));
    }
    // Rounding can bring a small size at a large scale down to 0.
    if (w == 0 || h == 0) continue;
    MutterDisplay d;
    // The id is the monitor's place in Mutter's list plus one, so the first monitor has id 1. It
    // therefore depends on the order of that answer and may name another monitor after one is
    // plugged in or removed.
    d.info.id = uint32_t(*first + 1);
    d.info.left = lm.x;
    d.info.top = lm.y;
    d.info.width = w;
    d.info.height = h;
    d.info.primary = lm.primary;
    d.connector = mon.connector;
    out.push_back(std::move(d));
  }
  // Sorting by id must come before the step below, because std::unique drops only neighbouring
  // duplicates.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.info.id < b.info.id; });
  // Two logical monitors naming one monitor cannot both be shown on it: the first one stays.
  out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.info.id == b.info.id; }),
            out.end());
  return out;
}

// State shared by the public methods and the signal thread. Its address is handed to sd-bus as
// handler data and to the thread, so it lives on the heap and must not move while either is in
// use.
struct MutterSession::Impl {
  mutable std::mutex mutex;  // the bus and everything below
  sd_bus* bus = nullptr;
  // Each slot keeps one signal match alive; releasing it removes the match.
  std::vector<sd_bus_slot*> slots;
  std::string remote_path;
  std::string cast_path;
  std::vector<Stream> streams;
  std::map<std::string, uint32_t> nodes;  // stream path -> node id, as announced
  // Atomic so that alive() can read it without waiting for a call that holds the mutex.
  std::atomic<bool> closed{false};
  // These handlers run on the signal thread, inside process_locked and thus with the mutex held. A
  // handler must not call a session method that takes the mutex, such as selection_read: the
  // thread would wait for itself. Such work has to go to another thread.
  MutterClipboardEvents clipboard;
  // The last answer of the screen saver and the time it was asked for; empty until the first
  // question.
  std::optional<LockState> screensaver;
  std::chrono::steady_clock::time_point screensaver_at{};
  int wake = -1;  // eventfd: the signal thread looks at the bus again
  // Read by the loop outside the mutex, hence atomic.
  std::atomic<bool> stop{false};
  std::thread thread;

  // The order matters: the thread is told to stop, woken from poll and joined first, so that the
  // bus can then be used without the mutex. Also runs for a session whose opening failed midway,
  // hence the tests for a missing bus, eventfd or thread.
  ~Impl() {
    stop = true;
    if (wake >= 0) {
      const uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    }
    if (thread.joinable()) thread.join();
    if (bus && !closed) {
      // Ending the remote-desktop session ends its screen cast too; closing the connection
      // would as well, this only says so at once.
      sd_bus_call_method_async(bus, nullptr, kRemoteDesktop, remote_path.c_str(), kRemoteSession, "Stop", nullptr,
                               nullptr, "");
      sd_bus_flush(bus);
    }
    // The matches are dropped while the connection still exists, before it is flushed and closed.
    for (auto* s : slots) sd_bus_slot_unref(s);
    if (bus) sd_bus_flush_close_unref(bus);
    if (wake >= 0) ::close(wake);
  }

  // A blocking call may read signals off the socket into sd-bus's own queue. The socket then has
  // nothing left to report and poll would sleep on, so the eventfd wakes the thread to empty that
  // queue. Several pokes before the thread wakes add up in the counter and cost one wake-up.
  void poke() {
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  // Runs sd_bus_process until nothing is left; the mutex is held.
  void process_locked() {
    for (;;) {
      const int r = sd_bus_process(bus, nullptr);
      // A failure here means the connection is unusable, so the session counts as closed and the
      // thread ends.
      if (r < 0) {
        closed = true;
        return;
      }
      if (r == 0) return;
    }
  }

  // Each round empties the queue under the mutex, notes what the bus wants to wait for, then
  // sleeps with the mutex released so that callers can use the connection meanwhile.
  void run() {
    while (!stop) {
      int fd;
      short events;
      uint64_t timeout_us;
      {
        std::lock_guard lock(mutex);
        process_locked();
        if (closed) return;
        fd = sd_bus_get_fd(bus);
        events = short(sd_bus_get_events(bus));
        // This is an absolute time on the monotonic clock, not a duration; UINT64_MAX stands for
        // no deadline.
        if (sd_bus_get_timeout(bus, &timeout_us) < 0) timeout_us = UINT64_MAX;
      }
      // Sleeps are capped at a second, so stop and the bus are looked at again even without an
      // event.
      int ms = 1000;
      if (timeout_us != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t now_us = uint64_t(now.tv_sec) * 1'000'000 + uint64_t(now.tv_nsec) / 1000;
        // Rounds up to whole milliseconds, so that poll does not return just before the deadline
        // and spin: 1500 us left gives (1500 + 999) / 1000 = 2 ms. A deadline already passed gives
        // 0, which also keeps the unsigned subtraction from wrapping.
        ms = timeout_us <= now_us ? 0 : int(std::min<uint64_t>((timeout_us - now_us + 999) / 1000, 1000));
      }
      pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, ms) > 0 && (fds[1].revents & POLLIN)) {
        // Reading resets the eventfd's counter; left unread, it would make each later poll return
        // at once.
        uint64_t n;
        (void)!::read(wake, &n, sizeof n);
      }
    }
  }

  // A method call with the mutex held; the reply in `reply`.
  template <class... A>
  int call(const char* dest, const char* path, const char* iface, const char* method, std::string& error,
           sd_bus_message** reply, const char* types, A... args) {
    BusError e;
    Message m;
    int r = sd_bus_message_new_method_call(bus, &m.m, dest, path, iface, method);
    // The arguments go through C varargs, so their types must fit the signature exactly: a double
    // for d, an int for b. An empty signature appends nothing.
    if (r >= 0 && types && *types) r = sd_bus_message_append(m.m, types, args...);
    // Blocks for up to three seconds with the mutex held, so other callers and the signal thread
    // wait as long.
    if (r >= 0) r = sd_bus_call(bus, m.m, kCallTimeoutUs, &e.e, reply);
    if (r < 0) {
      error = call_failed(method, e.e, r);
      // Only a lost connection closes the session; a refused or timed-out call leaves it open for
      // the next one.
      if (r == -ENOTCONN || r == -ECONNRESET) closed = true;
    }
    return r;
  }

  // Answers that arrived during a call wait in the bus's queue: the signal thread takes them.
  template <class... A>
  Result<void, std::string> simple_call(const char* iface_path_kind, const char* method, const char* types, A... args) {
    std::string error;
    {
      // The closed flag is tested under the mutex, so the signal thread cannot be dispatching a
      // close signal between the test and the call.
      std::lock_guard lock(mutex);
      if (closed) return err(std::string(method) + " failed: the session is closed");
      const bool remote = std::string_view(iface_path_kind) == "remote";
      Message reply;
      const int r = call(remote ? kRemoteDesktop : kScreenCast, remote ? remote_path.c_str() : cast_path.c_str(),
                         remote ? kRemoteSession : kCastSession, method, error, &reply.m, types, args...);
      // Done on failure too, since signals may have been queued before the call failed.
      poke();
      if (r < 0) return err(std::move(error));
    }
    return {};
  }

  // A remote-desktop call that answers a descriptor; ours is a copy the caller owns.
  template <class... A>
  Result<int, std::string> descriptor_call(const char* method, const char* types, A... args) {
    std::string error;
    std::lock_guard lock(mutex);
    if (closed) return err(std::string(method) + " failed: the session is closed");
    Message reply;
    const int r = call(kRemoteDesktop, remote_path.c_str(), kRemoteSession, method, error, &reply.m, types, args...);
    poke();
    if (r < 0) return err(std::move(error));
    int fd = -1;
    if (sd_bus_message_read(reply.m, "h", &fd) < 0 || fd < 0) return err(std::string(method) + " gave no descriptor");
    // The descriptor read belongs to the reply and is closed with it, so a duplicate is returned.
    // Starting at 3 keeps it off the standard streams, and close-on-exec keeps it out of child
    // processes.
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return err(std::string(method) + ": dup failed");
    return own;
  }

  Result<std::vector<MutterDisplay>, std::string> read_layout_locked() {
    auto layout = read_layout(bus);
    // read_layout knows nothing of the session, so a lost connection is noted here; a mere bad
    // answer leaves the session open.
    if (!layout && sd_bus_is_open(bus) <= 0) closed = true;
    return layout;
  }

  static int on_stream_added(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<Impl*>(data);
    uint32_t node = 0;
    // Keyed by the path of the object that sent the signal, which is how open() finds the node of
    // each stream.
    if (sd_bus_message_read(m, "u", &node) >= 0) self->nodes[sd_bus_message_get_path(m)] = node;
    return 0;
  }
  static int on_closed(sd_bus_message*, void* data, sd_bus_error*) {
    static_cast<Impl*>(data)->closed = true;
    return 0;
  }
  static int on_owner_changed(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<Impl*>(data);
    // Both properties may be absent: the handler then gets an empty list, and false for ownership.
    std::vector<std::string> types;
    bool ours = false;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key;
      if (sd_bus_message_read(m, "s", &key) < 0) return 0;
      if (std::string_view(key) == "mime-types") {
        // A failed attempt to enter a variant of the wrong type leaves the read position where it
        // was, so the plain array can be tried next and any other type skipped.
        if (sd_bus_message_enter_container(m, 'v', "(as)") >= 0) {
          // Mutter sends the list as a one-member structure.
          if (sd_bus_message_enter_container(m, 'r', "as") >= 0) {
            read_strings(m, types);
            sd_bus_message_exit_container(m);
          }
          sd_bus_message_exit_container(m);
        } else if (sd_bus_message_enter_container(m, 'v', "as") >= 0) {
          read_strings(m, types);
          sd_bus_message_exit_container(m);
        } else {
          sd_bus_message_skip(m, "v");
        }
      } else if (std::string_view(key) == "session-is-owner") {
        int value = 0;
        if (sd_bus_message_read(m, "v", "b", &value) >= 0) ours = value != 0;
      } else {
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    if (self->clipboard.owner_changed) self->clipboard.owner_changed(types, ours);
    return 0;
  }
  // The serial identifies this transfer: it is what selection_write and selection_write_done take.
  // The MIME string belongs to the message and is gone after the handler returns, unless copied.
  static int on_transfer(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<Impl*>(data);
    const char* mime = nullptr;
    uint32_t serial = 0;
    if (sd_bus_message_read(m, "su", &mime, &serial) < 0) return 0;
    if (self->clipboard.transfer) self->clipboard.transfer(mime, serial);
    return 0;
  }

  // The match is in place when this returns, so signals caused by a later call are not missed. The
  // slot is kept for release in the destructor.
  int match_signal(const char* path, const char* iface, const char* member, sd_bus_message_handler_t handler) {
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_match_signal(bus, &slot, nullptr, path, iface, member, handler, this);
    if (r >= 0) slots.push_back(slot);
    return r;
  }
};

// Steps depend on each other: the session must exist before the cast can be tied to it, monitors
// are recorded before the start, and the nodes are named after it. A failure at some step returns
// its error, and destroying the Impl ends what was set up.
Result<std::shared_ptr<MutterSession>, std::string> MutterSession::open() {
  auto impl = std::make_unique<Impl>();
  int r = sd_bus_open_user(&impl->bus);
  if (r < 0) return err(std::string("no session bus (") + std::to_string(-r) + ")");
  impl->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) return err(std::string("eventfd failed"));
  std::string error;
  // Declared after impl, so on an early return the mutex is unlocked before the Impl that holds it
  // is destroyed.
  std::lock_guard lock(impl->mutex);
  Message created;
  if (impl->call(kRemoteDesktop, kRemoteDesktopPath, kRemoteDesktop, "CreateSession", error, &created.m, "") < 0)
    return err(std::move(error));
  const char* path = nullptr;
  if (sd_bus_message_read(created.m, "o", &path) < 0) return err(std::string("CreateSession gave no session"));
  impl->remote_path = path;
  impl->match_signal(path, kRemoteSession, "Closed", &Impl::on_closed);
  impl->match_signal(path, kRemoteSession, "SelectionOwnerChanged", &Impl::on_owner_changed);
  impl->match_signal(path, kRemoteSession, "SelectionTransfer", &Impl::on_transfer);

  char* session_id = nullptr;
  {
    BusError e;
    // The session id is what ties the screen cast to this remote desktop session, which lets
    // absolute pointer positions refer to its streams.
    r = sd_bus_get_property_string(impl->bus, kRemoteDesktop, path, kRemoteSession, "SessionId", &e.e, &session_id);
    if (r < 0) return err(call_failed("SessionId", e.e, r));
  }
  std::string id(session_id);
  free(session_id);
  Message cast;
  if (impl->call(kScreenCast, kScreenCastPath, kScreenCast, "CreateSession", error, &cast.m, "a{sv}", 1,
                 "remote-desktop-session-id", "s", id.c_str()) < 0)
    return err(std::move(error));
  if (sd_bus_message_read(cast.m, "o", &path) < 0) return err(std::string("CreateSession gave no screen cast"));
  impl->cast_path = path;

  auto layout = impl->read_layout_locked();
  if (!layout) return err(std::move(layout).error());
  if (layout.value().empty()) return err(std::string("no display attached"));
  for (const auto& d : layout.value()) {
    Message stream;
    // The cursor is requested as metadata beside the frames, not drawn into them.
    if (impl->call(kScreenCast, impl->cast_path.c_str(), kCastSession, "RecordMonitor", error, &stream.m, "sa{sv}",
                   d.connector.c_str(), 1, "cursor-mode", "u", kCursorMetadata) < 0)
      return err(std::move(error));
    if (sd_bus_message_read(stream.m, "o", &path) < 0) return err(std::string("RecordMonitor gave no stream"));
    // Subscribed before Start, because the announcement may come as soon as the session runs.
    impl->match_signal(path, kCastStream, "PipeWireStreamAdded", &Impl::on_stream_added);
    impl->streams.push_back(Stream{d.info, d.connector, path, 0});
  }
  {
    Message started;
    // Starting the remote desktop session starts the tied screen cast too, so the cast gets no
    // start call of its own.
    if (impl->call(kRemoteDesktop, impl->remote_path.c_str(), kRemoteSession, "Start", error, &started.m, "") < 0)
      return err(std::move(error));
  }
  // Each stream names its node once the session runs.
  const auto deadline = std::chrono::steady_clock::now() + kStreamsWait;
  for (;;) {
    // Dispatch comes before the wait: announcements that arrived during the Start call are already
    // queued. The signal thread does not exist yet, so this loop does its work.
    impl->process_locked();
    if (impl->closed) return err(std::string("the remote desktop session closed at its start"));
    if (impl->nodes.size() >= impl->streams.size()) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return err(std::string("the screen cast named no PipeWire stream"));
    sd_bus_wait(impl->bus, uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count()));
  }
  // Matched by object path, since the announcements may come in another order than the streams
  // were made.
  for (auto& s : impl->streams) s.node_id = impl->nodes[s.object_path];
  // The compositor makes its virtual pointer and keyboard at their first event, and that event
  // only makes them: the technician's first move and first key would be lost. A move by nothing
  // and key code 0 (no key) make them now.
  {
    const char* at = impl->remote_path.c_str();
    Message moved, down, up;
    if (impl->call(kRemoteDesktop, at, kRemoteSession, "NotifyPointerMotionRelative", error, &moved.m, "dd", 0.0, 0.0) < 0 ||
        impl->call(kRemoteDesktop, at, kRemoteSession, "NotifyKeyboardKeycode", error, &down.m, "ub", 0u, 1) < 0 ||
        impl->call(kRemoteDesktop, at, kRemoteSession, "NotifyKeyboardKeycode", error, &up.m, "ub", 0u, 0) < 0)
      return err(std::move(error));
  }
  // Ownership moves into the session below, so the thread gets a plain pointer. It stays valid
  // because ~Impl joins the thread before the members go. The thread first waits for the mutex,
  // which is held until this function returns.
  Impl* raw = impl.get();
  raw->thread = std::thread([raw] { raw->run(); });
  return std::shared_ptr<MutterSession>(new MutterSession(std::move(impl)));
}

MutterSession::MutterSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs to delete it.
MutterSession::~MutterSession() = default;

// Takes no lock, so it can be polled during a long call. A lost connection shows only once a call
// or the signal thread has noticed it.
bool MutterSession::alive() const { return !impl_->closed; }

// Asks Mutter afresh, so the result can differ from the streams, which are fixed when the session
// opens. Empty when the session is closed or the layout cannot be read.
std::vector<DisplayInfo> MutterSession::displays() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->closed) return {};
  auto layout = impl_->read_layout_locked();
  impl_->poke();
  if (!layout) return {};
  std::vector<DisplayInfo> out;
  for (const auto& d : layout.value()) out.push_back(d.info);
  return out;
}

// With an id, only the stream of that display will do, and an unknown id gives nothing. Without
// one, the primary display is taken, or failing that a display at the origin (0, 0).
std::optional<MutterSession::Stream> MutterSession::stream_for(std::optional<uint32_t> display_id) const {
  std::lock_guard lock(impl_->mutex);
  const Stream* fallback = nullptr;
  for (const auto& s : impl_->streams) {
    if (display_id) {
      if (s.display.id == *display_id) return s;
    } else if (s.display.primary) {
      return s;
    } else if (s.display.left == 0 && s.display.top == 0) {
      fallback = &s;
    }
  }
  if (fallback) return *fallback;
  return std::nullopt;
}

std::vector<MutterSession::Stream> MutterSession::streams() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->streams;
}

// The path must be the object_path of one of this session's streams; the position is relative to
// that stream.
Result<void, std::string> MutterSession::pointer_motion_absolute(const std::string& stream_path, double x, double y) {
  return impl_->simple_call("remote", "NotifyPointerMotionAbsolute", "sdd", stream_path.c_str(), x, y);
}
Result<void, std::string> MutterSession::pointer_motion_relative(double dx, double dy) {
  return impl_->simple_call("remote", "NotifyPointerMotionRelative", "dd", dx, dy);
}
Result<void, std::string> MutterSession::pointer_button(int32_t evdev_button, bool down) {
  // The flag goes as an int because that is what sd-bus reads for a D-Bus boolean.
  return impl_->simple_call("remote", "NotifyPointerButton", "ib", evdev_button, int(down));
}
Result<void, std::string> MutterSession::pointer_axis_discrete(uint32_t axis, int32_t steps) {
  return impl_->simple_call("remote", "NotifyPointerAxisDiscrete", "ui", axis, steps);
}
Result<void, std::string> MutterSession::keyboard_keycode(uint32_t evdev_code, bool down) {
  return impl_->simple_call("remote", "NotifyKeyboardKeycode", "ub", evdev_code, int(down));
}
Result<void, std::string> MutterSession::keyboard_keysym(uint32_t keysym, bool down) {
  return impl_->simple_call("remote", "NotifyKeyboardKeysym", "ub", keysym, int(down));
}

Result<void, std::string> MutterSession::enable_clipboard(MutterClipboardEvents events) {
  {
    // The handlers are in place before the call, since the first owner signal may follow at once.
    // The lock has its own block because simple_call takes the same mutex, which is not recursive.
    std::lock_guard lock(impl_->mutex);
    impl_->clipboard = std::move(events);
  }
  // The 0 is the number of entries: an empty options dictionary.
  return impl_->simple_call("remote", "EnableClipboard", "a{sv}", 0);
}

void MutterSession::disable_clipboard() {
  (void)impl_->simple_call("remote", "DisableClipboard", "");
  // The handlers are cleared after the call, so a signal dispatched in between still finds them;
  // later ones meet empty handlers, which are tested before use.
  std::lock_guard lock(impl_->mutex);
  impl_->clipboard = {};
}

// Builds the message piece by piece, because a list whose length is known only at run time does
// not fit the fixed arguments of Impl::call. Once a step fails, r stays negative and the remaining
// steps are skipped.
Result<void, std::string> MutterSession::set_selection(const std::vector<std::string>& mime_types) {
  std::string error;
  std::lock_guard lock(impl_->mutex);
  if (impl_->closed) return err(std::string("SetSelection failed: the session is closed"));
  Message m;
  int r = sd_bus_message_new_method_call(impl_->bus, &m.m, kRemoteDesktop, impl_->remote_path.c_str(), kRemoteSession,
                                         "SetSelection");
  if (r >= 0) r = sd_bus_message_open_container(m.m, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_open_container(m.m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m.m, "s", "mime-types");
  // The list goes as a plain array here (the owner-change signal wraps it in a structure).
  if (r >= 0) r = sd_bus_message_open_container(m.m, 'v', "as");
  if (r >= 0) r = sd_bus_message_open_container(m.m, 'a', "s");
  for (const auto& t : mime_types)
    if (r >= 0) r = sd_bus_message_append(m.m, "s", t.c_str());
  // Closes, from the inside out, the string array, the variant, the dictionary entry and the
  // dictionary.
  for (int i = 0; i < 4 && r >= 0; ++i) r = sd_bus_message_close_container(m.m);
  BusError e;
  Message reply;
  if (r >= 0) r = sd_bus_call(impl_->bus, m.m, kCallTimeoutUs, &e.e, &reply.m);
  impl_->poke();
  if (r < 0) return err(call_failed("SetSelection", e.e, r));
  return {};
}

// The caller owns the returned descriptor and must close it after reading the content.
Result<int, std::string> MutterSession::selection_read(const std::string& mime_type) {
  return impl_->descriptor_call("SelectionRead", "s", mime_type.c_str());
}

// Takes the serial from the transfer handler. The caller writes the content to the descriptor,
// closes it and then reports through selection_write_done.
Result<int, std::string> MutterSession::selection_write(uint32_t serial) {
  return impl_->descriptor_call("SelectionWrite", "u", serial);
}

void MutterSession::selection_write_done(uint32_t serial, bool success) {
  (void)impl_->simple_call("remote", "SelectionWriteDone", "ub", serial, int(success));
}

LockState MutterSession::screensaver_state() {
  std::lock_guard lock(impl_->mutex);
  const auto now = std::chrono::steady_clock::now();
  // The cached answer is tested before the closed flag, so it may still be given for up to a
  // second after the session closes.
  if (impl_->screensaver && now - impl_->screensaver_at < kScreenSaverRecheck) return *impl_->screensaver;
  if (impl_->closed) return LockState::Unknown;
  BusError e;
  Message reply, call;
  // Built here and not through Impl::call, which turns the error into text; the error's name is
  // needed below to tell a missing screen saver from a failed question.
  int r = sd_bus_message_new_method_call(impl_->bus, &call.m, kScreenSaver, kScreenSaverPath, kScreenSaver, "GetActive");
  if (r >= 0) r = sd_bus_call(impl_->bus, call.m, kCallTimeoutUs, &e.e, &reply.m);
  impl_->poke();
  LockState state = LockState::Unknown;
  int active = 0;
  if (r >= 0 && sd_bus_message_read(reply.m, "b", &active) >= 0) {
    state = active ? LockState::Locked : LockState::Unlocked;
  } else if (sd_bus_error_has_name(&e.e, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
             sd_bus_error_has_name(&e.e, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
    // A compositor without a shell has no screen saver to lock it; logind's hint still counts.
    state = LockState::Unlocked;
  }
  // Unknown is stored as well, so a failing screen saver is not asked on each call. The age counts
  // from before the question was sent.
  impl_->screensaver = state;
  impl_->screensaver_at = now;
  return state;
}

namespace {

// Presents the session's screen saver as a SessionLock. The shared pointer keeps the session, and
// with it the bus and its thread, alive as long as the lock object.
class MutterScreenSaverLock final : public SessionLock {
 public:
  explicit MutterScreenSaverLock(std::shared_ptr<MutterSession> session) : session_(std::move(session)) {}
  LockState lock_state() override { return session_->screensaver_state(); }

 private:
  std::shared_ptr<MutterSession> session_;
};

}  // namespace

// Uses a short-lived connection of its own, so displays can be listed without opening a remote
// desktop session. A failure and a machine without displays both give an empty list.
std::vector<DisplayInfo> mutter_list_displays() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return {};
  auto layout = read_layout(bus);
  sd_bus_flush_close_unref(bus);
  std::vector<DisplayInfo> out;
  if (layout)
    for (const auto& d : layout.value()) out.push_back(d.info);
  return out;
}

std::unique_ptr<SessionLock> mutter_session_lock(std::shared_ptr<MutterSession> session) {
  auto screen = std::make_unique<MutterScreenSaverLock>(std::move(session));
  auto logind = own_logind_session();
  // Without a logind session for this process the screen saver is the sole source; otherwise both
  // are combined.
  if (!logind) return screen;
  return locked_if_either(std::move(screen), std::make_unique<LogindLockHint>(std::move(logind)));
}

}  // namespace vq::media
