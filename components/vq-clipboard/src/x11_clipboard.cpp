// The CLIPBOARD selection of an X display. One connection and one thread ("vq-clip-x11") do
// all the X work: they serve our content to other clients while we own the selection (small
// items at once, large ones in INCR pieces no larger than the server's maximum request), count
// every change of the selection's owner (XFixes) as the clipboard's sequence number, and fetch
// what other owners offer. The clipboard thread's calls hand their work to that thread and wait.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clipboard_images.hpp"
#include "clipboard_text.hpp"
#include "vq-clipboard/clipboard_access.hpp"
#include "vq-core/thread_names.hpp"
#include "x11_clipboard.hpp"

namespace vq::clipboard {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// How long an owner may take to answer a request, and between two pieces of an incremental
// transfer (either way) before it is given up.
constexpr auto kAnswerWait = 1000ms;
constexpr auto kPieceWait = 2000ms;
// However its owner answers, a read ends within this time: the session's end waits for it.
constexpr auto kReadTime = 10'000ms;
// The longest text data worth fetching: three bytes of UTF-8 per UTF-16 unit that still fits.
constexpr std::size_t kTextFetchLimit = 3 * (kTextReadLimitUtf16Bytes / 2 - 1);
constexpr std::size_t kTargetsFetchLimit = 64 * 1024;
constexpr std::size_t kBmpFileHeader = 14;

struct Atoms {
  xcb_atom_t clipboard = 0, targets = 0, timestamp = 0, incr = 0, utf8_string = 0, text = 0,
             text_plain_utf8 = 0, image_png = 0, image_bmp = 0, image_x_bmp = 0, image_x_ms_bmp = 0,
             transfer = 0, clock = 0;
};

// What we own: the content, and the forms other clients may ask for.
struct Held {
  ClipboardContent::Kind kind = ClipboardContent::Kind::nothing;
  std::shared_ptr<const Bytes> main;  // UTF-8 text or the PNG file
  std::shared_ptr<const Bytes> bmp;   // a PNG's pixels as a BMP file, made when first asked for
  bool bmp_refused = false;           // the PNG does not decode within the budget
  std::shared_ptr<const Bytes> latin1;  // text as STRING, made when first asked for
};

// One item we send to another client in pieces (INCR): one per requestor window and property.
// A new request for the same pair ends it, and so does the window's end (the server may give
// its id to another client's window).
struct Outgoing {
  xcb_window_t requestor = 0;
  xcb_atom_t property = 0, type = 0;
  std::shared_ptr<const Bytes> data;
  std::size_t offset = 0;
  TimePoint deadline;
};

// What a read fetches and how its data becomes content.
enum class Form : std::uint8_t { targets, utf8, latin1, png, bmp };

struct Reading {
  std::promise<ClipboardContent> done;
  xcb_window_t window = 0;  // our requestor window for this read alone
  Form form = Form::targets;
  bool incremental = false;
  bool blind = false;  // the owner gave no TARGETS; UTF8_STRING is tried as is
  Bytes buffer;
  std::size_t limit = 0;
  TimePoint deadline;
  TimePoint give_up;

  // The next answer or piece is due within `wait`, and the whole read within kReadTime.
  void expect_within(std::chrono::milliseconds wait) { deadline = std::min(SteadyClock::now() + wait, give_up); }
};

std::size_t limit_of(Form form) {
  switch (form) {
    case Form::targets: return kTargetsFetchLimit;
    case Form::utf8:
    case Form::latin1: return kTextFetchLimit;
    case Form::png: return kPngLimit;
    case Form::bmp: return kDibReadLimit + kBmpFileHeader;
  }
  return 0;
}

class X11Clipboard final : public ClipboardAccess {
 public:
  static std::unique_ptr<X11Clipboard> open(const std::string& display_name, std::size_t served_budget);
  ~X11Clipboard() override;

