// The clipboard of a real X server (a private Xvfb) against another client written apart from
// it (x_peer): text and images both ways, INCR both ways, the sequence number, the limits, and
// owners and servers that fail.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <thread>

#include "clipboard_images.hpp"
#include "png_helpers.hpp"
#include "vq-clipboard/clipboard_access.hpp"
#include "x_peer.hpp"
#include "xvfb.hpp"

namespace vq::clipboard {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::PeerOwner;
using Kind = ClipboardContent::Kind;

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Each test gets its own X server and its own clipboard, so no selection or sequence number
// carries over from one test to the next. The helpers below tie the two sides together: a peer
// takes the selection, and the test goes on only once our sequence number has moved.
class X11Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion in SetUp also keeps the test body from running, so tests can
    // use clip_ without a null check.
    if (xvfb_.name().empty()) GTEST_SKIP() << "Xvfb did not start";
    clip_ = open_x11_clipboard(xvfb_.name());
    ASSERT_TRUE(clip_);
  }
  const std::string& display() const { return xvfb_.name(); }

  // Waits until the sequence number moves past `from`; its new value.
  std::uint32_t changed_since(std::uint32_t from) {
    // At most 500 naps of 10 ms, about five seconds. On a timeout the result still equals `from`,
    // so callers must compare the two to tell a change from none.
    for (int i = 0; i < 500 && clip_->clipboard_sequence() == from; ++i) std::this_thread::sleep_for(10ms);
    return clip_->clipboard_sequence();
  }
  // Another client copies these items; returns once we have seen the change.
  std::unique_ptr<PeerOwner> peer_copies(std::map<std::string, Bytes> items, std::size_t incr_above = 256 * 1024) {
    // Read before the peer exists: taken later, the number might already include the peer's
    // change, and the wait would run out.
    const auto before = clip_->clipboard_sequence();
    auto owner = std::make_unique<PeerOwner>(display(), std::move(items), incr_above);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(owner->owning());
    EXPECT_NE(changed_since(before), before) << "the change was seen";
    return owner;
  }

  // Declared before clip_, so it is destroyed after it: the clipboard closes while its server is
  // still up.
  media::testing::Xvfb xvfb_{320, 240};
  std::unique_ptr<ClipboardAccess> clip_;
};

