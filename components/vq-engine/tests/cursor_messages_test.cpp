#include <gtest/gtest.h>

#include "fake_capture.hpp"
#include "vq-engine/cursor_messages.hpp"
#include "vq-proto/data_channel.hpp"

namespace vq::engine {
namespace {

namespace in = velmarquin::input::v1;
using namespace std::chrono_literals;
using testing::FakeFrameSource;
using transport::DriverInput;

media::CursorImageRef color_cursor(std::uint32_t w, std::uint32_t h, std::uint32_t hot_x = 0, std::uint32_t hot_y = 0) {
  auto image = std::make_shared<media::CursorImage>();
  image->width = w;
  image->height = h;
  image->pitch = w * 4;
  image->hot_x = hot_x;
  image->hot_y = hot_y;
  image->kind = media::ShapeKind::Color;
  image->pixels.assign(std::size_t{w} * h * 4, 0x80);
  return image;
}

// One media thread's cursor step against a fake frame source, on a virtual clock, with the
// broadcasts it sends read back decoded.
class CursorStepTest : public ::testing::Test {
 protected:
  CursorStepTest() {
    auto [tx, rx] = transport::unbounded_channel<DriverInput>();
    out = tx;
    sent = std::move(rx);
    source.cursor.shape = color_cursor(32, 32, 3, 4);
    source.cursor.serial = 7;
    source.cursor.visible = true;
    source.cursor.x = 100;
    source.cursor.y = 200;
    round.recipients = {"a", "b"};
    round.local_cursor = {"a", "b"};
  }

  struct Sent {
    std::vector<in::CursorShape> shapes;
    std::vector<in::CursorAt> positions;
  };
  Sent step() {
    cursor.cursor_step(source, round, now, out);
    Sent s;
    while (auto item = sent.try_recv()) {
      auto& cmd = std::get<transport::TransportCommand>(*item);
      if (auto* c = std::get_if<transport::command::BroadcastCursor>(&cmd)) {
        EXPECT_TRUE(s.positions.empty()) << "a shape goes before the round's position";
        s.shapes.push_back(proto::decode_message<in::CursorShape>(c->bytes).value());
      } else {
        auto& p = std::get<transport::command::BroadcastPointer>(cmd);
        s.positions.push_back(proto::decode_message<in::CursorAt>(p.bytes).value());
      }
    }
    return s;
  }

