// Pastes from our clipboard taken in pieces (INCR) by clients whose every step the test drives:
// each transfer reaches only the request that asked for it, whatever earlier pastes into the
// same window and property left behind, and slow pasters together hold no more than the budget.
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clipboard_images.hpp"
#include "png_helpers.hpp"
#include "x11_clipboard.hpp"
#include "xvfb.hpp"

namespace vq::clipboard {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

template <class T>
struct Freed {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Freed<T>>;

// A paster written straight on xcb: one connection, one window, one property, and each step of
// a transfer taken when the test says so.
class Paster {
 public:
  explicit Paster(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    clipboard_ = atom("CLIPBOARD");
    property_ = atom("VQ_TEST_PASTE");
    incr_ = atom("INCR");
  }
  ~Paster() { leave(); }
  Paster(const Paster&) = delete;
  Paster& operator=(const Paster&) = delete;

  xcb_window_t window() const { return window_; }
  bool connected() const { return c_ != nullptr; }

  // Asks the owner for `target`. The whole item, or an empty one when it comes in pieces
  // (in_pieces() then says so), or none when refused or not answered.
  std::optional<Bytes> ask(const char* target) {
    in_pieces_ = false;
    xcb_convert_selection(c_, window_, clipboard_, atom(target), property_, XCB_CURRENT_TIME);
    xcb_flush(c_);
    auto notify = wait_for(XCB_SELECTION_NOTIFY, 3s);
    if (!notify || reinterpret_cast<xcb_selection_notify_event_t*>(notify.get())->property == XCB_NONE)
      return std::nullopt;
    xcb_atom_t type = XCB_NONE;
    auto data = read_property(&type);
    if (type == incr_) {
      in_pieces_ = true;
      return Bytes{};
    }
    return data;
  }
  bool in_pieces() const { return in_pieces_; }

  // Takes (deletes) what the property holds, which asks for the next piece; returns once the
  // server has done it, without waiting for the piece.
  void take() {
    xcb_delete_property(c_, window_, property_);
    sync();
  }
  // The next piece, once taken: none when it does not come within `wait`.
  std::optional<Bytes> next_piece(std::chrono::milliseconds wait = 3s) {
    take();
    return piece_within(wait);
  }
  // A piece that has already arrived, after everything the server sent before this call.
  std::optional<Bytes> piece_already_here() {
    sync();
    return piece_within(0ms);
  }
  // Every piece up to the empty one that ends the transfer, joined; none when one does not come.
  std::optional<Bytes> rest(Bytes sofar = {}) {
    for (;;) {
      auto piece = next_piece();
      if (!piece) return std::nullopt;
      if (piece->empty()) return sofar;
      sofar.insert(sofar.end(), piece->begin(), piece->end());
    }
  }
  // The whole item, in pieces or not.
  std::optional<Bytes> paste(const char* target) {
    auto first = ask(target);
    if (!first || !in_pieces_) return first;
    return rest();
  }
  // Goes without a word, in the middle of whatever it was doing.
  void leave() {
    if (c_) xcb_disconnect(c_);
    c_ = nullptr;
  }

 private:
  xcb_atom_t atom(const char* name) {
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::uint16_t(std::strlen(name)), name), nullptr));
    return r ? r->atom : XCB_NONE;
  }
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  std::optional<Bytes> piece_within(std::chrono::milliseconds wait) {
    for (;;) {
      auto ev = wait_for(XCB_PROPERTY_NOTIFY, wait);
      if (!ev) return std::nullopt;
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev.get());
      if (p->atom != property_ || p->state != XCB_PROPERTY_NEW_VALUE) continue;
      xcb_atom_t type = XCB_NONE;
      return read_property(&type);
    }
  }
  Reply<xcb_generic_event_t> wait_for(std::uint8_t type, std::chrono::milliseconds wait) {
    const auto until = SteadyClock::now() + wait;
    for (;;) {
      while (Reply<xcb_generic_event_t> ev{xcb_poll_for_event(c_)})
        if ((ev->response_type & 0x7f) == type) return ev;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now()).count();
      if (left <= 0 || xcb_connection_has_error(c_)) return nullptr;
      pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
      poll(&fd, 1, int(left));
    }
  }
  Bytes read_property(xcb_atom_t* type) {
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, 64 * 1024 * 1024), nullptr));
    if (!r) return {};
    *type = r->type;
    const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(r.get()));
    return Bytes(data, data + xcb_get_property_value_length(r.get()));
  }

  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_atom_t clipboard_ = 0, property_ = 0, incr_ = 0;
  bool in_pieces_ = false;
};

// A picture of random pixels: its PNG and its bitmap both go in several pieces.
struct Pic {
  Bytes png;
  Bytes bmp;
};
Pic picture(std::uint32_t seed, std::uint32_t side = 600) {
  Pic p;
  p.png = testing::encode_png(testing::noise(side, side, seed));
  p.bmp = *png_to_bmp_file(p.png, kBitmapDecodeBudget);
  return p;
}

