// Bitmaps to PNG and PNG to bitmaps: the layouts a DIB may take, and the limits.
#include "clipboard_images.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "png_helpers.hpp"
#include "vq-clipboard/clipboard_access.hpp"

namespace vq::clipboard {
namespace {

using testing::Picture;

// Stores the value little-endian, the byte order of DIB and BMP fields: 0x00FF0000 becomes 00 00
// FF 00. at() throws if the field would run past the buffer.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b.at(at + i) = std::uint8_t(v >> (8 * i));
}
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b.at(at) = std::uint8_t(v);
  b.at(at + 1) = std::uint8_t(v >> 8);
}
// The top byte is made unsigned before its shift, since an int shifted by 24 could reach the sign
// bit; the other three fit in an int.
std::uint32_t get32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}

// The tests fill this by position in braces, so reordering the fields would change what their
// cases mean.
struct DibLayout {
  std::uint32_t header = 40;
  std::uint16_t bits = 32;
  std::uint32_t compression = 0;  // BI_RGB; 3 is BI_BITFIELDS
  bool bottom_up = true;
  std::uint32_t alpha_mask = 0;  // written only in a header of 124 bytes or more
};

// The picture as a DIB of that layout: B, G, R (and A at 32 bits) per pixel, rows padded to
// four bytes, the three colour masks after a 40-byte BI_BITFIELDS header.
Bytes make_dib(const Picture& p, const DibLayout& l) {
  // Rounds the row up to whole 32-bit words. Seven pixels at 24 bits are 168 bits: 167 / 32 + 1 =
  // 6 words, or 24 bytes, 3 of them padding.
  const std::size_t stride = ((std::size_t(p.width) * l.bits - 1) / 32 + 1) * 4;
  // Room between header and pixels is needed just for a 40-byte header; a longer one has its own
  // fields for the masks.
  const std::size_t masks = l.compression == 3 && l.header == 40 ? 12 : 0;
  // Zero-filled, so row padding and header fields not set below stay 0, among them the masks of a
  // 108-byte header.
  Bytes d(l.header + masks + stride * p.height, 0);
  put32(d, 0, l.header);
  put32(d, 4, p.width);
  // A negative height marks rows stored top-down: 5 is written as 0xFFFFFFFB.
  put32(d, 8, l.bottom_up ? p.height : std::uint32_t(-std::int32_t(p.height)));
  put16(d, 12, 1);
  put16(d, 14, l.bits);
  put32(d, 16, l.compression);
  if (masks) {
    put32(d, 40, 0x00FF0000);
    put32(d, 44, 0x0000FF00);
    put32(d, 48, 0x000000FF);
  }
  // The offsets match those above, but here they lie inside the header, so pixels start at 124
  // rather than at 40 + 12 = 52. The masks are written whatever the compression.
  if (l.header >= 124) {
    put32(d, 40, 0x00FF0000);
    put32(d, 44, 0x0000FF00);
    put32(d, 48, 0x000000FF);
    put32(d, 52, l.alpha_mask);
  }
  const std::size_t start = l.header + masks;
  for (std::uint32_t y = 0; y < p.height; ++y) {
    // With 5 rows, y = 0 goes to stored row 4 when bottom-up and to row 0 when top-down.
    const std::uint32_t row = l.bottom_up ? p.height - 1 - y : y;
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const std::uint8_t* s = &p.rgba[(std::size_t(y) * p.width + x) * 4];
      std::uint8_t* o = &d[start + row * stride + x * (l.bits / 8)];
      o[0] = s[2];
      o[1] = s[1];
      o[2] = s[0];
      // Written even where the layout names no alpha mask, so a converter that took this byte for
      // alpha would fail the cases that expect an opaque picture.
      if (l.bits == 32) o[3] = s[3];
    }
  }
  return d;
}

Picture opaque(Picture p) {
  for (std::size_t i = 3; i < p.rgba.size(); i += 4) p.rgba[i] = 255;
  return p;
}

