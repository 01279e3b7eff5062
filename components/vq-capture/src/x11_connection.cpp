/*
 * Opens X server connections and turns what the server reports into displays, a pixel format
 * verdict and the rows to read again. Monitors come from RandR where it is new enough, otherwise
 * the whole screen stands as one display. The server queries are kept apart from the two functions
 * that number displays and merge damage, which work on plain values and need no connection.
 */
#include "x11_connection.hpp"

#include <xcb/randr.h>

#include <algorithm>

namespace vq::media::x11 {

std::optional<Connection> Connection::open(const std::string& display_name) {
  int screen_number = 0;
  xcb_connection_t* c =
      xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &screen_number);
  if (!c) return std::nullopt;
  // XCB returns a connection object even when connecting failed, and that object must be
  // disconnected too.
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return std::nullopt;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem || !it.data) {
    xcb_disconnect(c);
    return std::nullopt;
  }
  // The Connection now owns c. The screen pointer refers to setup data inside that connection, so
  // it is valid only as long as the connection is.
  return Connection(c, it.data);
}

bool Connection::has_extension(xcb_extension_t* ext) const {
  // XCB caches this answer and keeps ownership of it, so it must not be freed. The first call for
  // an extension may wait for the server.
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(c_, ext);
  return data && data->present;
}

uint8_t Connection::first_event(xcb_extension_t* ext) const {
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(c_, ext);
  return data ? data->first_event : 0;
}

Result<std::vector<DisplayInfo>, CaptureError> read_displays(const Connection& conn) {
  xcb_connection_t* c = conn.get();
  std::vector<DisplayInfo> out;
  bool monitors = false;
  if (conn.has_extension(&xcb_randr_id)) {
    Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    // Monitors exist from RandR 1.5 on: 1.4 falls back to the whole screen, while 1.5 and 2.0 are
    // read monitor by monitor.
    monitors = version && (version->major_version > 1 ||
                           (version->major_version == 1 && version->minor_version >= 5));
  }
  if (!monitors) {
    // Without monitor information the whole screen is one display.
    if (conn.broken()) return err(CaptureError::failed("RRQueryVersion"));
    out.push_back(DisplayInfo{1, 0, 0, conn.screen()->width_in_pixels,
                              conn.screen()->height_in_pixels, true});
    return out;
  }
  xcb_generic_error_t* e = nullptr;
  Reply<xcb_randr_get_screen_resources_current_reply_t> resources(
      xcb_randr_get_screen_resources_current_reply(
          c, xcb_randr_get_screen_resources_current(c, conn.root()), &e));
  if (!resources) {
    // No reply and no error object means the connection broke, which is reported as code 0.
    const uint32_t code = e ? e->error_code : 0;
    std::free(e);
    return err(CaptureError::failed("RRGetScreenResourcesCurrent", code));
  }
  const xcb_randr_output_t* outputs =
      xcb_randr_get_screen_resources_current_outputs(resources.get());
  const int output_count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());

  // The 1 asks for active monitors only.
  Reply<xcb_randr_get_monitors_reply_t> mons(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, conn.root(), 1), &e));
  if (!mons) {
    const uint32_t code = e ? e->error_code : 0;
    std::free(e);
    return err(CaptureError::failed("RRGetMonitors", code));
  }
  std::vector<Monitor> described;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(mons.get()); it.rem;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* m = it.data;
    const xcb_randr_output_t* first = xcb_randr_monitor_info_outputs(m);
    described.push_back(Monitor{
        std::vector<uint32_t>(first, first + xcb_randr_monitor_info_outputs_length(m)), m->x, m->y,
        m->width, m->height});
  }
  return displays_from_monitors(std::vector<uint32_t>(outputs, outputs + output_count), described);
}

std::vector<DisplayInfo> displays_from_monitors(const std::vector<uint32_t>& outputs,
                                                const std::vector<Monitor>& monitors) {
  std::vector<DisplayInfo> out;
  // With outputs 70, 71 and 72, a monitor whose first output is 71 gets id 2, and monitors without
  // a known output get 4, 5 and so on, clear of every output's id.
  uint32_t next_virtual = uint32_t(outputs.size()) + 1;
  for (const Monitor& m : monitors) {
    uint32_t id = 0;
    if (!m.outputs.empty()) {
      const auto at = std::find(outputs.begin(), outputs.end(), m.outputs.front());
      if (at != outputs.end()) id = uint32_t(at - outputs.begin()) + 1;
    }
    // The number is used up before empty monitors are dropped, so one that is empty for now does
    // not shift the ids of those after it.
    if (id == 0) id = next_virtual++;
    if (m.width == 0 || m.height == 0) continue;
    if (std::any_of(out.begin(), out.end(), [&](const DisplayInfo& d) { return d.id == id; }))
      continue;
    out.push_back(DisplayInfo{id, m.x, m.y, m.width, m.height, m.x == 0 && m.y == 0});
  }
  std::sort(out.begin(), out.end(),
            [](const DisplayInfo& a, const DisplayInfo& b) { return a.id < b.id; });
  return out;
}

Result<void, CaptureError> check_pixel_format(const Connection& conn) {
  const xcb_setup_t* setup = xcb_get_setup(conn.get());
  const uint8_t depth = conn.screen()->root_depth;
  bool bpp32 = false;
  // Looks up how pixels of the root's depth are stored: depth 24 usually takes 32 bits a pixel,
  // but a server that packs it into 24 is refused.
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
    if (it.data->depth == depth) bpp32 = it.data->bits_per_pixel == 32;
  bool masks = false;
  for (auto d = xcb_screen_allowed_depths_iterator(conn.screen()); d.rem; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      // Only the root window's visual counts. With these masks and the low byte first, blue lies
      // at the lowest address, then green, then red.
      if (v.data->visual_id == conn.screen()->root_visual)
        masks = v.data->red_mask == 0xFF0000 && v.data->green_mask == 0xFF00 &&
                v.data->blue_mask == 0xFF;
    }
  }
  if (!bpp32 || !masks || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
    return err(CaptureError::failed("pixel format", depth));
  return {};
}

std::optional<RowBand> damaged_rows(const std::vector<PixelRect>& parts, uint32_t height) {
  std::optional<RowBand> band;
  for (const PixelRect& p : parts) {
    // Parts at rows 10 to 20 and 50 to 60 give the band 10 to 60, including the undamaged rows
    // between. Ends are cut to the height, so a part wholly below the display becomes empty and is
    // skipped.
    const uint32_t first = std::min(p.y0, height), end = std::min(p.y1, height);
    if (p.x1 <= p.x0 || end <= first) continue;
    if (!band) band = RowBand{first, end};
    band->first = std::min(band->first, first);
    band->end = std::max(band->end, end);
  }
  return band;
}

}  // namespace vq::media::x11
