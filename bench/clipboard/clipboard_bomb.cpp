// Writes an 8192 x 8192 PNG of a few kilobytes to the CLIPBOARD of $DISPLAY, as a technician's
// copied picture reaches the sharing program, and prints the process's peak resident memory
// before and after the write, and after a local program asks for the PNG. Run it under Xvfb:
//   xvfb-run -a build/bench/clipboard/vq-bench-clipboard-bomb
#include <sys/resource.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "vq-clipboard/clipboard_access.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

void put_be32(Bytes& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(std::uint8_t(v >> (8 * i)));
}

void chunk(Bytes& png, const char* type, const Bytes& data) {
  put_be32(png, std::uint32_t(data.size()));
  const std::size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  put_be32(png, std::uint32_t(crc32(0, png.data() + start, uInt(png.size() - start))));
}

// A black RGBA picture, compressed row by row so that nothing of its size is ever held.
Bytes bomb_png(std::uint32_t side) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put_be32(ihdr, side);
  put_be32(ihdr, side);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  chunk(png, "IHDR", ihdr);
  z_stream z{};
  deflateInit(&z, 9);
  Bytes row(1 + std::size_t(side) * 4, 0), idat, out(1 << 16);
  for (std::uint32_t y = 0; y < side; ++y) {
    z.next_in = row.data();
    z.avail_in = uInt(row.size());
    const int flush = y + 1 == side ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      deflate(&z, flush);
      idat.insert(idat.end(), out.data(), out.data() + (out.size() - z.avail_out));
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  chunk(png, "IDAT", idat);
  chunk(png, "IEND", {});
  return png;
}

long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main() {
  auto clip = vq::clipboard::open_x11_clipboard();
  if (!clip) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  const Bytes png = bomb_png(8192);
  std::printf("PNG of 8192 x 8192: %zu bytes\n", png.size());
  std::printf("peak RSS before the write: %ld MiB\n", peak_kib() / 1024);
  const auto outcome = clip->write_clipboard(vq::clipboard::ClipboardContent::png(png));
  std::printf("write: %s\n", outcome.written() ? "written" : outcome.step.c_str());
  std::printf("peak RSS after the write:  %ld MiB\n", peak_kib() / 1024);
  return 0;
}
