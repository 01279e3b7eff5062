// The buffers of a screen cast as Mutter sends them (pictures, recordings without a picture,
// pointer updates), read as the stream reads them: which hold a picture, what they say of the
// pointer, and whether the compositor owes the stream a picture.
#include <gtest/gtest.h>
#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

#include <chrono>
#include <optional>
#include <vector>

#include "pipewire_stream.hpp"

namespace vq::media {
namespace {

using std::chrono::milliseconds;

// One buffer of a 4 x 4 stream with room for a pointer of 2 x 2 in its metadata.
class FakeBuffer {
 public:
  struct Pointer {
    bool on_monitor = true;
    int32_t x = 16, y = 16;
    bool shape = false;  // carries a 2 x 2 picture of the pointer
  };

  // `picture`: a recorded picture; else the buffer Mutter queues without one (size 0,
  // corrupted). `pointer`: none when the buffer has no pointer metadata.
  FakeBuffer(bool picture, std::optional<Pointer> pointer) : pixels_(64, 0x80) {
    chunk_.size = picture ? 64 : 0;
    chunk_.stride = 16;
    chunk_.flags = picture ? SPA_CHUNK_FLAG_NONE : SPA_CHUNK_FLAG_CORRUPTED;
    data_.type = SPA_DATA_MemFd;
    data_.maxsize = 64;
    data_.data = pixels_.data();
    data_.chunk = &chunk_;
    if (pointer) {
      cursor_.assign(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + 2 * 2 * 4, 0);
      auto* c = reinterpret_cast<spa_meta_cursor*>(cursor_.data());
      c->id = pointer->on_monitor ? 1 : 0;
      c->position = {pointer->x, pointer->y};
      if (pointer->shape) {
        c->bitmap_offset = sizeof(spa_meta_cursor);
        auto* b = SPA_PTROFF(c, c->bitmap_offset, spa_meta_bitmap);
        b->format = SPA_VIDEO_FORMAT_RGBA;
        b->size = {2, 2};
        b->stride = 8;
        b->offset = sizeof(spa_meta_bitmap);
        auto* px = SPA_PTROFF(b, b->offset, uint8_t);
        for (int i = 0; i < 16; ++i) px[i] = 0xff;
      }
      meta_.type = SPA_META_Cursor;
      meta_.size = uint32_t(cursor_.size());
      meta_.data = cursor_.data();
    }
    buffer_.n_metas = pointer ? 1 : 0;
    buffer_.metas = &meta_;
    buffer_.n_datas = 1;
    buffer_.datas = &data_;
  }
  FakeBuffer(const FakeBuffer&) = delete;
  FakeBuffer& operator=(const FakeBuffer&) = delete;

  spa_buffer& get() { return buffer_; }
  spa_chunk& chunk() { return chunk_; }
  spa_data& data() { return data_; }

 private:
  std::vector<uint8_t> pixels_;
  std::vector<uint8_t> cursor_;
  spa_chunk chunk_{};
  spa_data data_{};
  spa_meta meta_{};
  spa_buffer buffer_{};
};

TEST(PipeWireBuffer, WhichBuffersHoldAPicture) {
  FakeBuffer good(true, std::nullopt);
  EXPECT_TRUE(buffer_has_picture(good.get()));
  FakeBuffer empty(false, std::nullopt);
  EXPECT_FALSE(buffer_has_picture(empty.get()));
  FakeBuffer corrupted(true, std::nullopt);
  corrupted.chunk().flags = SPA_CHUNK_FLAG_CORRUPTED;
  EXPECT_FALSE(buffer_has_picture(corrupted.get()));
  FakeBuffer unmapped(true, std::nullopt);
  unmapped.data().data = nullptr;
  EXPECT_FALSE(buffer_has_picture(unmapped.get()));
}

// A sequence of buffers fed as the stream's process callback reads them, 10 ms apart.
struct Step {
  bool picture;
  std::optional<FakeBuffer::Pointer> pointer;
};

struct Fed {
  std::optional<milliseconds> owed_since;  // from the first buffer
  std::vector<bool> pointer_news;
  StreamPointer pointer;
};

Fed feed(const std::vector<Step>& steps) {
  const Instant t0 = Instant{} + std::chrono::hours(1);
  OwedPicture owed;
  Fed fed;
  for (size_t i = 0; i < steps.size(); ++i) {
    FakeBuffer b(steps[i].picture, steps[i].pointer);
    const bool news = read_buffer_pointer(b.get(), fed.pointer);
    fed.pointer_news.push_back(news);
    owed.buffer(buffer_has_picture(b.get()), news, t0 + milliseconds(10 * i));
  }
  if (owed.since()) fed.owed_since = std::chrono::duration_cast<milliseconds>(*owed.since() - t0);
  return fed;
}

TEST(PipeWireBuffer, ARecordingWithoutAPictureOwesOneUntilAPictureComes) {
  using P = FakeBuffer::Pointer;
  const P still{};  // at 16, 16, no shape sent: a client that hides the pointer
  const P moved{true, 320, 599, false};
  const P shaped{true, 16, 16, true};
  const P away{false, 0, 0, false};
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<milliseconds> owed_since;
  };
  const Case cases[] = {
      {"pictures alone", {{true, still}, {true, still}}, std::nullopt},
      {"a paint recorded without a picture, the pointer hidden and still", {{true, still}, {false, still}},
       milliseconds(10)},
      {"owed since the first of several", {{true, still}, {false, still}, {false, still}, {false, still}},
       milliseconds(10)},
      {"a late picture pays what was owed", {{true, still}, {false, still}, {false, still}, {true, still}},
       std::nullopt},
      {"owed again after a picture", {{true, still}, {false, still}, {true, still}, {false, still}},
       milliseconds(30)},
      {"the pointer alone moving owes nothing", {{true, still}, {false, moved}}, std::nullopt},
      {"a new pointer shape owes nothing", {{true, still}, {false, shaped}}, std::nullopt},
      {"the same shape sent again owes nothing", {{true, shaped}, {false, shaped}}, std::nullopt},
      {"a shown pointer leaving the monitor owes nothing", {{true, shaped}, {false, away}}, std::nullopt},
      {"a shown pointer standing still", {{true, shaped}, {false, P{true, 16, 16, false}}}, milliseconds(10)},
      {"buffers without pointer metadata", {{true, std::nullopt}, {false, std::nullopt}}, milliseconds(10)},
      {"before the first picture too", {{false, still}, {false, still}}, milliseconds(10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed(c.steps).owed_since, c.owed_since);
  }
}

TEST(PipeWireBuffer, WhatTheBuffersSayOfThePointer) {
  using P = FakeBuffer::Pointer;
  const auto fed = feed({{true, P{}}, {false, P{}}, {false, P{true, 40, 50, false}}, {false, P{true, 40, 50, true}},
                         {false, P{true, 40, 50, false}}, {false, P{false, 0, 0, false}}});
  // The first says where it is; standing still says nothing; a move, a shape and leaving do.
  EXPECT_EQ(fed.pointer_news, (std::vector<bool>{true, false, true, true, false, true}));
  EXPECT_FALSE(fed.pointer.visible);
  ASSERT_TRUE(fed.pointer.shape);
  EXPECT_EQ(fed.pointer.shape->width, 2u);
  EXPECT_EQ(fed.pointer.x, 40);
  EXPECT_EQ(fed.pointer.y, 50);
}

}  // namespace
}  // namespace vq::media