TEST_F(X11Clipboard, ReadsTextInTheFormsOtherClientsOffer) {
  // Holds two-byte and three-byte UTF-8 characters, so a form read in the wrong encoding would not
  // compare equal. The Latin-1 case below needs a real conversion: the single byte E9 becomes C3
  // A9.
  const std::string text = "h\xC3\xA9llo \xE2\x9C\x93 w\xC3\xB6rld";
  struct Case {
    const char* name;
    std::map<std::string, Bytes> items;
    std::string expected;
  } cases[] = {
      {"UTF8_STRING", {{"UTF8_STRING", bytes(text)}}, text},
      {"text/plain;charset=utf-8 only", {{"text/plain;charset=utf-8", bytes(text)}}, text},
      {"STRING only (Latin-1)", {{"STRING", bytes("caf\xE9")}}, "caf\xC3\xA9"},
      {"text and an image: the text wins",
       {{"image/png", testing::encode_png(testing::quadrants(4, 4))}, {"UTF8_STRING", bytes(text)}},
       text},
      {"empty text", {{"UTF8_STRING", {}}}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = peer_copies(c.items);
    EXPECT_EQ(clip_->read_clipboard(), ClipboardContent::text(c.expected));
  }
}

TEST_F(X11Clipboard, ReadsImagesAsPng) {
  const auto pic = testing::quadrants(9, 7);
  const Bytes png = testing::encode_png(pic);
  {
    // The bitmap here is 60 bytes of ones, which is no picture, so a read that preferred it could
    // not return the expected PNG.
    auto owner = peer_copies({{"image/png", png}, {"image/bmp", Bytes(60, 1)}});
    EXPECT_EQ(clip_->read_clipboard(), ClipboardContent::png(png)) << "PNG as offered, before any bitmap";
  }
  {
    // Only a bitmap: converted; a 40-byte header carries no alpha.
    auto dib = png_to_dib(png);
    // Fatal, since the next line dereferences the result.
    ASSERT_TRUE(dib);
    auto owner = peer_copies({{"image/bmp", bmp_file(*dib)}});
    const auto read = clip_->read_clipboard();
    ASSERT_EQ(read.kind, Kind::png);
    auto back = testing::decode_png(read.bytes);
    ASSERT_TRUE(back);
    auto opaque = pic;
    // Pixels are four bytes, RGBA, so alpha sits at 3, 7, 11 and so on; for 9 by 7 pixels the last
    // is at 251. Setting these to 255 gives what is left once the bitmap has dropped the alpha.
    for (std::size_t i = 3; i < opaque.rgba.size(); i += 4) opaque.rgba[i] = 255;
    EXPECT_EQ(*back, opaque);
  }
  {
    // Begins with the "BM" signature but has no valid header after it, so recognising the first
    // two bytes is not enough to give an image.
    auto owner = peer_copies({{"image/bmp", bytes("BM but not a bitmap at all, no")}});
    EXPECT_EQ(clip_->read_clipboard().kind, Kind::nothing);
  }
  {
    auto owner = peer_copies({{"application/x-other", bytes("something")}});
    EXPECT_EQ(clip_->read_clipboard().kind, Kind::nothing);
  }
}

TEST_F(X11Clipboard, WrittenTextIsOfferedAsText) {
  const std::string text = "caf\xC3\xA9 \xE2\x9C\x93";
  ASSERT_TRUE(clip_->write_clipboard(ClipboardContent::text(text)).written());
  auto targets = testing::paste_targets(display());
  // The order of the offered targets is not part of the check. Sorting is by byte value, so
  // upper-case names come before lower-case ones in the expected list.
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"STRING", "TARGETS", "TEXT", "TIMESTAMP", "UTF8_STRING",
                                               "text/plain;charset=utf-8"}));
  // The reply's type can differ from the target asked for: TEXT is answered as UTF8_STRING. STRING
  // is Latin-1, so é becomes the one byte E9 and the check mark, which Latin-1 lacks, becomes "?".
  struct Case {
    const char* target;
    const char* type;
    Bytes data;
  } cases[] = {
      {"UTF8_STRING", "UTF8_STRING", bytes(text)},
      {"text/plain;charset=utf-8", "text/plain;charset=utf-8", bytes(text)},
      {"TEXT", "UTF8_STRING", bytes(text)},
      {"STRING", "STRING", bytes("caf\xE9 ?")},
  };
  for (const auto& c : cases) {
    auto p = testing::paste(display(), c.target);
    EXPECT_TRUE(p.ok) << c.target;
    EXPECT_EQ(p.type, c.type) << c.target;
    EXPECT_EQ(p.data, c.data) << c.target;
  }
  EXPECT_FALSE(testing::paste(display(), "image/png").ok);
  EXPECT_EQ(clip_->read_clipboard(), ClipboardContent::text(text)) << "our own content reads back";
}

TEST_F(X11Clipboard, WrittenPngIsOfferedAsPngAndBitmap) {
  const auto pic = testing::quadrants(10, 6);
  const Bytes png = testing::encode_png(pic);
  ASSERT_TRUE(clip_->write_clipboard(ClipboardContent::png(png)).written());
  auto targets = testing::paste_targets(display());
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"TARGETS", "TIMESTAMP", "image/bmp", "image/png"}));
  auto p = testing::paste(display(), "image/png");
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.data, png) << "the bytes as received";
  auto bmp = testing::paste(display(), "image/bmp");
  ASSERT_TRUE(bmp.ok);
  auto dib = dib_of_bmp_file(bmp.data);
  ASSERT_TRUE(dib);
  // The file header is taken off before comparing. If png_to_dib gave nothing, the comparison
  // would be false, so a failed conversion cannot pass.
  EXPECT_EQ(Bytes(dib->begin(), dib->end()), png_to_dib(png));
  EXPECT_FALSE(testing::paste(display(), "UTF8_STRING").ok);
}

// A picture whose bitmap would pass the budget is written and offered as PNG only; nothing of
// it is decoded.
TEST_F(X11Clipboard, APictureTooLargeToDecodeIsOfferedAsPngOnly) {
  // Decoded, this is 6000 * 6000 * 4 = 144,000,000 bytes, but the uniform pixels compress to a PNG
  // small enough for the write to accept. The decoded size alone is what rules out the bitmap.
  const Bytes bomb = testing::encode_png(testing::Picture{6000, 6000, Bytes(6000ull * 6000 * 4, 0)});
  ASSERT_TRUE(clip_->write_clipboard(ClipboardContent::png(bomb)).written());
  auto targets = testing::paste_targets(display());
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"TARGETS", "TIMESTAMP", "image/png"}));
  EXPECT_FALSE(testing::paste(display(), "image/bmp").ok);
  EXPECT_EQ(testing::paste(display(), "image/png").data, bomb);
}

