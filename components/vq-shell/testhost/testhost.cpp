// Host of the shell's browser-level test: a few windows of test pages and a
// command handler that says on stdout what it was asked. Lines on stdin drive the
// native side from another thread:
//   emit <event> <label,label,...|*> <json>     push an event
//   info <label>                                 native handle and monitors
//   close <label>                                close a window
//   keep <label>                                 refuse every close of that window from now on
//   focus <label>                                give a window the focus
// and every window event is said as "WINDOW <label> close-requested|focused|unfocused".
//   exit <code>
//
//   vq-shell-testhost [bridge|kinds|rtc]
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "vq-shell/shell.hpp"

namespace vq_shell_testhost {
// Declared here by hand. context() stores the address of the returned object, so the reference
// must stay valid for as long as the shell uses its content.
const vq::shell::EmbeddedContent& content();
}

namespace {

using vq::shell::WindowOptions;

// Guards stdout, which both the main thread and the stdin reader write through say().
std::mutex out_mutex;
// Filled by the task that a keep line posts and read in the window event handler. The transparent
// comparator lets that handler look up a string_view without building a string.
std::set<std::string, std::less<>> kept;  // main thread only

// Writes text and newline in one call under the lock, so lines from two threads cannot mix. The
// flush matters twice: a piped stdout is normally block buffered, so a waiting reader would see
// nothing, and the process ends through _Exit, which need not flush streams.
void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

vq::shell::AppContext context() {
  vq::shell::AppContext c;
  c.app_name = "vq-shell-testhost";
  c.content = &vq_shell_testhost::content();
  // With default-src at 'none', a resource type that has no directive of its own here is blocked.
  c.policy = {
      {"default-src", "'none'"},
      {"script-src", "'self'"},
      {"style-src", "'self'"},
      {"img-src", "'self' data: blob:"},
      {"media-src", "'self' blob:"},
      {"font-src", "'self'"},
      {"connect-src", "https://app.velmarquin.test wss://app.velmarquin.test"},
  };
  // Maps each command to the window patterns that may call it. The "notices" and "inline" windows
  // match only the "*" of declined, so every other command is off limits to them.
  c.permissions.commands = {
      {"echo", {"main", "session-*", "indicator"}},
      {"main_only", {"main"}},
      {"fail", {"main"}},
      {"later", {"main"}},
      {"drop", {"main"}},
      {"twice", {"main"}},
      {"declined", {"*"}},
  };
  // The indicator window may call echo but is not listed here, so calling and listening can be
  // told apart.
  c.permissions.listen_windows = {"main", "session-*"};
  return c;
}

// The title is copied from o.label because the label parameter has already been moved from.
// Callers that want another title overwrite it afterwards.
WindowOptions window(std::string label, std::string page, int w, int h) {
  WindowOptions o;
  o.label = std::move(label);
  o.page = std::move(page);
  o.title = o.label;
  o.width = w;
  o.height = h;
  return o;
}

// Returns true when the command was taken, even if no answer follows, and false when it is unknown
// here. The payload goes into the echo answer unquoted, as JSON: {"a":1} from main gives
// {"window":"main","args":{"a":1}}.
bool handle(vq::shell::Invoke& call) {
  say("HANDLED " + call.command + " " + call.window + " " + call.payload);
  const auto& r = call.resolver;
  if (call.command == "echo") {
    r.resolve(R"({"window":")" + call.window + R"(","args":)" + call.payload + "}");
  } else if (call.command == "main_only") {
    r.resolve(R"("ok")");
  } else if (call.command == "fail") {
    r.reject(R"({"code":"failed"})");
  } else if (call.command == "later") {
    // The resolver is captured by value, since the call it came from may be gone by the time the
    // detached thread runs.
    std::thread([r] { r.resolve(R"("from another thread")"); }).detach();
  } else if (call.command == "drop") {
    // taken, never answered
  } else if (call.command == "twice") {
    // One call gets three answers here, two results and a rejection, through the same resolver.
    r.resolve("1");
    r.resolve("2");
    r.reject("3");
  } else {
    // Of the commands in the permission table, only declined has no branch above and ends up here.
    return false;
  }
  return true;
}

// Runs on its own thread until an exit line or the end of stdin. Only emit and exit are called on
// the shell directly; the other verbs go through post, so their work and their output happen on
// the main thread. Lines with an unknown verb are ignored.
void read_commands(vq::shell::Shell& shell) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "emit") {
      std::string event, to, json;
      in >> event >> to;
      // Skips the blanks after the labels and takes the rest of the line, so the JSON may contain
      // spaces: in "emit tick main {"n": 1}" the json is {"n": 1}.
      std::getline(in >> std::ws, json);
      std::vector<std::string> labels;
      // "main,session-abc" becomes two labels, while "*" leaves the list empty.
      if (to != "*") {
        std::istringstream list(to);
        for (std::string label; std::getline(list, label, ',');) labels.push_back(label);
      }
      shell.emit(event, json, labels);
      say("EMITTED " + event);
    } else if (verb == "info") {
      std::string label;
      in >> label;
      // The label is copied into the task because the local variable ends with this pass of the
      // loop, possibly before the task runs.
      shell.post([&shell, label] {
        auto handle = shell.native_handle(label);
        std::ostringstream s;
        s << "INFO " << label << " handle=" << (handle ? std::to_string(*handle) : "none");
        for (const auto& m : shell.monitors()) {
          s << " monitor=" << m.area.x << "," << m.area.y << "," << m.area.width << "x" << m.area.height
            << "@" << m.scale;
        }
        say(s.str());
      });
    } else if (verb == "close") {
      std::string label;
      in >> label;
      shell.post([&shell, label] {
        // The window is looked up in the same task, right after the close, so the line shows both
        // the returned result and whether the label is still known at that moment.
        const bool closed = shell.close(label);
        say("CLOSED " + label + " " + (closed ? "yes" : "no") + " still-there=" +
            (shell.has_window(label) ? "yes" : "no"));
      });
    } else if (verb == "keep") {
      std::string label;
      in >> label;
      shell.post([label] {
        kept.insert(label);
        say("KEEPING " + label);
      });
    } else if (verb == "focus") {
      std::string label;
      in >> label;
      shell.post([&shell, label] { say("FOCUS " + label + " " + (shell.focus(label) ? "yes" : "no")); });
    } else if (verb == "exit") {
      // A missing or non-numeric code ends up as 0.
      int code = 0;
      in >> code;
      shell.exit(code);
      return;
    }
  }
  // Reached only when stdin ends without an exit line. The return above keeps this 0 from
  // following a requested code.
  shell.exit(0);
}

}  // namespace

