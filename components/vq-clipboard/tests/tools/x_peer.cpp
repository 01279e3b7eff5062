/*
 * Plays both sides of an X selection transfer over xcb. The owner side takes CLIPBOARD in its
 * constructor, then a thread answers requests by writing properties on the requestor's window, in
 * pieces when an item is large. The paste side asks for one target on a fresh connection and
 * collects the answer from its own window until a deadline. In a transfer by pieces, deleting the
 * property is the signal for the next piece, so the reader deletes what it reads and the owner
 * watches for deletions. The owner's connection and State are set up before its thread starts and
 * released after it is joined; the flags and counters that callers read meanwhile are atomics.
 */
#include "x_peer.hpp"

#include <poll.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>

namespace vq::clipboard::testing {

namespace {

// xcb hands out replies and events as malloc'd blocks, so they must go back through free, not
// delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// The 0 asks the server to create the atom if it does not exist yet, so XCB_NONE means the request
// failed.
xcb_atom_t intern(xcb_connection_t* c, const std::string& name) {
  Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(name.size()), name.c_str()), nullptr));
  return r ? r->atom : XCB_NONE;
}

std::string atom_name(xcb_connection_t* c, xcb_atom_t atom) {
  Reply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
  if (!r) return {};
  return std::string(xcb_get_atom_name_name(r.get()), std::size_t(xcb_get_atom_name_name_length(r.get())));
}

// The window is never mapped; it serves as selection owner or as the place where pasted data
// arrives. Property changes are selected at creation, so a paste misses none of them.
xcb_window_t make_window(xcb_connection_t* c) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t w = xcb_generate_id(c);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  return w;
}

// A whole property, deleted once read; its type through `type`.
Bytes read_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t p, xcb_atom_t* type) {
  // A read of length 0 that deletes nothing: it yields the type, and the full size in bytes_after.
  Reply<xcb_get_property_reply_t> head(
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, p, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr));
  if (!head) return {};
  *type = head->type;
  // Lengths are requested in 4-byte units, so 10 bytes ask for 3. Reading to the end with the
  // delete flag set removes the property, which an INCR sender waits for.
  Reply<xcb_get_property_reply_t> all(xcb_get_property_reply(
      c, xcb_get_property(c, 1, w, p, XCB_GET_PROPERTY_TYPE_ANY, 0, (head->bytes_after + 3) / 4), nullptr));
  if (!all) return {};
  const auto* d = static_cast<const std::uint8_t*>(xcb_get_property_value(all.get()));
  return Bytes(d, d + xcb_get_property_value_length(all.get()));
}

}  // namespace

struct PeerOwner::State {
  xcb_connection_t* c = nullptr;
  xcb_window_t window = 0;
  xcb_atom_t clipboard = 0, targets = 0, incr = 0;
  std::map<xcb_atom_t, Bytes> items;
  std::size_t incr_above = 0;
  // One INCR transfer under way, identified by requestor window and property. `data` points into
  // `items`, which must therefore stay unchanged while the thread runs.
  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property, type;
    const Bytes* data;
    std::size_t offset;
  };
  std::list<Transfer> transfers;
};

PeerOwner::PeerOwner(const std::string& display, std::map<std::string, Bytes> items, std::size_t incr_above)
    : s_(new State) {
  s_->c = xcb_connect(display.c_str(), nullptr);
  // Leaves owning_ false and starts no thread; the destructor copes with that through joinable().
  if (xcb_connection_has_error(s_->c)) return;
  s_->clipboard = intern(s_->c, "CLIPBOARD");
  s_->targets = intern(s_->c, "TARGETS");
  s_->incr = intern(s_->c, "INCR");
  for (auto& [name, bytes] : items) s_->items[intern(s_->c, name)] = std::move(bytes);
  s_->incr_above = incr_above;
  s_->window = make_window(s_->c);
  xcb_set_selection_owner(s_->c, s_->window, s_->clipboard, XCB_CURRENT_TIME);
  // Taking the selection has no reply of its own, so ownership is confirmed by asking the server
  // who holds it.
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(s_->c, xcb_get_selection_owner(s_->c, s_->clipboard), nullptr));
  owning_ = owner && owner->owner == s_->window;
  thread_ = std::thread([this] { run(); });
}

// The thread must be joined first, since run() uses both the connection and State. Disconnecting
// also destroys the window and so gives up the selection.
PeerOwner::~PeerOwner() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  xcb_disconnect(s_->c);
  delete s_;
}

