// The desktop web-view shell: app windows by label, pages served from embedded
// content, the command bridge with its permission table, pushed events, the main
// thread's event loop, file pickers, task dialogs and desktop notifications.
//
// Qt stays behind Shell's pointer to its implementation; this header is plain C++.
// Unless a member says otherwise, call Shell from the main thread (the thread that
// created it); other threads hand work to it with post().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq::core {
class DialogCloseFlag;
}

namespace vq::shell {

// Embedded pages are served as vq://localhost/<path>; no other origin is the app's.
inline constexpr std::string_view kPageScheme = "vq";
inline constexpr std::string_view kPageHost = "localhost";

// One file of the embedded content, brotli-compressed at build time
// (vq_shell_embed() in CMake generates the table).
struct EmbeddedFile {
  std::string_view path;  // exact request path, e.g. "/index.html"
  const unsigned char* data;
  std::size_t size;
  std::size_t original_size;
};

struct EmbeddedContent {
  std::span<const EmbeddedFile> files;
};

// JSON text (a whole value: object, array, string, number, true, false or null).
using Json = std::string;

// Which windows may call which command: command name -> glob patterns over window
// labels ('*' matches any run of characters). Pages of the app's own origin only.
struct PermissionTable {
  std::map<std::string, std::vector<std::string>, std::less<>> commands;
  std::vector<std::string> listen_windows;  // may listen for (and stop listening to) events
  std::vector<std::string> close_windows;   // may close themselves (window.close())
};

struct WindowOptions {
  std::string label;
  std::string page;  // path of the embedded page, optionally with a "#route"
  std::string title;
  int width = 800;   // inner size, logical pixels
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool always_on_top = false;
  bool overlay = false;  // frameless, translucent and click-through
  // Overlay only: the window is shaped to a frame this many logical pixels wide along its
  // edges, so that what lies inside shows through with or without a compositing manager
  // (without one, a translucent window is drawn opaque). 0 leaves the whole window.
  int frame_width = 0;
  // The frame's colour ("#rrggbb") where it is drawn as four strips of its own: on a Wayland
  // desktop, which hands an Xwayland window every pointer event over its whole rectangle (X
  // input shapes do not reach the compositor), so a shaped window would take the person's clicks.
  std::string frame_color = "#000000";
  // Frameless, and never takes the focus (it still takes clicks): a bar kept on top.
  bool frameless = false;
  bool maximizable = true;
  bool centered = false;
  bool visible = true;
  bool focused = true;
  // Guards. New-window requests of pages are always denied.
  bool filter_navigation = true;  // only the app's own origin
  std::function<void(std::string_view label)> on_page_load_started;
};

// Everything fixed at build time that the shell starts with.
struct AppContext {
  std::string app_name;
  std::string version;      // the app's version, given to Qt
  std::string window_icon;  // path of a PNG in the content: the default icon of every window
  const EmbeddedContent* content = nullptr;
  std::map<std::string, std::string> policy;  // content-security policy: directive -> sources
  PermissionTable permissions;
  std::optional<WindowOptions> main_window;  // created when run() starts
  std::string profile_name;                  // web storage name; empty: kept in memory only
  // Qt loads its plugins only from its own installed folder: not from the program's
  // folder nor from folders named in the environment.
  bool system_plugins_only = false;
};

// Answers one page call exactly once, from any thread; later answers are ignored.
// A call left unanswered when the last copy goes away is rejected with null.
class Resolver {
 public:
  void resolve(Json value) const;
  void reject(Json error) const;
  bool answered() const;