// Layouts with an alpha mask must keep the picture's alpha; the rest must come back with alpha
// 255, whatever make_dib stored in the fourth byte.
TEST(DibToPng, EveryLayoutGivesThePicture) {
  const Picture pic = testing::quadrants(7, 5);  // odd sizes: 24-bit rows need padding
  struct Case {
    const char* name;
    DibLayout layout;
    bool alpha_kept;
  } cases[] = {
      {"32-bit, bottom-up", {40, 32, 0, true, 0}, false},
      {"32-bit, top-down", {40, 32, 0, false, 0}, false},
      {"24-bit, bottom-up", {40, 24, 0, true, 0}, false},
      {"24-bit, top-down", {40, 24, 0, false, 0}, false},
      {"version 5 header with an alpha mask", {124, 32, 0, true, 0xFF000000}, true},
      {"version 5 header without an alpha mask", {124, 32, 0, true, 0}, false},
      {"bit fields after a 40-byte header", {40, 32, 3, true, 0}, false},
      {"bit fields in a version 5 header", {124, 32, 3, false, 0xFF000000}, true},
      {"version 4 header (108 bytes)", {108, 32, 0, true, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto png = dib_to_png(make_dib(pic, c.layout));
    ASSERT_TRUE(png);
    auto back = testing::decode_png(*png);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.alpha_kept ? pic : opaque(pic));
  }
}

// Compares the encoded files byte for byte, which is stricter than comparing decoded pixels.
TEST(DibToPng, BottomUpAndTopDownGiveTheSameFile) {
  const Picture pic = testing::quadrants(16, 9);
  for (std::uint16_t bits : {24, 32}) {
    auto up = dib_to_png(make_dib(pic, {40, bits, 0, true, 0}));
    auto down = dib_to_png(make_dib(pic, {40, bits, 0, false, 0}));
    ASSERT_TRUE(up && down);
    EXPECT_EQ(*up, *down) << bits << " bits";
  }
}

TEST(DibToPng, RefusesWhatItCannotRead) {
  const Picture pic = testing::quadrants(4, 4);
  // 40 + 4 * 4 * 4 = 104 bytes. It has to convert as it stands, or the refusals of its altered
  // copies below would prove nothing.
  const Bytes good = make_dib(pic, {40, 32, 0, true, 0});
  ASSERT_TRUE(dib_to_png(good));
  auto changed = [&](auto change) {
    Bytes d = good;
    change(d);
    return d;
  };
  // The depth cases alter just the header: 4 x 4 pixels at 16 bits need 32 bytes and 64 are there,
  // so missing data cannot explain the refusal. 19 bytes end inside the compression field, which
  // takes offsets 16 to 19.
  struct Case {
    const char* name;
    Bytes dib;
  } cases[] = {
      {"empty", {}},
      {"19 bytes", Bytes(good.begin(), good.begin() + 19)},
      {"a 12-byte core header", changed([](Bytes& d) { put32(d, 0, 12); })},
      {"width 0", changed([](Bytes& d) { put32(d, 4, 0); })},
      {"negative width", changed([](Bytes& d) { put32(d, 4, std::uint32_t(-4)); })},
      {"height 0", changed([](Bytes& d) { put32(d, 8, 0); })},
      {"16 bits", changed([](Bytes& d) { put16(d, 14, 16); })},
      {"8 bits", changed([](Bytes& d) { put16(d, 14, 8); })},
      {"run-length compression", changed([](Bytes& d) { put32(d, 16, 1); })},
      {"bit fields at 24 bits", make_dib(pic, {40, 24, 3, true, 0})},
      {"a pixel short", Bytes(good.begin(), good.end() - 1)},
      {"8193 x 8193 pixels", changed([](Bytes& d) { put32(d, 4, 8193), put32(d, 8, 8193); })},
      {"a header longer than the data", changed([](Bytes& d) { put32(d, 0, 4096); })},
  };
  for (const auto& c : cases) EXPECT_FALSE(dib_to_png(c.dib)) << c.name;
}

// A PNG file grown to `total` bytes by a private chunk that readers skip.
Bytes padded_png(Bytes png, std::size_t total) {
  // The closing IEND chunk has no data and takes 12 bytes: length, type and CRC. It must stay
  // last, so the new chunk goes in before it.
  const std::size_t iend = png.size() - 12;
  // The second 12 is the new chunk's own length, type and CRC. Growing 100 bytes to 200 gives 88
  // bytes of data. `total` must be at least png.size() + 12, or the unsigned subtraction wraps.
  const std::size_t length = total - png.size() - 12;
  Bytes chunk(12 + length, 0);
  // PNG integers are big-endian, unlike the DIB fields written by put32.
  chunk[0] = std::uint8_t(length >> 24), chunk[1] = std::uint8_t(length >> 16), chunk[2] = std::uint8_t(length >> 8),
  chunk[3] = std::uint8_t(length);
  // The lower-case first letter marks the chunk as ancillary, which lets a decoder that does not
  // know it carry on; the lower-case second letter marks it as private.
  std::memcpy(&chunk[4], "vqPd", 4);
  // A chunk's CRC covers its type and data but not its length field, hence 4 + length from offset
  // 4.
  const uLong crc = crc32(crc32(0, nullptr, 0), &chunk[4], uInt(4 + length));
  for (int i = 0; i < 4; ++i) chunk[8 + length + i] = std::uint8_t(crc >> (24 - 8 * i));
  png.insert(png.begin() + std::ptrdiff_t(iend), chunk.begin(), chunk.end());
  return png;
}

// The start of a PNG of the given size whose pixels never come.
Bytes png_header_only(std::uint32_t w, std::uint32_t h) {
  // The 8-byte signature, then the length (13) and type of the IHDR chunk.
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {w, h})
    for (int i = 3; i >= 0; --i) png.push_back(std::uint8_t(v >> (8 * i)));
  png.insert(png.end(), {8, 6, 0, 0, 0});
  // 17 bytes are the type and the 13 of data, starting after the signature and the length field.
  // The CRC has to be right, or a reader could refuse the header as damaged before looking at the
  // size.
  const uLong crc = crc32(crc32(0, nullptr, 0), &png[12], 17);
  for (int i = 3; i >= 0; --i) png.push_back(std::uint8_t(crc >> (8 * i)));
  return png;
}