TEST_F(X11Clipboard, LargeImagesGoInPiecesBothWays) {
  // Random pixels: the files stay large, well above the server's maximum request (256 KiB).
  const Bytes ours = testing::encode_png(testing::noise(700, 700, 1));
  // Guards the premise: were the PNG to shrink, the checks for pieces below would no longer test a
  // large transfer.
  ASSERT_GT(ours.size(), 1'500'000u);
  ASSERT_TRUE(clip_->write_clipboard(ClipboardContent::png(ours)).written());
  auto p = testing::paste(display(), "image/png");
  EXPECT_TRUE(p.ok);
  EXPECT_TRUE(p.in_pieces);
  EXPECT_EQ(p.data, ours);
  auto bmp = testing::paste(display(), "image/bmp");
  EXPECT_TRUE(bmp.ok && bmp.in_pieces);
  // A 14-byte file header, a 40-byte picture header and four bytes a pixel: 14 + 40 + 1,960,000 =
  // 1,960,054.
  EXPECT_EQ(bmp.data.size(), 14u + 40 + 700 * 700 * 4);

  const Bytes theirs = testing::encode_png(testing::noise(1000, 1000, 2));
  auto owner = peer_copies({{"image/png", theirs}}, 64 * 1024);
  EXPECT_EQ(clip_->read_clipboard(), ClipboardContent::png(theirs));
  // One read makes exactly one transfer in pieces; a retry or a second request would raise the
  // count.
  EXPECT_EQ(owner->served_in_pieces(), 1);

  // A small item from a client that sends everything in pieces.
  auto small = peer_copies({{"UTF8_STRING", bytes("in pieces")}}, 3);
  EXPECT_EQ(clip_->read_clipboard(), ClipboardContent::text("in pieces"));
  EXPECT_EQ(small->served_in_pieces(), 1);
}