  std::uint32_t clipboard_sequence() override { return sequence_.load(); }
  ClipboardContent read_clipboard() override;
  WriteOutcome write_clipboard(const ClipboardContent& content) override;

 private:
  X11Clipboard(xcb_connection_t* c, xcb_screen_t* screen, std::size_t served_budget)
      : c_(c), screen_(screen), served_budget_(served_budget) {}
  bool set_up();
  void run();
  // Work handed over by the caller's thread, run on the X thread.
  void post(std::function<void()> job);

  void dispatch(xcb_generic_event_t* ev);
  void drain_events();
  // Waits for one event that `wanted` accepts, handling the others, until `deadline`.
  Reply<xcb_generic_event_t> wait_for(const std::function<bool(xcb_generic_event_t*)>& wanted,
                                      TimePoint deadline);
  bool broken() const { return xcb_connection_has_error(c_) != 0; }

  // Serving.
  void on_selection_request(const xcb_selection_request_event_t& ev);
  void on_selection_clear(const xcb_selection_clear_event_t& ev);
  void on_property(const xcb_property_notify_event_t& ev);
  void send_piece(Outgoing& out);
  std::list<Outgoing>::iterator end_transfer(std::list<Outgoing>::iterator it);
  void watch_window(xcb_window_t window, bool on);
  // The bytes held for other clients' pastes: the content's forms and older content that
  // transfers still send.
  std::size_t served_bytes() const;
  bool current(const std::shared_ptr<const Bytes>& data) const;
  // Ends transfers of older content, oldest first, until `extra` more bytes fit the budget.
  void keep_within_budget(std::size_t extra);
  std::optional<std::pair<xcb_atom_t, std::shared_ptr<const Bytes>>> data_for(xcb_atom_t target);
  std::vector<xcb_atom_t> offered_targets() const;

  // Writing.
  WriteOutcome write_now(const ClipboardContent& content);
  std::optional<xcb_timestamp_t> server_time();

  // Reading.
  void start_read(std::promise<ClipboardContent> done);
  void ask(Form form, xcb_atom_t target);
  void on_selection_notify(const xcb_selection_notify_event_t& ev);
  void took_data(Bytes data, xcb_atom_t type);
  void finish_read(ClipboardContent content);
  std::optional<Bytes> take_property(xcb_window_t window, xcb_atom_t property, std::size_t limit,
                                     xcb_atom_t* type, bool* too_large);

  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  std::size_t served_budget_;
  xcb_window_t window_ = 0;  // owns the selection and hears of its changes
  Atoms atoms_;
  std::uint8_t xfixes_event_ = 0;
  std::size_t piece_ = 0;  // the largest item sent whole, and the size of INCR pieces
  int wake_ = -1;
  std::thread thread_;

  std::mutex jobs_mutex_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;

  std::atomic<std::uint32_t> sequence_{0};

  // X thread only.
  std::shared_ptr<Held> held_;
  xcb_timestamp_t owned_since_ = 0;
  std::list<Outgoing> outgoing_;
  std::optional<Reading> reading_;
  std::deque<std::promise<ClipboardContent>> reads_waiting_;
};

std::unique_ptr<X11Clipboard> X11Clipboard::open(const std::string& display_name, std::size_t served_budget) {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &screen_number);
  if (!c) return nullptr;
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem || !it.data) {
    xcb_disconnect(c);
    return nullptr;
  }
  std::unique_ptr<X11Clipboard> self(new X11Clipboard(c, it.data, served_budget));
  if (!self->set_up()) return nullptr;
  return self;
}