  FakeFrameSource source;
  CursorRound round;
  CursorMessages cursor;
  media::Instant now = media::Instant{} + 1h;
  transport::Sender<DriverInput> out;
  transport::Receiver<DriverInput> sent;
};

TEST_F(CursorStepTest, LocalModeNeedsEveryRecipientDrawingNobodyRecordingAndASmallShape) {
  struct Case {
    const char* name;
    std::function<void(CursorRound&, media::CursorState&)> change;
    bool local;
  };
  const Case cases[] = {
      {"all draw, small shape", [](CursorRound&, media::CursorState&) {}, true},
      {"no recipients", [](CursorRound& r, media::CursorState&) { r.recipients.clear(); }, false},
      {"one recipient draws nothing", [](CursorRound& r, media::CursorState&) { r.local_cursor.erase("b"); }, false},
      {"someone records", [](CursorRound& r, media::CursorState&) { r.recorders = {"c"}; }, false},
      {"no shape", [](CursorRound&, media::CursorState& c) { c.shape.reset(); }, false},
      {"97 wide", [](CursorRound&, media::CursorState& c) { c.shape = color_cursor(97, 10); }, false},
      {"96 square", [](CursorRound&, media::CursorState& c) { c.shape = color_cursor(96, 96, 95, 95); }, true},
      {"hot spot outside", [](CursorRound&, media::CursorState& c) { c.shape = color_cursor(16, 16, 16, 0); }, false},
  };
  for (const auto& c : cases) {
    CursorRound r = round;
    media::CursorState state = source.cursor;
    c.change(r, state);
    FakeFrameSource fresh;
    fresh.cursor = state;
    CursorMessages messages;
    EXPECT_EQ(messages.cursor_step(fresh, r, now, out), c.local) << c.name;
    ASSERT_EQ(fresh.local_calls, std::vector<bool>{c.local}) << c.name;
    while (sent.try_recv()) {
    }
  }
}

TEST_F(CursorStepTest, ShapeMessagesFollowModeVisibilityAndShape) {
  auto first = step();
  ASSERT_EQ(first.shapes.size(), 1u);
  EXPECT_FALSE(first.shapes[0].in_picture);
  EXPECT_EQ(first.shapes[0].serial, 1u);
  EXPECT_EQ(first.shapes[0].width, 32u);
  EXPECT_EQ(first.shapes[0].hot_x, 3u);
  EXPECT_EQ(first.shapes[0].hot_y, 4u);
  EXPECT_EQ(first.shapes[0].rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ(first.positions.size(), 1u);

  now += 5ms;
  EXPECT_TRUE(step().shapes.empty());  // nothing changed

  source.cursor.visible = false;  // hidden: no image, no positions
  now += 5ms;
  auto hidden = step();
  ASSERT_EQ(hidden.shapes.size(), 1u);
  EXPECT_TRUE(hidden.shapes[0].hidden);
  EXPECT_TRUE(hidden.shapes[0].rgba.empty());
  EXPECT_EQ(hidden.shapes[0].serial, 2u);
  EXPECT_TRUE(hidden.positions.empty());

  source.cursor.visible = true;  // shown again: the image with a new serial, position at once
  now += 5ms;
  auto shown = step();
  ASSERT_EQ(shown.shapes.size(), 1u);
  EXPECT_EQ(shown.shapes[0].serial, 3u);
  EXPECT_FALSE(shown.shapes[0].rgba.empty());
  EXPECT_EQ(shown.positions.size(), 1u);

  round.recorders = {"b"};  // one recorder puts the cursor back into the picture for everyone
  now += 5ms;
  auto recorded = step();
  ASSERT_EQ(recorded.shapes.size(), 1u);
  EXPECT_TRUE(recorded.shapes[0].in_picture);
  EXPECT_TRUE(recorded.shapes[0].rgba.empty());
  EXPECT_TRUE(recorded.positions.empty());
  EXPECT_EQ(source.local_calls.back(), false);

  cursor.reset_shape();  // a capture restart sends the shape again
  now += 5ms;
  EXPECT_EQ(step().shapes.size(), 1u);
  EXPECT_EQ(cursor.shape_messages(), 5u);
}

TEST_F(CursorStepTest, PositionsArePacedAndTheRestingPositionRepeatedOnce) {
  // Moving a pixel every 5 ms for 100 ms: sends no closer than 16 ms apart.
  std::vector<media::Instant> sends;
  for (int i = 0; i < 20; ++i) {
    source.cursor.x = 100 + i;
    if (!step().positions.empty()) sends.push_back(now);
    now += 5ms;
  }
  ASSERT_GE(sends.size(), 5u);
  for (std::size_t i = 1; i < sends.size(); ++i) EXPECT_GE(sends[i] - sends[i - 1], 16ms);
  // Stopped at x = 119 (last move at t = 95 ms). The final position goes once when it was not
  // yet sent, and is repeated once 150 ms after the last move; nothing more after that.
  media::Instant last_move = now - 5ms;
  std::vector<std::pair<media::Instant, in::CursorAt>> after;
  for (int i = 0; i < 80; ++i) {
    for (auto& p : step().positions) after.push_back({now, p});
    now += 5ms;
  }
  ASSERT_FALSE(after.empty());
  ASSERT_LE(after.size(), 2u);
  auto x119 = 119u * 65535u / 1919u;
  for (auto& [t, p] : after) EXPECT_EQ(p.x, x119);
  EXPECT_GE(after.back().first - last_move, 150ms);
  EXPECT_LT(after.back().first - last_move, 155ms);
}

TEST_F(CursorStepTest, PausedPictureStopsPositionsAndResetsPacing) {
  step();
  now += 1ms;
  round.no_picture = true;
  source.cursor.x = 500;
  EXPECT_TRUE(step().positions.empty());
  round.no_picture = false;
  now += 1ms;  // well within 16 ms of the last send, yet the first after a reset goes at once
  auto resumed = step();
  ASSERT_EQ(resumed.positions.size(), 1u);
  EXPECT_EQ(resumed.positions[0].x, 500u * 65535u / 1919u);
}

TEST_F(CursorStepTest, PositionsAreClampedToTheDisplay) {
  struct Case {
    std::int32_t x, y;
    std::uint32_t width, height;
    std::uint32_t nx, ny;
  };
  const Case cases[] = {
      {-5, -1, 1920, 1080, 0, 0},
      {1919, 1079, 1920, 1080, 65535, 65535},
      {4000, 5000, 1920, 1080, 65535, 65535},
      {959, 0, 1920, 1080, 959u * 65535u / 1919u, 0},
      {1, 1, 2, 2, 65535, 65535},  // a tiny display divides by 1
  };
  for (const auto& c : cases) {
    CursorMessages fresh;
    source.width = c.width;
    source.height = c.height;
    source.cursor.x = c.x;
    source.cursor.y = c.y;
    fresh.cursor_step(source, round, now, out);
    std::optional<in::CursorAt> at;
    while (auto item = sent.try_recv())
      if (auto* p = std::get_if<transport::command::BroadcastPointer>(&std::get<transport::TransportCommand>(*item)))
        at = proto::decode_message<in::CursorAt>(p->bytes).value();
    ASSERT_TRUE(at) << c.x << "," << c.y;
    EXPECT_EQ(at->x, c.nx) << c.x;
    EXPECT_EQ(at->y, c.ny) << c.y;
  }
}

std::array<std::uint8_t, 4> pixel(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &rgba[(y * w + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}
constexpr std::array<std::uint8_t, 4> kBlack{0, 0, 0, 255}, kWhite{255, 255, 255, 255}, kClear{0, 0, 0, 0};

TEST(CursorImage, MonochromeMasksAndInvertedPixelsGetAWhiteOutline) {
  // 8 x 3, one byte a row: AND rows then XOR rows.
  media::CursorImage image;
  image.kind = media::ShapeKind::Monochrome;
  image.width = 8;
  image.height = 3;
  image.pitch = 1;
  // Row 0: AND 0, XOR 10100000 -> white, black, white, black...
  // Row 1: AND 11111111, XOR 00010000 -> transparent except x = 3 inverted.
  // Row 2: AND 11111111, XOR 0 -> transparent.
  image.pixels = {0x00, 0xff, 0xff, 0xa0, 0x10, 0x00};
  auto rgba = cursor_rgba(image);
  ASSERT_EQ(rgba.size(), 8u * 3u * 4u);
  EXPECT_EQ(pixel(rgba, 8, 0, 0), kWhite);
  EXPECT_EQ(pixel(rgba, 8, 1, 0), kBlack);
  EXPECT_EQ(pixel(rgba, 8, 3, 0), kBlack);  // opaque neighbour above keeps its colour
  EXPECT_EQ(pixel(rgba, 8, 3, 1), kBlack);  // the inverted pixel
  EXPECT_EQ(pixel(rgba, 8, 2, 1), kWhite);  // outline left, right, below
  EXPECT_EQ(pixel(rgba, 8, 4, 1), kWhite);
  EXPECT_EQ(pixel(rgba, 8, 3, 2), kWhite);
  EXPECT_EQ(pixel(rgba, 8, 5, 1), kClear);
  EXPECT_EQ(pixel(rgba, 8, 2, 2), kClear);  // diagonals stay clear
}

TEST(CursorImage, ColourAndMaskedColourAndShortData) {
  media::CursorImage color;
  color.kind = media::ShapeKind::Color;
  color.width = 2;
  color.height = 1;
  color.pitch = 8;
  color.pixels = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(cursor_rgba(color), (std::vector<std::uint8_t>{3, 2, 1, 4, 7, 6, 5, 8}));

  media::CursorImage masked;
  masked.kind = media::ShapeKind::MaskedColor;
  masked.width = 3;
  masked.height = 1;
  masked.pitch = 12;
  // Mask 0: the colour, opaque. Mask set over black: clear. Mask set over a colour: inverted.
  masked.pixels = {10, 20, 30, 0, 0, 0, 0, 0xff, 9, 9, 9, 0xff};
  auto rgba = cursor_rgba(masked);
  EXPECT_EQ(pixel(rgba, 3, 0, 0), (std::array<std::uint8_t, 4>{30, 20, 10, 255}));
  EXPECT_EQ(pixel(rgba, 3, 1, 0), kWhite);  // clear neighbour of the inverted pixel
  EXPECT_EQ(pixel(rgba, 3, 2, 0), kBlack);

  // Masks shorter than the picture claims: the missing part stays clear, nothing is read beyond.
  media::CursorImage short_mono;
  short_mono.kind = media::ShapeKind::Monochrome;
  short_mono.width = 16;
  short_mono.height = 2;
  short_mono.pitch = 1;  // a row narrower than the width
  short_mono.pixels = {0x00, 0x00, 0xff};
  auto mono = cursor_rgba(short_mono);
  EXPECT_EQ(pixel(mono, 16, 0, 0), kWhite);  // AND 0, XOR 1
  EXPECT_EQ(pixel(mono, 16, 9, 0), kClear);
  EXPECT_EQ(pixel(mono, 16, 0, 1), kClear);
  color.pixels.resize(5);
  EXPECT_EQ(cursor_rgba(color), (std::vector<std::uint8_t>{3, 2, 1, 4, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace vq::engine