void PeerOwner::run() {
  xcb_connection_t* c = s_->c;
  while (!stop_ && !xcb_connection_has_error(c)) {
    Reply<xcb_generic_event_t> ev(xcb_poll_for_event(c));
    if (!ev) {
      xcb_flush(c);
      pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
      // The 20 ms limit bounds how long the destructor waits for the loop to notice stop_.
      poll(&fd, 1, 20);
      continue;
    }
    // The top bit marks events that came through SendEvent and has to be masked off before
    // comparing types.
    const std::uint8_t type = ev->response_type & 0x7f;
    if (type == XCB_SELECTION_CLEAR) {
      // New requests are refused from here on, but transfers already begun go on, as the property
      // branch does not look at owning_.
      owning_ = false;
    } else if (type == XCB_SELECTION_REQUEST) {
      auto* r = reinterpret_cast<xcb_selection_request_event_t*>(ev.get());
      xcb_selection_notify_event_t n{};
      n.response_type = XCB_SELECTION_NOTIFY;
      n.time = r->time;
      n.requestor = r->requestor;
      n.selection = r->selection;
      n.target = r->target;
      // Stays XCB_NONE, which tells the requestor it was refused, unless a branch below writes the
      // data.
      n.property = XCB_NONE;
      // Older clients may name no property; by convention the target atom then serves as one.
      const xcb_atom_t property = r->property ? r->property : r->target;
      if (owning_ && r->target == s_->targets) {
        std::vector<xcb_atom_t> list{s_->targets};
        for (auto& [a, b] : s_->items) list.push_back(a);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, property, XCB_ATOM_ATOM, 32,
                            std::uint32_t(list.size()), list.data());
        n.property = property;
      } else if (auto it = s_->items.find(r->target); owning_ && it != s_->items.end()) {
        const Bytes& data = it->second;
        if (data.size() > s_->incr_above) {
          const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
          // Must come before the INCR announcement, or the requestor's deletion of it could go
          // unseen and the transfer would never start.
          xcb_change_window_attributes(c, r->requestor, XCB_CW_EVENT_MASK, &mask);
          const std::uint32_t size = std::uint32_t(data.size());
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, property, s_->incr, 32, 1, &size);
          s_->transfers.push_back({r->requestor, property, r->target, &data, 0});
        } else {
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, property, r->target, 8,
                              std::uint32_t(data.size()), data.data());
          ++served_;
        }
        n.property = property;
      }
      // Sent after the property is written, so the data or the INCR announcement is in place when
      // the requestor reads it.
      xcb_send_event(c, 0, r->requestor, 0, reinterpret_cast<const char*>(&n));
      xcb_flush(c);
    } else if (type == XCB_PROPERTY_NOTIFY) {
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev.get());
      if (p->state != XCB_PROPERTY_DELETE) continue;
      for (auto it = s_->transfers.begin(); it != s_->transfers.end(); ++it) {
        if (it->requestor != p->window || it->property != p->atom) continue;
        // With incr_above 256, an item of 600 bytes goes as 256, 256, 88 and then 0. The empty
        // piece ends the transfer, so the entry is erased and counted once that is written.
        const std::size_t n = std::min(s_->incr_above, it->data->size() - it->offset);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type, 8, std::uint32_t(n),
                            it->data->data() + it->offset);
        it->offset += n;
        if (n == 0) {
          ++served_;
          ++served_in_pieces_;
          s_->transfers.erase(it);
        }
        xcb_flush(c);
        break;
      }
    }
  }
}

Pasted paste(const std::string& display, const std::string& target, std::chrono::milliseconds wait) {
  Pasted out;
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return out;
  }
  const xcb_atom_t clipboard = intern(c, "CLIPBOARD"), wanted = intern(c, target), incr = intern(c, "INCR"),
                   property = intern(c, "PEER_PASTE");
  const xcb_window_t w = make_window(c);
  xcb_convert_selection(c, w, clipboard, wanted, property, XCB_CURRENT_TIME);
  xcb_flush(c);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The next event of `type` for our window, until the deadline.
  auto next = [&](std::uint8_t type) -> Reply<xcb_generic_event_t> {
    for (;;) {
      while (Reply<xcb_generic_event_t> ev{xcb_poll_for_event(c)}) {
        // Events that do not match are dropped. While waiting for the SelectionNotify this
        // discards the property change of the INCR announcement, which would otherwise pass for
        // the first piece.
        if ((ev->response_type & 0x7f) != type) continue;
        if (type == XCB_PROPERTY_NOTIFY) {
          auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev.get());
          // Our own deletions raise property events too; the check for a new value skips them.
          if (p->window != w || p->atom != property || p->state != XCB_PROPERTY_NEW_VALUE) continue;
        }
        return ev;
      }
      // Worked out anew on each pass, so unrelated events cannot stretch the wait beyond the
      // deadline.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0 || xcb_connection_has_error(c)) return nullptr;
      pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
      poll(&fd, 1, int(left));
    }
  };
  if (auto ev = next(XCB_SELECTION_NOTIFY)) {
    auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(ev.get());
    if (n->property != XCB_NONE) {
      xcb_atom_t type = XCB_NONE;
      Bytes first = read_property(c, w, property, &type);
      if (type == incr) {
        // Reading deleted the property: the pieces follow.
        out.in_pieces = true;
        for (;;) {
          // On a timeout the pieces received so far stay in `data`, but `ok` remains false.
          if (!next(XCB_PROPERTY_NOTIFY)) break;
          Bytes piece = read_property(c, w, property, &type);
          if (piece.empty()) {
            out.ok = true;
            break;
          }
          out.data.insert(out.data.end(), piece.begin(), piece.end());
        }
      } else {
        out.ok = type != XCB_NONE;
        out.data = std::move(first);
      }
      // read_property overwrites `type` each time, so after INCR this names the type of the last
      // piece read rather than INCR itself.
      out.type = atom_name(c, type);
    }
  }
  xcb_disconnect(c);
  return out;
}

std::vector<std::string> paste_targets(const std::string& display) {
  std::vector<std::string> names;
  auto p = paste(display, "TARGETS");
  if (!p.ok || p.data.size() % 4) return names;
  // Atoms belong to the server, not to a connection, so those received by paste() can be named
  // over this one.
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  for (std::size_t i = 0; i + 4 <= p.data.size(); i += 4) {
    xcb_atom_t a;
    std::memcpy(&a, p.data.data() + i, 4);
    names.push_back(atom_name(c, a));
  }
  xcb_disconnect(c);
  return names;
}

}  // namespace vq::clipboard::testing