bool X11Clipboard::set_up() {
  const char* names[] = {"CLIPBOARD",  "TARGETS",      "TIMESTAMP",  "INCR",
                         "UTF8_STRING", "TEXT",        "text/plain;charset=utf-8",
                         "image/png",  "image/bmp",    "image/x-bmp", "image/x-MS-bmp",
                         "VQ_CLIPBOARD_TRANSFER",      "VQ_CLIPBOARD_CLOCK"};
  xcb_atom_t* slots[] = {&atoms_.clipboard,   &atoms_.targets,   &atoms_.timestamp,       &atoms_.incr,
                         &atoms_.utf8_string, &atoms_.text,      &atoms_.text_plain_utf8, &atoms_.image_png,
                         &atoms_.image_bmp,   &atoms_.image_x_bmp, &atoms_.image_x_ms_bmp, &atoms_.transfer,
                         &atoms_.clock};
  static_assert(std::size(names) == std::size(slots));
  std::vector<xcb_intern_atom_cookie_t> cookies;
  for (const char* n : names) cookies.push_back(xcb_intern_atom(c_, 0, std::uint16_t(std::strlen(n)), n));
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c_, cookies[i], nullptr));
    if (!r) return false;
    *slots[i] = r->atom;
  }
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_xfixes_id);
  if (!ext || !ext->present) return false;
  Reply<xcb_xfixes_query_version_reply_t> version(
      xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 5, 0), nullptr));
  if (!version || version->major_version < 1) return false;
  xfixes_event_ = ext->first_event;

  window_ = xcb_generate_id(c_);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen_->root, -10, -10, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  xcb_xfixes_select_selection_input(c_, window_, atoms_.clipboard,
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  // A ChangeProperty carries 24 bytes besides its data.
  const std::size_t max_request = std::size_t(xcb_get_setup(c_)->maximum_request_length) * 4;
  piece_ = max_request > 1024 ? max_request - 24 : 1000;
  Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  if (!sync || broken()) return false;

  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return false;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

X11Clipboard::~X11Clipboard() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(jobs_mutex_);
      stopping_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (wake_ >= 0) close(wake_);
  xcb_disconnect(c_);
}

void X11Clipboard::post(std::function<void()> job) {
  {
    std::lock_guard lock(jobs_mutex_);
    jobs_.push_back(std::move(job));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
}

ClipboardContent X11Clipboard::read_clipboard() {
  std::promise<ClipboardContent> done;
  auto result = done.get_future();
  auto shared = std::make_shared<std::promise<ClipboardContent>>(std::move(done));
  post([this, shared] { start_read(std::move(*shared)); });
  return result.get();
}

WriteOutcome X11Clipboard::write_clipboard(const ClipboardContent& content) {
  std::promise<WriteOutcome> done;
  auto result = done.get_future();
  post([this, &content, &done] { done.set_value(write_now(content)); });
  return result.get();
}

void X11Clipboard::run() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);  // a server that went away fails writes instead
  pthread_setname_np(pthread_self(), vq::core::thread_name::kClipboardX11.c_str());
  for (;;) {
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(jobs_mutex_);
      if (stopping_) break;
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job();
    drain_events();
    // Given up: an owner that stopped answering, a requestor that stopped taking pieces.
    const auto now = SteadyClock::now();
    if (reading_ && now >= reading_->deadline) finish_read({});
    for (auto it = outgoing_.begin(); it != outgoing_.end();) it = now < it->deadline ? std::next(it) : end_transfer(it);
    if (broken()) {
      if (reading_) finish_read({});
      outgoing_.clear();
      held_.reset();
    }
    drain_events();
    xcb_flush(c_);

    std::optional<TimePoint> next;
    if (reading_) next = reading_->deadline;
    for (const auto& o : outgoing_) next = next ? std::min(*next, o.deadline) : o.deadline;
    int timeout = -1;
    if (next) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - SteadyClock::now()).count();
      timeout = int(std::clamp<long long>(left, 0, 60'000));
    }
    pollfd fds[2] = {{wake_, POLLIN, 0}, {broken() ? -1 : xcb_get_file_descriptor(c_), POLLIN, 0}};
    poll(fds, 2, timeout);
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] auto n = read(wake_, &count, sizeof count);
    }
  }
  // Whoever still waits gets an answer.
  if (reading_) finish_read({});
  for (auto& p : reads_waiting_) p.set_value({});
  reads_waiting_.clear();
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(jobs_mutex_);
    jobs.swap(jobs_);
  }
  for (auto& job : jobs) job();
  if (reading_) finish_read({});
  for (auto& p : reads_waiting_) p.set_value({});
}