TEST_F(X11Clipboard, OwnWritesAreCountedBeforeTheWriteReturns) {
  // Each write counts once, and already when it returns.
  for (int i = 0; i < 50; ++i) {
    // The text is the same every time, so this also shows that writing equal content counts as a
    // change.
    const auto before = clip_->clipboard_sequence();
    ASSERT_TRUE(clip_->write_clipboard(ClipboardContent::text("one")).written());
    ASSERT_EQ(clip_->clipboard_sequence(), before + 1) << "write " << i;
  }
  const auto after_write = clip_->clipboard_sequence();
  // The next change seen is the other client's, one step on: no late notice of our own write.
  auto owner = std::make_unique<PeerOwner>(display(), std::map<std::string, Bytes>{{"UTF8_STRING", bytes("two")}});
  EXPECT_EQ(changed_since(after_write), after_write + 1);
  EXPECT_EQ(clip_->read_clipboard(), ClipboardContent::text("two"));
  // Writing again takes the selection back.
  ASSERT_TRUE(clip_->write_clipboard(ClipboardContent::text("three")).written());
  // The other client learns of its loss through the server, some time after our write returns, so
  // this polls for up to about five seconds.
  for (int i = 0; i < 500 && owner->owning(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(owner->owning()) << "the other client lost the selection";
  EXPECT_EQ(testing::paste(display(), "UTF8_STRING").data, bytes("three"));
}

TEST_F(X11Clipboard, RefusedImagesLeaveTheClipboardAlone) {
  auto owner = peer_copies({{"UTF8_STRING", bytes("kept")}});
  const auto seq = clip_->clipboard_sequence();
  const Bytes big = [] {
    // A valid picture padded past 8 MiB cannot be decoded within the limit.
    Bytes b = testing::encode_png(testing::quadrants(4, 4));
    b.resize(kPngLimit + 1, 0);
    return b;
  }();
  struct Case {
    const char* name;
    Bytes png;
  } cases[] = {{"not a PNG", bytes("not a png at all")}, {"over 8 MiB", big}, {"empty", {}}};
  for (const auto& c : cases) {
    const auto outcome = clip_->write_clipboard(ClipboardContent::png(c.png));
    EXPECT_EQ(outcome.kind, WriteOutcome::Kind::image_refused) << c.name;
  }
  // A refusal has to come before the selection is taken: taking it and giving it up again would
  // already have cost the other client its ownership.
  EXPECT_EQ(clip_->clipboard_sequence(), seq);
  EXPECT_TRUE(owner->owning());
  EXPECT_EQ(clip_->read_clipboard(), ClipboardContent::text("kept"));
}

TEST_F(X11Clipboard, OversizedOffersReadAsNothing) {
  // An ASCII character is one byte here but two in UTF-16, hence the division. One more character
  // would bring an even limit to exactly its full size, and that already reads as nothing, so the
  // longest accepted text stops one short.
  const std::size_t most_text = kTextReadLimitUtf16Bytes / 2 - 1;
  // The PNG cases are filled with a single repeated byte and are not real pictures, so the
  // expected Kind::png rests on size alone. In the last case incr_above is higher than the item's
  // size, so the text comes whole and not in pieces.
  struct Case {
    const char* name;
    std::map<std::string, Bytes> items;
    std::size_t incr_above;
    Kind expected;
  } cases[] = {
      {"text at the limit", {{"UTF8_STRING", Bytes(most_text, 'x')}}, 256 * 1024, Kind::text},
      {"text over the limit", {{"UTF8_STRING", Bytes(most_text + 1, 'x')}}, 256 * 1024, Kind::nothing},
      {"PNG of 8 MiB", {{"image/png", Bytes(kPngLimit, 0x50)}}, 256 * 1024, Kind::png},
      {"PNG over 8 MiB", {{"image/png", Bytes(kPngLimit + 1, 0x50)}}, 256 * 1024, Kind::nothing},
      {"text far over the limit, whole", {{"UTF8_STRING", Bytes(2'000'000, 'x')}}, 4'000'000, Kind::nothing},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = peer_copies(c.items, c.incr_above);
    EXPECT_EQ(clip_->read_clipboard().kind, c.expected);
  }
}

TEST_F(X11Clipboard, AnOwnerThatNeverAnswersReadsAsNothing) {
  // This client never reads its events, so a request to convert the selection reaches it and stays
  // unanswered.
  xcb_connection_t* c = xcb_connect(display().c_str(), nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
  const auto before = clip_->clipboard_sequence();
  xcb_set_selection_owner(c, w, atom->atom, XCB_CURRENT_TIME);
  // xcb hands out replies allocated with malloc, and the caller frees them.
  std::free(atom);
  // xcb buffers requests; without the flush the change of owner might never leave this process, as
  // no later call here waits for a reply.
  xcb_flush(c);
  changed_since(before);
  // The read has to give up by itself, or the test would hang here.
  EXPECT_EQ(clip_->read_clipboard().kind, Kind::nothing);
  // The client goes: nobody owns the clipboard.
  const auto seq = clip_->clipboard_sequence();
  // Closing the connection destroys the client's window, and the server then leaves the selection
  // without an owner. That counts as a change too.
  xcb_disconnect(c);
  EXPECT_NE(changed_since(seq), seq);
  EXPECT_EQ(clip_->read_clipboard().kind, Kind::nothing);
  // And we still work.
  ASSERT_TRUE(clip_->write_clipboard(ClipboardContent::text("after")).written());
  EXPECT_EQ(testing::paste(display(), "UTF8_STRING").data, bytes("after"));
}

TEST_F(X11Clipboard, AServerThatGoesAwayFailsQuietly) {
  ASSERT_TRUE(clip_->write_clipboard(ClipboardContent::text("before")).written());
  xvfb_.kill_and_hold();
  EXPECT_EQ(clip_->read_clipboard().kind, Kind::nothing);
  // The outcome differs from image_refused, so a caller can tell a lost server from content that
  // was turned down.
  EXPECT_EQ(clip_->write_clipboard(ClipboardContent::text("after")).kind, WriteOutcome::Kind::not_opened);
  // The value itself is not checked, only that asking still works and that the number stays put
  // with the server gone.
  const auto seq = clip_->clipboard_sequence();
  EXPECT_EQ(clip_->clipboard_sequence(), seq);
}

// Does without the fixture, whose SetUp insists on a clipboard that opens. The server is started
// first to get a real display name, then killed, so the name is well formed but nothing answers
// there.
TEST(X11ClipboardOpen, NoServerNoClipboard) {
  media::testing::Xvfb gone(64, 64);
  if (gone.name().empty()) GTEST_SKIP() << "Xvfb did not start";
  gone.kill_and_hold();
  EXPECT_FALSE(open_x11_clipboard(gone.name()));
}

}  // namespace
}  // namespace vq::clipboard
