// vq-helper-windows-stage: a helper session with its real windows and kill hotkey on $DISPLAY,
// with this program playing the service's end of the link, for the windows step
// (scripts/test.d/83-helper-windows). Commands, one a line on standard input:
//   gate NAME...            GateState: technicians p1.. with these names, all may view, p1 may
//                           control, all may hide the screen, record, listen and send files
//   prompt SESSION NAME     a consent Prompt (control asked, 30 s, no connection unanswered)
//   file KEY NAME SIZE      an offered file to ask the person about
//   privacy P | record P | sound P   a technician's request (through the session's host)
//   windows                 prints the windows
//   inject-click X Y        a click of the session's injector (the technician's input)
//   inject-hotkey           Ctrl+Alt+Shift+X from the session's injector
//   person-click X Y        a click from the X server's own pointer (not XTEST)
//   person-hotkey           Ctrl+Alt+Shift+X from the X server's own keyboard (not XTEST)
//   grab X Y                the colour at X,Y of the picture the session's capture takes
//   quit
// Everything the helper reports prints as one JSON line.
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "vq-helper-ui/helper_windows.hpp"
#include "vq-helper/helper_session.hpp"
#include "vq-helper/windowed_ui.hpp"
#include "vq-capture/x11_capture.hpp"
#include "vq-input/x11_injector.hpp"
#include "vq-os/frame_link.hpp"
#include "vq-proto/wire.hpp"

namespace {

using namespace vq::helper;
namespace agent = ::velmarquin::agent::v1;
using json = nlohmann::json;

// The main, session, reader and file threads all print, so the lock keeps each JSON line whole,
// and std::endl flushes it at once for a program reading through a pipe.
std::mutex print_mutex;
void print(const json& j) {
  std::lock_guard lock(print_mutex);
  std::cout << j.dump() << std::endl;
}

// The X server's own input devices (not XTEST): events faked on them through XTEST's device
// requests come from that device, like the person's mouse and keyboard.
struct ServerDevices {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  // The server assigns this base at run time. The XInput device events are counted from it: +1 key
  // press, +2 key release, +3 button press, +4 button release.
  std::uint8_t first_event = 0;
  // 0 means "not found yet": XInput 2 uses that id for "all devices", so no real device has it.
  std::uint8_t pointer = 0, keyboard = 0;

  ServerDevices() {
    c = xcb_connect(nullptr, nullptr);
    root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const auto* xi = xcb_get_extension_data(c, &xcb_input_id);
    first_event = xi->first_event;
    // Announces XInput 2.2 on this connection before the device query. The content of the reply is
    // not used.
    free(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
    auto* r = xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr);
    for (auto it = xcb_input_xi_query_device_infos_iterator(r); it.rem; xcb_input_xi_device_info_next(&it)) {
      const std::string name(xcb_input_xi_device_info_name(it.data), xcb_input_xi_device_info_name_length(it.data));
      // The XTEST devices are slave devices too, so the type checks below would accept them; only
      // the name tells them apart.
      if (name.find("XTEST") != std::string::npos) continue;
      if (it.data->type == XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER && !pointer) pointer = std::uint8_t(it.data->deviceid);
      if (it.data->type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD && !keyboard) keyboard = std::uint8_t(it.data->deviceid);
    }
    free(r);
  }
  void click(int x, int y) {
    // The press carries no position of its own, so the pointer has to be moved first. With no
    // source window and root as the destination, x and y are absolute root coordinates.
    xcb_warp_pointer(c, XCB_NONE, root, 0, 0, 0, 0, std::int16_t(x), std::int16_t(y));
    xcb_test_fake_input(c, first_event + 3, 1, XCB_CURRENT_TIME, root, 0, 0, pointer);  // DeviceButtonPress
    // Without this flush the press would stay in xcb's buffer during the sleep and reach the
    // server together with the release.
    xcb_flush(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a person's click takes a moment
    xcb_test_fake_input(c, first_event + 4, 1, XCB_CURRENT_TIME, root, 0, 0, pointer);  // DeviceButtonRelease
    xcb_flush(c);
  }
  void keys(const std::vector<xcb_keycode_t>& codes) {
    // Codes go down in the order given, so callers list modifiers first and the final key arrives
    // with them held. The release runs backwards, so the modifiers are let go last.
    for (auto k : codes) xcb_test_fake_input(c, first_event + 1, k, XCB_CURRENT_TIME, root, 0, 0, keyboard);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
      xcb_test_fake_input(c, first_event + 2, *it, XCB_CURRENT_TIME, root, 0, 0, keyboard);
    }
    xcb_flush(c);
  }
  // Finds the lowest key code that gives the symbol at any level of the server's current keymap,
  // or 0 when no key has it.
  xcb_keycode_t code(xcb_keysym_t sym) {
    const auto* setup = xcb_get_setup(c);
    auto* km = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, std::uint8_t(setup->max_keycode - setup->min_keycode + 1)),
        nullptr);
    const auto* syms = xcb_get_keyboard_mapping_keysyms(km);
    xcb_keycode_t found = 0;
    for (int k = 0; k <= setup->max_keycode - setup->min_keycode && !found; ++k) {
      for (int l = 0; l < km->keysyms_per_keycode; ++l) {
        // The reply is one flat table with keysyms_per_keycode entries for each key code. With a
        // minimum code of 8 and 7 symbols a key, code 10 is k = 2 and owns entries 14 to 20.
        if (syms[k * km->keysyms_per_keycode + l] == sym) found = xcb_keycode_t(setup->min_keycode + k);
      }
    }
    free(km);
    return found;
  }
};

