/*
 * Describes the technician and notices windows and opens or refocuses them through the AppHandle.
 * An opener first looks for the window's label: a window already there is brought back, otherwise
 * one is built from its spec. A route reaches a new window in its page address and an open one as
 * a script, both times through encode_route.
 */
#include "vq-app/shell/app_windows.hpp"

#include <nlohmann/json.hpp>

#include "vq-app/shell/window_labels.hpp"

namespace vq::app::shell {

// Bytes outside the plain set become percent escapes, so "#a b" gives "#a%20b" and an empty route
// gives "#". A '%' is escaped too, so an encoded route passed in would be encoded twice.
std::string encode_route(std::string_view route) {
  if (!route.empty() && route.front() == '#') route.remove_prefix(1);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "#";
  // Unsigned, because a negative char would index before kHex.
  for (unsigned char c : route) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string route_script(std::string_view route) {
  // The JSON dump supplies the quotes of the script's string literal.
  return "location.hash = " + nlohmann::json(encode_route(route)).dump() + ";";
}

WindowSpec technician_window_spec(std::optional<std::string_view> route) {
  WindowSpec spec;
  spec.label = std::string(kTechnicianWindow);
  spec.page = std::string(kTechnicianPage);
  if (route) spec.page += encode_route(*route);
  spec.title = std::string(kTechnicianTitle);
  spec.width = 1280;
  spec.height = 820;
  spec.min_width = 900;
  spec.min_height = 600;
  return spec;
}

WindowSpec notices_window_spec() {
  WindowSpec spec;
  spec.label = std::string(kNoticesWindow);
  spec.page = std::string(kNoticesPage);
  spec.title = std::string(kNoticesTitle);
  spec.width = 760;
  spec.height = 640;
  spec.min_width = 400;
  spec.min_height = 300;
  return spec;
}

bool open_technician_window(AppHandle& app, std::optional<std::string_view> route) {
  if (app.has_window(kTechnicianWindow)) {
    // Failures of operations on an open window are not reported.
    if (route) (void)app.run_script(kTechnicianWindow, route_script(*route));
    (void)app.unminimize(kTechnicianWindow);
    (void)app.focus(kTechnicianWindow);
  } else if (!app.build_window(technician_window_spec(route))) {
    // Returning here skips the hide below, so a failed build leaves the user a window.
    return false;  // the support window stays as it is
  }
  (void)app.hide(kMainWindow);
  return true;
}

bool open_notices(AppHandle& app) {
  if (app.has_window(kNoticesWindow)) {
    (void)app.unminimize(kNoticesWindow);
    (void)app.focus(kNoticesWindow);
    return true;
  }
  return app.build_window(notices_window_spec());
}

void bring_window_forward(AppHandle& app) {
  // The technician window is tried first; only the first one found is raised.
  for (std::string_view label : {kTechnicianWindow, kMainWindow}) {
    if (!app.has_window(label)) continue;
    (void)app.show(label);
    (void)app.unminimize(label);
    (void)app.focus(label);
    return;
  }
}

std::string privacy_page_url(std::string_view public_site) {
  while (!public_site.empty() && public_site.back() == '/') public_site.remove_suffix(1);
  return std::string(public_site) + "/legal/privacy/";
}

}  // namespace vq::app::shell