void X11Clipboard::drain_events() {
  while (Reply<xcb_generic_event_t> ev{xcb_poll_for_event(c_)}) dispatch(ev.get());
}

Reply<xcb_generic_event_t> X11Clipboard::wait_for(const std::function<bool(xcb_generic_event_t*)>& wanted,
                                                  TimePoint deadline) {
  for (;;) {
    while (Reply<xcb_generic_event_t> ev{xcb_poll_for_event(c_)}) {
      if (wanted(ev.get())) return ev;
      dispatch(ev.get());
    }
    if (broken()) return nullptr;
    xcb_flush(c_);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return nullptr;
    pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
    poll(&fd, 1, int(std::min<long long>(left, 60'000)));
  }
}

void X11Clipboard::dispatch(xcb_generic_event_t* ev) {
  const std::uint8_t type = ev->response_type & 0x7f;
  if (type == 0) return;  // an error of a request to a window that has gone: nothing to do
  if (xfixes_event_ && type == xfixes_event_ + XCB_XFIXES_SELECTION_NOTIFY) {
    auto* n = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(ev);
    if (n->selection == atoms_.clipboard) sequence_.fetch_add(1);
    return;
  }
  switch (type) {
    case XCB_SELECTION_REQUEST:
      on_selection_request(*reinterpret_cast<xcb_selection_request_event_t*>(ev));
      break;
    case XCB_SELECTION_CLEAR:
      on_selection_clear(*reinterpret_cast<xcb_selection_clear_event_t*>(ev));
      break;
    case XCB_SELECTION_NOTIFY:
      on_selection_notify(*reinterpret_cast<xcb_selection_notify_event_t*>(ev));
      break;
    case XCB_PROPERTY_NOTIFY:
      on_property(*reinterpret_cast<xcb_property_notify_event_t*>(ev));
      break;
    case XCB_DESTROY_NOTIFY: {
      // A requestor gone in the middle of a transfer: what was left for it goes nowhere.
      const xcb_window_t gone = reinterpret_cast<xcb_destroy_notify_event_t*>(ev)->window;
      for (auto it = outgoing_.begin(); it != outgoing_.end();) it = it->requestor == gone ? end_transfer(it) : std::next(it);
      break;
    }
    default:
      break;
  }
}

// ---- serving ----

std::vector<xcb_atom_t> X11Clipboard::offered_targets() const {
  std::vector<xcb_atom_t> out{atoms_.targets, atoms_.timestamp};
  if (!held_) return out;
  if (held_->kind == ClipboardContent::Kind::text) {
    out.insert(out.end(), {atoms_.utf8_string, atoms_.text_plain_utf8, XCB_ATOM_STRING, atoms_.text});
  } else if (held_->kind == ClipboardContent::Kind::png) {
    out.push_back(atoms_.image_png);
    if (!held_->bmp_refused) out.push_back(atoms_.image_bmp);
  }
  return out;
}

std::optional<std::pair<xcb_atom_t, std::shared_ptr<const Bytes>>> X11Clipboard::data_for(xcb_atom_t target) {
  if (!held_) return std::nullopt;
  if (held_->kind == ClipboardContent::Kind::text) {
    if (target == atoms_.utf8_string || target == atoms_.text) return std::pair(atoms_.utf8_string, held_->main);
    if (target == atoms_.text_plain_utf8) return std::pair(atoms_.text_plain_utf8, held_->main);
    if (target == XCB_ATOM_STRING) {
      if (!held_->latin1) {
        const auto& t = *held_->main;
        held_->latin1 = std::make_shared<const Bytes>(
            latin1_from_utf8(std::string_view(reinterpret_cast<const char*>(t.data()), t.size())));
      }
      return std::pair(xcb_atom_t(XCB_ATOM_STRING), held_->latin1);
    }
  } else if (held_->kind == ClipboardContent::Kind::png) {
    if (target == atoms_.image_png) return std::pair(atoms_.image_png, held_->main);
    if (target == atoms_.image_bmp) {
      if (!held_->bmp && !held_->bmp_refused) {
        keep_within_budget(png_bmp_file_size(*held_->main).value_or(0));
        auto file = png_to_bmp_file(*held_->main, kBitmapDecodeBudget);
        if (file) held_->bmp = std::make_shared<const Bytes>(std::move(*file));
        else held_->bmp_refused = true;
      }
      if (held_->bmp) return std::pair(atoms_.image_bmp, held_->bmp);
    }
  }
  return std::nullopt;
}

void X11Clipboard::watch_window(xcb_window_t window, bool on) {
  if (!on) {
    for (const auto& o : outgoing_)
      if (o.requestor == window) return;  // still sending it another item
  }
  const std::uint32_t mask =
      on ? XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY : XCB_EVENT_MASK_NO_EVENT;
  xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &mask);
}

std::list<Outgoing>::iterator X11Clipboard::end_transfer(std::list<Outgoing>::iterator it) {
  const xcb_window_t requestor = it->requestor;
  auto next = outgoing_.erase(it);
  watch_window(requestor, false);
  return next;
}

bool X11Clipboard::current(const std::shared_ptr<const Bytes>& data) const {
  return held_ && data && (data == held_->main || data == held_->bmp || data == held_->latin1);
}

std::size_t X11Clipboard::served_bytes() const {
  std::vector<const Bytes*> counted;
  std::size_t total = 0;
  const auto add = [&](const std::shared_ptr<const Bytes>& data) {
    if (!data || std::find(counted.begin(), counted.end(), data.get()) != counted.end()) return;
    counted.push_back(data.get());
    total += data->size();
  };
  if (held_) {
    add(held_->main);
    add(held_->bmp);
    add(held_->latin1);
  }
  for (const auto& o : outgoing_) add(o.data);
  return total;
}

void X11Clipboard::keep_within_budget(std::size_t extra) {
  for (auto it = outgoing_.begin(); it != outgoing_.end() && served_bytes() + extra > served_budget_;)
    it = current(it->data) ? std::next(it) : end_transfer(it);
}

void X11Clipboard::on_selection_request(const xcb_selection_request_event_t& ev) {
  xcb_selection_notify_event_t answer;
  std::memset(&answer, 0, sizeof answer);
  answer.response_type = XCB_SELECTION_NOTIFY;
  answer.time = ev.time;
  answer.requestor = ev.requestor;
  answer.selection = ev.selection;
  answer.target = ev.target;
  answer.property = XCB_NONE;
  // Requestors that name no property get the answer in the property named like the target.
  const xcb_atom_t property = ev.property != XCB_NONE ? ev.property : ev.target;
  // A new request into the same property of the same window ends an earlier transfer there: its
  // pieces are for a paste that is over (or for another client that had the window's id).
  for (auto it = outgoing_.begin(); it != outgoing_.end();)
    it = it->requestor == ev.requestor && it->property == property ? end_transfer(it) : std::next(it);
  const bool ours = ev.selection == atoms_.clipboard && ev.owner == window_ && held_ &&
                    (ev.time == XCB_CURRENT_TIME || ev.time >= owned_since_);
  if (ours) {
    if (ev.target == atoms_.targets) {
      const auto list = offered_targets();
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, ev.requestor, property, XCB_ATOM_ATOM, 32,
                          std::uint32_t(list.size()), list.data());
      answer.property = property;
    } else if (ev.target == atoms_.timestamp) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, ev.requestor, property, XCB_ATOM_INTEGER, 32, 1,
                          &owned_since_);
      answer.property = property;
    } else if (auto data = data_for(ev.target)) {
      const auto& bytes = *data->second;
      if (bytes.size() > piece_) {
        // Too large for one request: announce the size, then a piece each time the requestor
        // has taken (deleted) the one before, and an empty piece at the end.
        watch_window(ev.requestor, true);
        const std::uint32_t size = std::uint32_t(std::min<std::size_t>(bytes.size(), UINT32_MAX));
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, ev.requestor, property, atoms_.incr, 32, 1, &size);
        outgoing_.push_back(Outgoing{ev.requestor, property, data->first, data->second, 0,
                                     SteadyClock::now() + kPieceWait});
      } else {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, ev.requestor, property, data->first, 8,
                            std::uint32_t(bytes.size()), bytes.data());
      }
      answer.property = property;
    }
  }
  xcb_send_event(c_, 0, ev.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&answer));
}