class X11Transfers : public ::testing::Test {
 protected:
  void open(std::size_t budget = kServedBytesBudget) {
    if (xvfb_.name().empty()) GTEST_SKIP() << "Xvfb did not start";
    clip_ = open_x11_clipboard(xvfb_.name(), budget);
    ASSERT_TRUE(clip_);
  }
  void copy(const Pic& p) { ASSERT_TRUE(clip_->write_clipboard(ClipboardContent::png(p.png)).written()); }
  const std::string& display() const { return xvfb_.name(); }

  media::testing::Xvfb xvfb_{320, 240};
  std::unique_ptr<ClipboardAccess> clip_;
};

// A paste abandoned half-way and asked again into the same window and property gets the item it
// asked for the second time, whole, never the rest of the first.
TEST_F(X11Transfers, ANewRequestForTheSameWindowAndPropertyEndsTheOldOne) {
  open();
  const Pic first = picture(1), second = picture(2);
  copy(first);
  Paster paster(display());
  struct Step {
    const char* what;
    const Pic* copied;  // copied before the step, or null
    const char* target;
  } steps[] = {
      {"the bitmap after half of it", nullptr, "image/bmp"},
      {"the PNG after half of the bitmap", nullptr, "image/png"},
      {"another picture's bitmap after half of the first's", &second, "image/bmp"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(paster.ask("image/bmp"));
    ASSERT_TRUE(paster.in_pieces());
    ASSERT_TRUE(paster.next_piece());
    if (step.copied) copy(*step.copied);
    const Pic& now = step.copied ? *step.copied : first;
    // Many clients clear the property before they ask.
    paster.take();
    const auto got = paster.paste(step.target);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::string(step.target) == "image/png" ? now.png : now.bmp);
  }
}

// A client that leaves in the middle of a paste, and another that the server gives the same
// window id: the newcomer gets the clipboard's picture, whole, none of the earlier transfer.
TEST_F(X11Transfers, AWindowIdOfADepartedPasterCarriesNoneOfItsTransfer) {
  open();
  const Pic first = picture(3), second = picture(4);
  Paster watcher(display());  // holds its client slot, so that the leaver's is the one reused
  copy(first);
  auto leaver = std::make_unique<Paster>(display());
  const xcb_window_t window = leaver->window();
  ASSERT_TRUE(leaver->ask("image/bmp"));
  ASSERT_TRUE(leaver->in_pieces());
  ASSERT_TRUE(leaver->next_piece());
  leaver.reset();
  copy(second);
  // The server reuses the departed client's ids once it has closed the connection.
  std::unique_ptr<Paster> newcomer;
  for (int i = 0; i < 50 && !newcomer; ++i) {
    auto p = std::make_unique<Paster>(display());
    if (p->window() == window) newcomer = std::move(p);
    else std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(newcomer) << "the X server gave the window id to the next client";
  newcomer->take();
  EXPECT_FALSE(newcomer->piece_already_here()) << "nothing arrives unasked";
  const auto bmp = newcomer->paste("image/bmp");
  ASSERT_TRUE(bmp);
  EXPECT_EQ(*bmp, second.bmp);
  const auto png = newcomer->paste("image/png");
  ASSERT_TRUE(png);
  EXPECT_EQ(*png, second.png);
}

// Slow pasters of five pictures in turn, each holding its transfer open: the bytes held for
// them stay within the budget, the oldest transfers end first, and the newest go on whole.
TEST_F(X11Transfers, SlowPastersTogetherStayWithinTheBudget) {
  std::vector<Pic> pics;
  for (std::uint32_t k = 0; k < 5; ++k) pics.push_back(picture(10 + k));
  const std::size_t one = pics[0].png.size() + pics[0].bmp.size();
  // Room for the picture held and a little more: one older bitmap still being taken.
  open(one + pics[0].bmp.size() + pics[0].bmp.size() / 2);
  std::vector<std::unique_ptr<Paster>> pasters;
  std::vector<Bytes> firsts;
  for (const auto& p : pics) {
    copy(p);
    auto paster = std::make_unique<Paster>(display());
    ASSERT_TRUE(paster->ask("image/bmp"));
    ASSERT_TRUE(paster->in_pieces());
    auto piece = paster->next_piece();
    ASSERT_TRUE(piece && !piece->empty());
    firsts.push_back(*piece);
    pasters.push_back(std::move(paster));
  }
  // The oldest take their next piece first; the newest two then finish.
  for (std::size_t k = 0; k < 3; ++k) pasters[k]->take();
  for (std::size_t k = 3; k < 5; ++k) {
    SCOPED_TRACE(k);
    const auto whole = pasters[k]->rest(firsts[k]);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, pics[k].bmp);
  }
  // Had the clipboard sent the oldest another piece, it would have come before those.
  for (std::size_t k = 0; k < 3; ++k) EXPECT_FALSE(pasters[k]->piece_already_here()) << "transfer " << k << " ended";
  // The clipboard still serves whole pictures.
  EXPECT_EQ(Paster(display()).paste("image/bmp").value_or(Bytes{}), pics[4].bmp);
}

}  // namespace
}  // namespace vq::clipboard