TEST(PngToDib, BottomUpRowsOfBlueGreenRedAlpha) {
  const Picture pic = testing::quadrants(6, 4);
  auto dib = png_to_dib(testing::encode_png(pic));
  ASSERT_TRUE(dib);
  ASSERT_EQ(dib->size(), 40u + 6 * 4 * 4);
  EXPECT_EQ(get32(*dib, 0), 40u);
  EXPECT_EQ(get32(*dib, 4), 6u);
  EXPECT_EQ(get32(*dib, 8), 4u);  // positive: bottom-up
  EXPECT_EQ((*dib)[12] | (*dib)[13] << 8, 1);
  EXPECT_EQ((*dib)[14] | (*dib)[15] << 8, 32);
  EXPECT_EQ(get32(*dib, 16), 0u);
  EXPECT_EQ(get32(*dib, 20), 6u * 4 * 4);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 6; ++x) {
      const std::uint8_t* s = &pic.rgba[(y * 6 + x) * 4];
      // The flip: picture row 0 is stored as row 3, which starts at 40 + 3 * 6 * 4 = 112.
      const std::uint8_t* d = &(*dib)[40 + ((3 - y) * 6 + x) * 4];
      EXPECT_EQ(Bytes(d, d + 4), (Bytes{s[2], s[1], s[0], s[3]})) << x << "," << y;
    }
  // Back to PNG through a version 5 header that names the alpha channel: the same picture.
  Bytes v5(124, 0);
  // Copied first, because the next line replaces the header size that comes along with these 40
  // bytes.
  std::memcpy(v5.data(), dib->data(), 40);
  put32(v5, 0, 124);
  put32(v5, 52, 0xFF000000);
  v5.insert(v5.end(), dib->begin() + 40, dib->end());
  auto again = dib_to_png(v5);
  ASSERT_TRUE(again);
  EXPECT_EQ(testing::decode_png(*again), pic);
}

