// The shared computer's clipboard as clipboard sharing needs it: text (UTF-8) and images
// (PNG files). Reading never fails (every problem reads as nothing); writing says whether the
// content was placed. The clipboard thread of a session owns the object and is its only user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vq::clipboard {

// Text read from the clipboard: its UTF-16 form, with a terminating zero unit, may take at most
// this many bytes (349,525 characters of the Basic Multilingual Plane); longer text reads as
// nothing.
inline constexpr std::size_t kTextReadLimitUtf16Bytes = 699'052;
// PNG files read from the clipboard, produced from a bitmap, or accepted for writing.
inline constexpr std::size_t kPngLimit = 8'388'608;
// Bitmaps (BMP) read from the clipboard, the 14-byte file header not counted.
inline constexpr std::size_t kDibReadLimit = 268'435'456;
// Pixels of an image read from a bitmap or decoded for writing.
inline constexpr std::uint64_t kMaxImagePixels = 67'108'864;
// Memory a written PNG may take once decoded as a bitmap for a program that asks for one
// (an 8K UHD screen fits); a larger picture is offered as PNG only.
inline constexpr std::uint64_t kBitmapDecodeBudget = 134'217'728;

struct ClipboardContent {
  enum class Kind : std::uint8_t { nothing, text, png };
  Kind kind = Kind::nothing;
  std::vector<std::uint8_t> bytes;  // UTF-8 text or the bytes of a PNG file

  static ClipboardContent text(std::string_view utf8) {
    return {Kind::text, std::vector<std::uint8_t>(utf8.begin(), utf8.end())};
  }
  static ClipboardContent png(std::vector<std::uint8_t> file) { return {Kind::png, std::move(file)}; }
  std::string_view text_view() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
  bool operator==(const ClipboardContent&) const = default;
};

struct WriteOutcome {
  enum class Kind : std::uint8_t {
    written,
    not_opened,      // the clipboard could not be reached
    failed,          // a step failed; `step` names it, `code` is its error code (0 when none)
    image_refused,   // too large, not decodable, or too many pixels: the clipboard is untouched
  };
  Kind kind = Kind::written;
  std::string step;
  std::uint32_t code = 0;

  static WriteOutcome ok() { return {}; }
  bool written() const { return kind == Kind::written; }
};

class ClipboardAccess {
 public:
  virtual ~ClipboardAccess() = default;
  // A number that changes whenever the clipboard's content changes, our own writes included;
  // after a write returns, the number already counts it.
  virtual std::uint32_t clipboard_sequence() = 0;
  // Text wins over an image; anything else, or any problem, is nothing.
  virtual ClipboardContent read_clipboard() = 0;
  // Text or PNG content; nothing is refused as a failed step.
  virtual WriteOutcome write_clipboard(const ClipboardContent& content) = 0;
};

// The CLIPBOARD selection of an X display (empty: the one DISPLAY names), on a connection and
// a thread of its own that serve our content while we hold it. None when the display cannot
// be reached or lacks the XFIXES extension.
std::unique_ptr<ClipboardAccess> open_x11_clipboard(const std::string& display_name = {});

}  // namespace vq::clipboard