json describe(const vq::helper_ui::WindowView& w) {
  json buttons = json::array();
  for (const auto& b : w.buttons) buttons.push_back({{"id", b.id}, {"caption", b.caption}, {"enabled", b.enabled}, {"visible", b.visible}});
  return {{"role", w.role}, {"window", w.window}, {"visible", w.visible}, {"x", w.x}, {"y", w.y},
          {"width", w.width}, {"height", w.height}, {"title", w.title}, {"texts", w.texts}, {"buttons", buttons}};
}

}  // namespace

int main() {
  int fds[2];
  // fds[0] is the service's end, used by the reader and send below; fds[1] goes to the helper
  // session. A stream has no message borders, hence the frames in both directions.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 1;
  std::shared_ptr<HelperHost> host;
  std::shared_ptr<WindowedUi> ui;
  auto [files_tx, files_rx] = vq::transport::unbounded_channel<vq::engine::FileCommand>();
  HelperSessionOptions options;
  options.start_engine = false;
  // Hands the session its windows and also keeps the host and the windows in main's variables,
  // since the commands below act on them directly.
  options.make_ui = [&](const std::shared_ptr<HelperHost>& h) -> std::shared_ptr<HelperUiSink> {
    host = h;
    // The file commands go into this program's own channel, where the files thread picks up the
    // person's answers.
    host->file_commands.fill(files_tx);
    WindowedUi::Options o;
    o.lock = x11_screen_saver_lock({});
    o.input = x11_local_input({});
    std::string why;
    ui = WindowedUi::start(h, o, &why);
    if (!ui) std::cerr << "vq-helper-windows-stage: " << why << std::endl;
    return ui;
  };
  // run_helper_session holds this thread until the session is over; its return value becomes the
  // code of the "exit" line.
  std::thread session([&] { print({{"type", "exit"}, {"code", run_helper_session(fds[1], options)}}); });
  std::thread reader([&] {
    for (;;) {
      // The reader ends at the first frame that can't be read or decoded. At the end of the
      // program, the shutdown of fds[0] brings that about.
      auto frame = vq::os::read_frame(fds[0]);
      if (!frame.ok()) return;
      auto m = ::vq::proto::decode_message<FromHelper>(frame.value());
      if (!m.ok()) return;
      if (auto* a = std::get_if<agent::PromptAnswer>(&m.value().message)) {
        print({{"type", "prompt_answer"}, {"session", a->session_id}, {"allow", a->allow}, {"control", a->control}});
      } else if (auto* s = std::get_if<agent::PromptShown>(&m.value().message)) {
        print({{"type", "prompt_shown"}, {"session", s->session_id}});
      } else if (std::holds_alternative<agent::EndedByPerson>(m.value().message)) {
        print({{"type", "ended_by_person"}});
      } else if (std::holds_alternative<agent::StoppedAllowing>(m.value().message)) {
        print({{"type", "stopped_allowing"}});
      } else {
        // Any other report still shows up, as the index of its alternative in the message variant.
        print({{"type", "message"}, {"case", m.value().message.index()}});
      }
    }
  });
  std::thread files([rx = std::move(files_rx)]() mutable {
    vq::engine::FileCommand c;
    // The latest possible time point means waiting without a deadline. The loop ends on any status
    // but Item, and commands other than an answer are passed over silently.
    while (rx.recv_until(std::chrono::steady_clock::time_point::max(), c) == vq::transport::RecvStatus::Item) {
      if (auto* a = std::get_if<vq::engine::file_command::Answer>(&c)) {
        print({{"type", "file_answer"}, {"key", a->key}, {"save", a->save}});
      }
    }
  });
  while (!ui) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // With default options the injector uses this process's own-window registry and injection marks,
  // so its presses are subject to the refusal on our windows and are marked for a watching hotkey.
  auto injector = vq::input::make_x11_input_injector({});
  ServerDevices devices;
  // Points into the setup data owned by the connection, so it is valid only while devices.c stays
  // open.
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(devices.c)).data;
  std::mutex send_mutex;
  auto send = [&](const agent::ToHelper& m) {
    auto frame = vq::os::encode_frame(::vq::proto::encode_message(m));
    // The main thread and the gate repeater both send; the lock keeps their frames from mixing in
    // the stream.
    std::lock_guard lock(send_mutex);
    (void)!write(fds[0], frame->data(), frame->size());
  };
  // Like the service, the gate goes out again every 2 s (the helper forgets one older than 5 s).
  std::mutex gate_mutex;
  std::optional<agent::ToHelper> last_gate;
  std::atomic<bool> stopping{false};
  std::thread gate_repeat([&] {
    while (!stopping.load()) {
      // Short naps instead of one sleep of 2 s let the thread notice stopping within about 200 ms,
      // so that quit doesn't hang in the join.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      static auto next = std::chrono::steady_clock::now();
      if (std::chrono::steady_clock::now() < next) continue;
      next = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      std::lock_guard lock(gate_mutex);
      // Here send_mutex is taken while gate_mutex is held. The gate command calls send before it
      // locks gate_mutex, so the two locks are never taken in the opposite order.
      if (last_gate) send(*last_gate);
    }
  });
  print({{"type", "ready"}});
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "gate") {
      agent::ToHelper m;
      auto& g = m.message.emplace<agent::GateState>();
      g.session_id = "stage";
      std::string name;
      // Names are split at white space, so none can contain a space. "gate Ann Bob" makes p1 Ann
      // and p2 Bob, both in the five lists below, with p1 alone in controllers.
      for (int i = 1; in >> name; ++i) {
        const std::string id = "p" + std::to_string(i);
        g.technicians.push_back({id, name});
        for (auto* list : {&g.viewers, &g.privacy_holders, &g.recording_holders, &g.sound_holders, &g.file_senders}) {
          list->push_back(id);
        }
        if (i == 1) g.controllers.push_back(id);
      }
      g.file_saving = 1;
      g.invited_by = "";
      send(m);
      std::lock_guard lock(gate_mutex);
      last_gate = m;
    } else if (command == "prompt") {
      agent::ToHelper m;
      auto& p = m.message.emplace<agent::Prompt>();
      in >> p.session_id;
      // Takes the rest of the line after the session id, so this name may contain spaces.
      std::getline(in >> std::ws, p.technician_name);
      p.allow_control = true;
      p.timeout_ms = 30000;
      p.connects_unanswered = false;
      send(m);
    } else if (command == "file") {
      vq::engine::FileViewState f;
      vq::engine::FileAsk a;
      in >> a.key >> a.name >> a.size;
      a.from = "p1";
      f.asking = a;
      // Goes straight to the host rather than over the link. The answer comes back through the
      // file channel with the key given here.
      host->update_file_offer(f);
    } else if (command == "privacy" || command == "record" || command == "sound") {
      // An id as the gate command hands them out, such as p1. The request always switches on;
      // there is no command to switch off.
      std::string p;
      in >> p;
      if (command == "privacy") host->set_privacy_screen(p, true);
      if (command == "record") host->request_feature(vq::engine::FeatureKind::recording, p, true);
      if (command == "sound") host->request_feature(vq::engine::FeatureKind::sound, p, true);
    } else if (command == "windows") {
      json all = json::array();
      for (const auto& w : ui->windows().windows()) all.push_back(describe(w));
      print({{"type", "windows"}, {"windows", all}});
    } else if (command == "inject-click") {
      int x = 0, y = 0;
      in >> x >> y;
      // The reverse of landing_pixel for a display that fills the screen: x = 960 on a width of
      // 1920 becomes 32785, which lands on pixel 960 again.
      const auto sx = std::uint16_t(std::lround(65535.0 * x / (screen->width_in_pixels - 1)));
      const auto sy = std::uint16_t(std::lround(65535.0 * y / (screen->height_in_pixels - 1)));
      bool ok = injector->inject_input(vq::input::step::PointerMove{sx, sy, 0}).ok();
      // The call stands left of && so that it runs even after a failure; otherwise a failed step
      // would skip the release. A press refused over one of our windows also counts as ok, so "ok"
      // doesn't prove that the click arrived.
      ok = injector->inject_input(vq::input::step::PointerButton{1, true}).ok() && ok;
      ok = injector->inject_input(vq::input::step::PointerButton{1, false}).ok() && ok;
      print({{"type", "injected"}, {"ok", ok}});
    } else if (command == "inject-hotkey") {
      bool ok = true;
      // Left Control, left Alt, left Shift and the key at XKB position AB02, as HID usages; the
      // next loop releases them in reverse.
      for (std::uint32_t usage : {0xe0u, 0xe2u, 0xe1u, 0x1bu}) ok = injector->inject_input(vq::input::step::Key{usage, true}).ok() && ok;
      for (std::uint32_t usage : {0x1bu, 0xe1u, 0xe2u, 0xe0u}) ok = injector->inject_input(vq::input::step::Key{usage, false}).ok() && ok;
      print({{"type", "injected"}, {"ok", ok}});
    } else if (command == "person-click") {
      int x = 0, y = 0;
      in >> x >> y;
      devices.click(x, y);
      print({{"type", "person"}, {"device", devices.pointer}});
    } else if (command == "person-hotkey") {
      // Key symbols for left Control, left Alt, left Shift and x, looked up in the current keymap
      // on each command.
      devices.keys({devices.code(0xffe3), devices.code(0xffe9), devices.code(0xffe1), devices.code(0x78)});
      print({{"type", "person"}, {"device", devices.keyboard}});
    } else if (command == "grab") {
      int x = 0, y = 0;
      in >> x >> y;
      auto grabber = vq::media::x11_screen_grabber("", std::nullopt, vq::media::X11ReadPath::GetImage);
      vq::media::PointerTracker pointer;
      // Stays null in the printed line when the grabber doesn't start or no picture comes within
      // 200 ms.
      json colour = nullptr;
      if (auto started = grabber->start(); started && started.value() == vq::media::ScreenGrabber::Start::Started) {
        if (grabber->acquire(std::chrono::milliseconds(200), pointer, true)) {
          const auto view = grabber->image();
          // Rows are stride bytes apart and a pixel takes 4 bytes: with a stride of 7680, x = 10
          // and y = 2 give offset 15400. Blue comes first in memory, so the bytes are turned round
          // for "rgb".
          const std::uint8_t* p = view.data + std::size_t(y) * view.stride + std::size_t(x) * 4;
          colour = {p[2], p[1], p[0]};
        }
      }
      print({{"type", "grabbed"}, {"rgb", colour}});
    } else if (command == "quit") {
      break;
    }
  }
  // The repeater is stopped first, so that nothing is sent once the link is shut down.
  stopping.store(true);
  gate_repeat.join();
  // Shutdown rather than close: it wakes the reader blocked on fds[0] and ends the stream for the
  // session, while the descriptor stays valid until the reader has been joined.
  shutdown(fds[0], SHUT_RDWR);
  session.join();
  // The host's sender and main's own both have to go before files.join(), because the files thread
  // waits without a deadline until its channel ends.
  host->file_commands.clear();
  files_tx = {};
  reader.join();
  files.join();
  close(fds[0]);
  return 0;
}