  struct State;
  explicit Resolver(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

// The raw byte body some calls carry instead of JSON arguments, with their request headers.
struct RawRequest {
  std::vector<std::uint8_t> body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Invoke {
  std::string command;
  Json payload;        // a JSON object of arguments ("{}" for a raw body)
  std::string window;  // label of the calling window, from the view that called
  Resolver resolver;
  std::optional<RawRequest> raw;  // the call's raw body, when it came with one
};

// The app's command handler: true when it took the call (and will answer it),
// false when it does not know the name (the shell then answers "not found").
using CommandHandler = std::function<bool(Invoke&)>;

// What happens to a window, as the app's window-event handler sees it.
enum class WindowEvent { close_requested, focused, unfocused };
// Called on the main thread for every window. For close_requested, true lets the
// window close and false keeps it; the answer is ignored for the other events.
using WindowEventHandler = std::function<bool(std::string_view label, WindowEvent event)>;

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct Monitor {
  std::string name;
  Rect area;  // physical pixels
  double scale = 1.0;
};

enum class DialogResult { accepted, closed };

// A key event of one of the app's windows, as the key filter sees it before the page does.
struct KeyEvent {
  std::uint32_t keysym = 0;   // X keysym of the key
  std::uint32_t keycode = 0;  // X key code: which physical key
  bool down = false;
  bool alt = false;
  bool ctrl = false;
  bool repeat = false;  // auto-repeat
};
// True swallows the event (the page never sees it). Main thread.
using KeyFilter = std::function<bool(std::string_view label, const KeyEvent& key)>;

class Shell {
 public:
  // Registers the page scheme and creates the application; argc/argv are Qt's.
  static std::unique_ptr<Shell> create(int& argc, char** argv, AppContext context,
                                       std::string* error = nullptr);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  void set_command_handler(CommandHandler handler);
  // Without a handler every close is let through and focus changes go unseen.
  void set_window_event_handler(WindowEventHandler handler);

  // Event loop of the main thread; returns the code given to exit().
  int run();
  void post(std::function<void()> task);  // any thread
  void exit(int code);                    // any thread

  // Pushes an event to the windows named (all when empty) that listen for it and
  // may listen. Any thread.
  void emit(std::string event, Json payload, std::vector<std::string> to = {});

  // Windows by label. Each operation reports whether it was carried out.
  bool create_window(WindowOptions options);
  bool has_window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  bool show(std::string_view label);
  bool hide(std::string_view label);
  bool focus(std::string_view label);
  bool unminimize(std::string_view label);
  bool close(std::string_view label);
  bool set_title(std::string_view label, std::string_view title);
  bool set_bounds(std::string_view label, Rect bounds, bool physical = false);
  // The window's top-left corner, or its inner size, alone.
  bool set_position(std::string_view label, int x, int y, bool physical = false);
  bool set_size(std::string_view label, int width, int height, bool physical = false);
  bool set_ignore_cursor_events(std::string_view label, bool ignore);
  bool request_attention(std::string_view label, bool critical);
  bool run_script(std::string_view label, std::string_view script);
  std::optional<std::uint64_t> native_handle(std::string_view label) const;  // X11 window id
  std::vector<Monitor> monitors() const;
  std::optional<Monitor> primary_monitor() const;
  std::optional<Monitor> current_monitor(std::string_view label) const;

  // Native dialogs, modal to their owner's window only. From another thread they run on
  // the main thread and the caller waits for the answer; once the main loop has ended
  // they answer nothing (closed) at once. The owner is a window label (empty: none).
  std::optional<std::string> pick_folder(std::string_view owner);
  std::optional<std::string> pick_existing_file(std::string_view owner);
  // A message raised to the front; closes as if cancelled once `close` is requested.
  DialogResult task_dialog(std::string_view owner, std::string_view title, std::string_view text,
                           const core::DialogCloseFlag& close);

  // Opens an https address in the user's browser; false when it is not https or
  // could not be handed over. Any thread.
  bool open_external(std::string_view url);
  // Shows a local folder in the user's file manager; false when it could not be handed over.
  // Any thread.
  bool open_folder(std::string_view path);

  // Every key event of the app's windows goes through the filter first (none: all pass).
  void set_key_filter(KeyFilter filter);
  // Grabs the keyboard for the window (the keys the window manager would take reach it),
  // or lets it go; false when the window is missing or the grab failed.
  bool set_keyboard_grab(std::string_view label, bool on);

  // Desktop notification; on failure, the reason.
  std::optional<std::string> notify(std::string_view title, std::string_view body);

  struct Impl;

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vq::shell