void X11Clipboard::on_selection_clear(const xcb_selection_clear_event_t& ev) {
  if (ev.selection != atoms_.clipboard || ev.owner != window_) return;
  // A clear older than our latest ownership is about content already replaced.
  if (ev.time != XCB_CURRENT_TIME && ev.time < owned_since_) return;
  held_.reset();
}

void X11Clipboard::send_piece(Outgoing& out) {
  const std::size_t n = std::min(piece_, out.data->size() - out.offset);
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, out.requestor, out.property, out.type, 8, std::uint32_t(n),
                      out.data->data() + out.offset);
  out.offset += n;
  out.deadline = SteadyClock::now() + kPieceWait;
}

void X11Clipboard::on_property(const xcb_property_notify_event_t& ev) {
  if (ev.state == XCB_PROPERTY_DELETE) {
    for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
      if (it->requestor != ev.window || it->property != ev.atom) continue;
      const bool last = it->offset == it->data->size();
      send_piece(*it);  // after the last piece: the empty one that ends the transfer
      if (last) {
        outgoing_.erase(it);
        watch_window(ev.window, false);
      }
      return;
    }
    return;
  }
  if (ev.state != XCB_PROPERTY_NEW_VALUE || !reading_ || !reading_->incremental) return;
  if (ev.window != reading_->window || ev.atom != atoms_.transfer) return;
  xcb_atom_t type = XCB_NONE;
  bool too_large = false;
  auto piece = take_property(reading_->window, atoms_.transfer, reading_->limit - reading_->buffer.size(), &type,
                             &too_large);
  if (!piece) {
    finish_read({});
    return;
  }
  if (piece->empty()) {
    took_data(std::move(reading_->buffer), type);
    return;
  }
  reading_->buffer.insert(reading_->buffer.end(), piece->begin(), piece->end());
  reading_->expect_within(kPieceWait);
}