// Handlers are set before the first window is created, so early calls and events find them in
// place. Returns 1 when no shell could be created and 2 for an unknown scene; otherwise the
// process ends with the code from run().
int main(int argc, char** argv) {
  const std::string scene = argc > 1 ? argv[1] : "bridge";
  std::string error;
  auto shell = vq::shell::Shell::create(argc, argv, context(), &error);
  if (!shell) {
    std::fprintf(stderr, "vq-shell-testhost: %s\n", error.c_str());
    return 1;
  }
  shell->set_command_handler(handle);
  shell->set_window_event_handler([](std::string_view label, vq::shell::WindowEvent event) {
    using E = vq::shell::WindowEvent;
    const char* what = event == E::close_requested ? "close-requested" : event == E::focused ? "focused" : "unfocused";
    say("WINDOW " + std::string(label) + " " + what);
    // False refuses the close of a label named in a keep line.
    return !kept.count(label);
  });

  if (scene == "bridge") {
    for (const char* label : {"main", "session-abc", "session-idle", "notices"}) {
      // The label is repeated in the page's query, as in page.html?w=main, so the page can read
      // which window it is in.
      auto o = window(label, std::string("page.html?w=") + label, 420, 320);
      o.on_page_load_started = [](std::string_view l) { say("LOAD-STARTED " + std::string(l)); };
      shell->create_window(o);
    }
    auto inline_page = window("inline", "inline.html?w=inline", 420, 320);
    shell->create_window(inline_page);
    // Without the navigation filter, only the profile's request guard stands.
    auto unfiltered = window("indicator", "page.html?w=indicator", 420, 320);
    unfiltered.filter_navigation = false;
    shell->create_window(unfiltered);
  } else if (scene == "kinds") {
    auto normal = window("normal", "kind.html?kind=normal", 520, 360);
    normal.title = "Normal window";
    auto on_top = window("on-top", "kind.html?kind=on-top", 360, 240);
    on_top.title = "Always on top";
    on_top.always_on_top = true;
    auto overlay = window("overlay", "kind.html?kind=overlay", 700, 480);
    overlay.overlay = true;
    overlay.always_on_top = true;
    overlay.focused = false;
    // Created hidden, so that the bounds below apply before anything is shown.
    for (auto* o : {&normal, &on_top, &overlay}) o->visible = false;
    shell->create_window(normal);
    shell->create_window(on_top);
    shell->create_window(overlay);
    shell->set_bounds("normal", {40, 60, 520, 360});
    shell->set_bounds("on-top", {400, 300, 360, 240});
    // Replaces the size given at creation: the overlay goes from 700x480 to 900x640, placed at
    // 20,20.
    shell->set_bounds("overlay", {20, 20, 900, 640});
    for (const char* label : {"overlay", "on-top", "normal"}) shell->show(label);
    shell->focus("normal");  // the always-on-top windows stay above it
  } else if (scene == "rtc") {
    auto viewer = window("viewer", "rtc.html?w=viewer", 660, 380);
    viewer.title = "Remote screen";
    shell->create_window(viewer);
  } else {
    std::fprintf(stderr, "vq-shell-testhost: unknown scene %s\n", scene.c_str());
    return 2;
  }
  say("READY");
  // Detached because a blocked read of stdin could not be joined. std::ref passes the shell
  // itself, since std::thread copies its arguments.
  std::thread(read_commands, std::ref(*shell)).detach();
  const int code = shell->run();
  shell.reset();  // windows, pages and profile go down in order
  // Said after the reset, so this line also shows that the teardown came to its end.
  say("EXIT " + std::to_string(code));
  std::_Exit(code);  // the stdin reader may still be blocked
}
