/*
 * Builds a display's picture without certain windows by painting the background and then copying
 * each remaining top-level window over it, bottom to top. Windows are redirected first, because
 * only a redirected window has a pixmap that can be named and read. A window that fails to read is
 * skipped, while a missing extension, a failed tree query or a broken connection fails the whole
 * picture. Output goes straight into the caller's buffer, which may be partly written when the
 * result is false.
 */
#include "x11_composed_picture.hpp"

#include <xcb/composite.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vq::media::x11 {

namespace {

// XCB replies and errors are allocated with malloc, so they must be released with free and not
// delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, FreeDeleter>;

// Redirects the root's children once per connection, automatically: the screen looks as before,
// and every top-level window gets contents of its own to read.
bool redirect_once(xcb_connection_t* c, xcb_window_t root) {
  static thread_local xcb_connection_t* done = nullptr;
  if (done == c) return true;
  const auto* ext = xcb_get_extension_data(c, &xcb_composite_id);
  if (!ext || !ext->present) return false;
  Owned<xcb_composite_query_version_reply_t> v(
      xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
  // Naming a window's pixmap came with Composite 0.2: a server answering 0.1 is refused, 0.2 and
  // 1.0 pass.
  if (!v || (v->major_version == 0 && v->minor_version < 2)) return false;
  Owned<xcb_generic_error_t> e(xcb_request_check(
      c, xcb_composite_redirect_subwindows_checked(c, root, XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
  if (e) return false;
  done = c;
  return true;
}

// The root's own picture (its background pixmap, when the desktop set one), else black.
void paint_background(xcb_connection_t* c, xcb_window_t root, const DisplayInfo& d, std::uint8_t* out,
                      std::size_t stride) {
  // Black goes in first, so every failure below leaves a defined picture instead of the previous
  // frame. Rows are cleared one at a time because the stride may be wider than the pixels, and
  // bytes between rows are left alone.
  for (std::uint32_t y = 0; y < d.height; ++y) std::memset(out + y * stride, 0, std::size_t(d.width) * 4);
  for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
    // The 1 asks only for an atom that already exists, so a desktop that never set the property
    // yields none and the next name is tried.
    Owned<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, std::uint16_t(std::strlen(name)), name), nullptr));
    if (!atom || atom->atom == XCB_ATOM_NONE) continue;
    Owned<xcb_get_property_reply_t> p(
        xcb_get_property_reply(c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_PIXMAP, 0, 1), nullptr));
    if (!p || xcb_get_property_value_length(p.get()) < 4) continue;
    const xcb_pixmap_t pixmap = *static_cast<const xcb_pixmap_t*>(xcb_get_property_value(p.get()));
    Owned<xcb_get_image_reply_t> img(xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, std::int16_t(d.left), std::int16_t(d.top),
                         std::uint16_t(d.width), std::uint16_t(d.height), ~0u),
        nullptr));
    // The server refuses a rectangle that reaches outside the pixmap, which gives no image here.
    // The length check keeps the copy from running past a reply with fewer than four bytes a
    // pixel.
    if (!img || std::size_t(xcb_get_image_data_length(img.get())) < std::size_t(d.width) * d.height * 4) continue;
    const std::uint8_t* data = xcb_get_image_data(img.get());
    for (std::uint32_t y = 0; y < d.height; ++y) {
      std::memcpy(out + y * stride, data + std::size_t(y) * d.width * 4, std::size_t(d.width) * 4);
    }
    return;
  }
}

}  // namespace

bool compose_without(xcb_connection_t* c, xcb_window_t root, const DisplayInfo& d,
                     const std::vector<std::uint32_t>& left_out, std::uint8_t* out, std::size_t stride) {
  if (!redirect_once(c, root)) return false;
  paint_background(c, root, d, out, stride);
  Owned<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
  if (!tree) return false;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  for (int i = 0; i < count; ++i) {  // bottom to top
    const xcb_window_t w = children[i];
    if (std::find(left_out.begin(), left_out.end(), w) != left_out.end()) continue;
    Owned<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
    // Unmapped windows show nothing and input-only windows have no pixels. A window closed since
    // the tree was read gives no reply and is skipped as well.
    if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) continue;
    Owned<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
    if (!g || (g->depth != 24 && g->depth != 32)) continue;
    // The reported size leaves out the border, while the position is the border's outer corner. A
    // window 100 wide with a border of 2 takes up 104 pixels.
    const int width = g->width + 2 * g->border_width, height = g->height + 2 * g->border_width;
    // The part of the window on the display.
    const int x0 = std::max<int>(g->x, d.left), y0 = std::max<int>(g->y, d.top);
    // For a display at left 0 and a window at x -50, 104 wide in all, x0 is 0 and x1 is 54. The
    // read then starts at 50 in the window's pixmap.
    const int x1 = std::min<int>(g->x + width, d.left + int(d.width));
    const int y1 = std::min<int>(g->y + height, d.top + int(d.height));
    if (x0 >= x1 || y0 >= y1) continue;
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    // The checked form waits for the server's verdict, so a window that went away in the meantime
    // is skipped before its pixmap is read.
    Owned<xcb_generic_error_t> named(xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, w, pixmap)));
    if (named) continue;
    Owned<xcb_get_image_reply_t> img(xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, std::int16_t(x0 - g->x), std::int16_t(y0 - g->y),
                         std::uint16_t(x1 - x0), std::uint16_t(y1 - y0), ~0u),
        nullptr));
    // Freed before the image is checked, so the pixmap is released on the skip path too.
    xcb_free_pixmap(c, pixmap);
    const std::size_t row = std::size_t(x1 - x0) * 4;
    if (!img || std::size_t(xcb_get_image_data_length(img.get())) < row * std::size_t(y1 - y0)) continue;
    const std::uint8_t* data = xcb_get_image_data(img.get());
    for (int y = y0; y < y1; ++y) {
      // Screen coordinates become display coordinates here: on a display at left 1920, a window
      // starting at x 2000 begins 80 pixels, or 320 bytes, into the row.
      std::uint8_t* to = out + std::size_t(y - d.top) * stride + std::size_t(x0 - d.left) * 4;
      std::memcpy(to, data + std::size_t(y - y0) * row, row);
    }
  }
  // On a broken connection each window above is merely skipped, which would look like an empty
  // desktop; this check turns that into a failure.
  return xcb_connection_has_error(c) == 0;
}

}  // namespace vq::media::x11