TEST(PngToDib, SizeLimitAndUndecodableFiles) {
  const Bytes small = testing::encode_png(testing::quadrants(8, 8));
  EXPECT_TRUE(png_to_dib(padded_png(small, kPngLimit))) << "exactly 8 MiB is decoded";
  EXPECT_FALSE(png_to_dib(padded_png(small, kPngLimit + 1))) << "one byte more is refused";
  EXPECT_FALSE(png_to_dib(Bytes{}));
  EXPECT_FALSE(png_to_dib(Bytes(100, 0x42)));
  // Cuts off IEND and the last 8 bytes of the chunk before it.
  EXPECT_FALSE(png_to_dib(Bytes(small.begin(), small.begin() + std::ptrdiff_t(small.size() - 20))))
      << "cut short";
  EXPECT_FALSE(png_to_dib(png_header_only(8193, 8193))) << "too many pixels";
  // 8192 x 8192 is within the limit: refused here only because the pixels never come.
  EXPECT_FALSE(png_to_dib(png_header_only(8192, 8192)));
}

// A written PNG becomes a bitmap only on demand, within a budget checked from its header.
TEST(PngToBmpFile, DecodesStraightIntoTheFileWithinItsBudget) {
  const Bytes png = testing::encode_png(testing::quadrants(6, 4));
  // File header, DIB header and pixels: 150 bytes. The budget is inclusive, so 150 is enough below
  // and 149 is not.
  const std::uint64_t size = 14 + 40 + 6 * 4 * 4;
  EXPECT_EQ(png_bmp_file_size(png), size);
  auto file = png_to_bmp_file(png, size);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), size);
  EXPECT_EQ(*file, bmp_file(*png_to_dib(png))) << "the same file as through a DIB";
  EXPECT_FALSE(png_to_bmp_file(png, size - 1)) << "one byte over the budget";
  EXPECT_FALSE(png_bmp_file_size(png_header_only(8193, 8193))) << "too many pixels";
  EXPECT_FALSE(png_bmp_file_size(Bytes(100, 0x42)));
}

TEST(BmpFile, WrapsAndUnwrapsADib) {
  // Rows of 9 bytes are padded to 12, so the DIB has 40 + 36 = 76 bytes and the file 90.
  const Bytes dib = make_dib(testing::quadrants(3, 3), {40, 24, 0, true, 0});
  const Bytes file = bmp_file(dib);
  ASSERT_EQ(file.size(), 14 + dib.size());
  EXPECT_EQ(file[0], 'B');
  EXPECT_EQ(file[1], 'M');
  EXPECT_EQ(get32(file, 2), file.size());
  EXPECT_EQ(get32(file, 10), 54u);
  auto inner = dib_of_bmp_file(file);
  ASSERT_TRUE(inner);
  EXPECT_EQ(Bytes(inner->begin(), inner->end()), dib);
  Bytes other = file;
  other[0] = 'X';
  EXPECT_FALSE(dib_of_bmp_file(other));
  // 30 bytes hold the 14-byte file header but just 16 of the 40 bytes of the DIB header.
  EXPECT_FALSE(dib_of_bmp_file(Bytes(file.begin(), file.begin() + 30)));
  const Bytes bitfields = make_dib(testing::quadrants(3, 3), {40, 32, 3, true, 0});
  EXPECT_EQ(get32(bmp_file(bitfields), 10), 66u) << "the colour masks come before the pixels";
}

}  // namespace
}  // namespace vq::clipboard