// ---- writing ----

std::optional<xcb_timestamp_t> X11Clipboard::server_time() {
  // Appending nothing to a property of our own window makes the server tell us the time.
  xcb_change_property(c_, XCB_PROP_MODE_APPEND, window_, atoms_.clock, XCB_ATOM_INTEGER, 32, 0, nullptr);
  auto ev = wait_for(
      [this](xcb_generic_event_t* e) {
        if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
        return p->window == window_ && p->atom == atoms_.clock;
      },
      SteadyClock::now() + kAnswerWait);
  if (!ev) return std::nullopt;
  return reinterpret_cast<xcb_property_notify_event_t*>(ev.get())->time;
}

WriteOutcome X11Clipboard::write_now(const ClipboardContent& content) {
  if (broken()) return {WriteOutcome::Kind::not_opened, "connection", 0};
  auto held = std::make_shared<Held>();
  held->kind = content.kind;
  if (content.kind == ClipboardContent::Kind::text) {
    held->main = std::make_shared<const Bytes>(content.bytes);
  } else if (content.kind == ClipboardContent::Kind::png) {
    if (content.bytes.size() > kPngLimit) return {WriteOutcome::Kind::image_refused, "size", 0};
    // Only the header is read now: the pixels are decoded if and when a program asks for a bitmap.
    const auto bmp_size = png_bmp_file_size(content.bytes);
    if (!bmp_size) return {WriteOutcome::Kind::image_refused, "decode", 0};
    held->main = std::make_shared<const Bytes>(content.bytes);
    held->bmp_refused = *bmp_size > kBitmapDecodeBudget;
  } else {
    return {WriteOutcome::Kind::failed, "nothing to write", 0};
  }
  const auto time = server_time();
  if (!time) return {broken() ? WriteOutcome::Kind::not_opened : WriteOutcome::Kind::failed, "server time", 0};
  held_ = std::move(held);
  owned_since_ = *time;
  keep_within_budget(0);
  xcb_set_selection_owner(c_, window_, atoms_.clipboard, *time);
  xcb_generic_error_t* e = nullptr;
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atoms_.clipboard), &e));
  Reply<xcb_generic_error_t> error(e);
  if (!owner) {
    held_.reset();
    return {broken() ? WriteOutcome::Kind::not_opened : WriteOutcome::Kind::failed, "GetSelectionOwner",
            error ? error->error_code : 0u};
  }
  if (owner->owner != window_) {
    held_.reset();
    return {WriteOutcome::Kind::failed, "SetSelectionOwner", 0};
  }
  // The change notice of our own SetSelectionOwner came before that reply: count it now, so
  // that the sequence number the caller reads next already includes this write.
  while (Reply<xcb_generic_event_t> ev{xcb_poll_for_queued_event(c_)}) dispatch(ev.get());
  return WriteOutcome::ok();
}

