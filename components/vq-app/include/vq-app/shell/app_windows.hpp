// The app's windows besides the support window: the technician console and the
// open-source notices, and bringing the app forward when it is started again. Written
// against AppHandle, the part of the web-view shell the app uses, so that the rules can
// be checked without a display.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::app::shell {

// A window the app builds on demand. Built through AppHandle::build_window, it gets
// the app's guards: navigation only within the app's own origin, every new-window
// request of its pages refused, and native keyboard capture released whenever a page
// starts loading in it.
struct WindowSpec {
  std::string label;
  std::string page;  // embedded page path, optionally followed by a "#route"
  std::string title;
  int width = 0;  // inner size, logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

// What the app asks of the web-view shell. Window operations run on the main thread
// and report whether they were carried out; post, exit and open_external may be called
// from any thread.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual bool has_window(std::string_view label) const = 0;
  virtual bool build_window(const WindowSpec& spec) = 0;
  virtual bool show(std::string_view label) = 0;
  virtual bool hide(std::string_view label) = 0;
  virtual bool focus(std::string_view label) = 0;
  virtual bool unminimize(std::string_view label) = 0;
  virtual bool run_script(std::string_view label, std::string_view script) = 0;
  virtual std::optional<std::uint64_t> native_handle(std::string_view label) const = 0;
  virtual void post(std::function<void()> task) = 0;
  virtual void exit(int code) = 0;
  // The user's browser, for https addresses only.
  virtual bool open_external(std::string_view url) = 0;
  // Pushes an event with a JSON payload to the windows named (every window when empty) that
  // listen for it. Any thread.
  virtual void emit(std::string event, std::string json, std::vector<std::string> labels = {}) {
    (void)event, (void)json, (void)labels;
  }
  virtual bool set_title(std::string_view label, std::string_view title) {
    (void)label, (void)title;
    return false;
  }
  // Flashes the window's taskbar entry: briefly, or (critical) until the window comes forward.
  virtual bool request_attention(std::string_view label, bool critical) {
    (void)label, (void)critical;
    return false;
  }
};

inline constexpr std::string_view kTechnicianPage = "console/index.html";
inline constexpr std::string_view kTechnicianTitle = "Velmarquin";
inline constexpr std::string_view kNoticesPage = "third-party-notices.txt";
inline constexpr std::string_view kNoticesTitle = "Open-source notices";
// The one route other code opens the console at.
inline constexpr std::string_view kThisComputerRoute = "#/this-computer";

// A route as a URL fragment: "#" followed by the route (a leading "#" of it dropped),
// every byte but letters, digits, "-", ".", "_", "~" and "/" percent-encoded. So a
// route can neither leave the fragment nor the page.
std::string encode_route(std::string_view route);
// The page script that moves an open console to a route without reloading it; the
// route travels as a JSON string literal.
std::string route_script(std::string_view route);

WindowSpec technician_window_spec(std::optional<std::string_view> route);
WindowSpec notices_window_spec();

// Opens the console window, or brings it forward and moves it to the route; hides
// the support window. Main thread. False only when a new window could not be built.
bool open_technician_window(AppHandle& app, std::optional<std::string_view> route);
// Opens the notices window or brings it forward. Main thread.
bool open_notices(AppHandle& app);
// A later start of the app asked for it: the console when it is open, else the support
// window, is shown, restored and focused. Main thread.
void bring_window_forward(AppHandle& app);

// The privacy policy on the product's public web site ("https://host[:port]").
std::string privacy_page_url(std::string_view public_site);

}  // namespace vq::app::shell