// ---- reading ----

void X11Clipboard::start_read(std::promise<ClipboardContent> done) {
  if (reading_) {
    reads_waiting_.push_back(std::move(done));
    return;
  }
  if (broken()) {
    done.set_value({});
    return;
  }
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atoms_.clipboard), nullptr));
  if (!owner || owner->owner == XCB_NONE) {
    done.set_value({});
    return;
  }
  if (owner->owner == window_) {
    ClipboardContent own;
    if (held_) own = ClipboardContent{held_->kind, *held_->main};
    done.set_value(std::move(own));
    return;
  }
  reading_.emplace();
  reading_->done = std::move(done);
  reading_->give_up = SteadyClock::now() + kReadTime;
  reading_->window = xcb_generate_id(c_);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, reading_->window, screen_->root, -10, -10, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  ask(Form::targets, atoms_.targets);
}

void X11Clipboard::ask(Form form, xcb_atom_t target) {
  reading_->form = form;
  reading_->limit = limit_of(form);
  reading_->incremental = false;
  reading_->buffer.clear();
  reading_->expect_within(kAnswerWait);
  xcb_delete_property(c_, reading_->window, atoms_.transfer);
  xcb_convert_selection(c_, reading_->window, atoms_.clipboard, target, atoms_.transfer, XCB_CURRENT_TIME);
}

void X11Clipboard::finish_read(ClipboardContent content) {
  if (!reading_) return;
  xcb_destroy_window(c_, reading_->window);
  reading_->done.set_value(std::move(content));
  reading_.reset();
  if (!reads_waiting_.empty()) {
    auto next = std::move(reads_waiting_.front());
    reads_waiting_.pop_front();
    start_read(std::move(next));
  }
}

std::optional<Bytes> X11Clipboard::take_property(xcb_window_t window, xcb_atom_t property, std::size_t limit,
                                                 xcb_atom_t* type, bool* too_large) {
  Reply<xcb_get_property_reply_t> head(xcb_get_property_reply(
      c_, xcb_get_property(c_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr));
  if (!head) return std::nullopt;
  *type = head->type;
  if (head->type == atoms_.incr) return Bytes{};
  const std::size_t size = head->bytes_after;
  if (size > limit) {
    *too_large = true;
    xcb_delete_property(c_, window, property);
    return std::nullopt;
  }
  Reply<xcb_get_property_reply_t> all(xcb_get_property_reply(
      c_, xcb_get_property(c_, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, std::uint32_t((size + 3) / 4)),
      nullptr));
  if (!all) return std::nullopt;
  const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(all.get()));
  const int length = xcb_get_property_value_length(all.get());
  if (length < 0 || std::size_t(length) > limit) return std::nullopt;
  // 32-bit items come as the server's native 32-bit values, as the reply carries them.
  return Bytes(data, data + length);
}

void X11Clipboard::on_selection_notify(const xcb_selection_notify_event_t& ev) {
  if (!reading_ || ev.requestor != reading_->window) return;
  if (ev.property == XCB_NONE) {
    // No TARGETS: some old owners only know plain conversions.
    if (reading_->form == Form::targets && !reading_->blind) {
      reading_->blind = true;
      ask(Form::utf8, atoms_.utf8_string);
      return;
    }
    finish_read({});
    return;
  }
  xcb_atom_t type = XCB_NONE;
  bool too_large = false;
  auto data = take_property(reading_->window, ev.property, reading_->limit, &type, &too_large);
  if (!data) {
    finish_read({});
    return;
  }
  if (type == atoms_.incr) {
    // The owner sends it in pieces, each after we take (delete) the one before.
    reading_->incremental = true;
    reading_->buffer.clear();
    reading_->expect_within(kPieceWait);
    xcb_delete_property(c_, reading_->window, ev.property);
    return;
  }
  took_data(std::move(*data), type);
}

void X11Clipboard::took_data(Bytes data, xcb_atom_t type) {
  switch (reading_->form) {
    case Form::targets: {
      if (type != XCB_ATOM_ATOM || data.size() % 4 != 0) {
        finish_read({});
        return;
      }
      std::vector<xcb_atom_t> offered(data.size() / 4);
      std::memcpy(offered.data(), data.data(), data.size());
      auto has = [&](xcb_atom_t a) { return a != XCB_NONE && std::find(offered.begin(), offered.end(), a) != offered.end(); };
      // Text wins over an image.
      if (has(atoms_.utf8_string)) return ask(Form::utf8, atoms_.utf8_string);
      if (has(atoms_.text_plain_utf8)) return ask(Form::utf8, atoms_.text_plain_utf8);
      if (has(XCB_ATOM_STRING)) return ask(Form::latin1, XCB_ATOM_STRING);
      if (has(atoms_.image_png)) return ask(Form::png, atoms_.image_png);
      for (xcb_atom_t bmp : {atoms_.image_bmp, atoms_.image_x_bmp, atoms_.image_x_ms_bmp})
        if (has(bmp)) return ask(Form::bmp, bmp);
      finish_read({});
      return;
    }
    case Form::utf8: {
      auto text = text_from_utf8(data);
      finish_read(text ? ClipboardContent::text(*text) : ClipboardContent{});
      return;
    }
    case Form::latin1: {
      auto text = text_from_latin1(data);
      finish_read(text ? ClipboardContent::text(*text) : ClipboardContent{});
      return;
    }
    case Form::png:
      finish_read(data.empty() ? ClipboardContent{} : ClipboardContent::png(std::move(data)));
      return;
    case Form::bmp: {
      std::optional<Bytes> png;
      if (auto dib = dib_of_bmp_file(data); dib && !dib->empty() && dib->size() <= kDibReadLimit)
        png = dib_to_png(*dib);
      finish_read(png ? ClipboardContent::png(std::move(*png)) : ClipboardContent{});
      return;
    }
  }
}

}  // namespace

std::unique_ptr<ClipboardAccess> open_x11_clipboard(const std::string& display_name) {
  return X11Clipboard::open(display_name, kServedBytesBudget);
}

std::unique_ptr<ClipboardAccess> open_x11_clipboard(const std::string& display_name, std::size_t served_budget) {
  return X11Clipboard::open(display_name, served_budget);
}

}  // namespace vq::clipboard
