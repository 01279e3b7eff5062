// Fakes of the input tests: an injector that writes down every step, a host whose answers
// are per participant, and input events as the viewer encodes them.
#pragma once

#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "recording_host.hpp"
#include "vq-input/input_injector.hpp"
#include "vq-proto/data_channel.hpp"
#include "vq-transport/channel.hpp"
#include "vq-transport/session_threads.hpp"

namespace vq::engine::testing {

namespace in = velmarquin::input::v1;

// "move 10 20", "move 10 20 @3" (with the engine's display note), "button 1 down", "wheel 0 120",
// "key 4 up", "text ab", and "target none" / "target 1920,0 1280x1024" for set_input_target.
inline std::string describe(const input::InjectStep& step) {
  namespace s = input::step;
  if (const auto* m = std::get_if<s::PointerMove>(&step))
    return "move " + std::to_string(m->x) + " " + std::to_string(m->y) +
           (m->display ? " @" + std::to_string(m->display) : "");
  if (const auto* b = std::get_if<s::PointerButton>(&step))
    return "button " + std::to_string(b->button) + (b->down ? " down" : " up");
  if (const auto* w = std::get_if<s::Wheel>(&step)) return "wheel " + std::to_string(w->dx) + " " + std::to_string(w->dy);
  if (const auto* k = std::get_if<s::Key>(&step)) return "key " + std::to_string(k->usage) + (k->down ? " down" : " up");
  return "text " + std::get<s::Text>(step).text;
}

class RecordingInjector : public input::InputInjector {
 public:
  std::vector<std::string> log;
  bool fail = false;

  Result<void, input::InjectError> inject_input(const input::InjectStep& step) override {
    log.push_back(describe(step));
    if (fail) return err(input::InjectError{"test", 1});
    return {};
  }
  void set_input_target(std::optional<input::DisplayRect> t) override {
    log.push_back(t ? "target " + std::to_string(t->left) + "," + std::to_string(t->top) + " " +
                          std::to_string(t->width) + "x" + std::to_string(t->height)
                    : "target none");
  }
  std::vector<std::string> take() { return std::exchange(log, {}); }
};

// Control, hiding the screen and receiving the session are per participant.
class InputHost : public RecordingHost {
 public:
  std::set<ParticipantId> controllers, hiders;
  bool check_may_control(const ParticipantId& p) override {
    RecordingHost::check_may_control(p);
    return controllers.count(p) != 0;
  }
  bool check_may_hide_screen(const ParticipantId& p) override {
    RecordingHost::check_may_hide_screen(p);
    return hiders.count(p) != 0;
  }
};

inline in::Position at(std::uint32_t x, std::uint32_t y, std::uint32_t display = 0) { return in::Position{x, y, display}; }

inline in::InputEvent move_event(std::uint64_t seq, in::Position p) {
  in::InputEvent e;
  e.seq = seq;
  e.set_pointer_move().position = p;
  return e;
}
inline in::InputEvent button_event(std::uint64_t seq, std::int32_t button, bool down, in::Position p = {}) {
  in::InputEvent e;
  e.seq = seq;
  auto& b = e.set_pointer_button();
  b.button = proto::OpenEnum<in::Button>(button);
  b.down = down;
  b.position = p;
  return e;
}
inline in::InputEvent wheel_event(std::uint64_t seq, std::int32_t dx, std::int32_t dy, in::Position p = {}) {
  in::InputEvent e;
  e.seq = seq;
  auto& w = e.set_wheel();
  w.dx = dx;
  w.dy = dy;
  w.position = p;
  return e;
}
inline in::InputEvent key_event(std::uint64_t seq, std::uint32_t usage, bool down) {
  in::InputEvent e;
  e.seq = seq;
  e.set_key(in::Key{usage, down});
  return e;
}
inline in::InputEvent text_event(std::uint64_t seq, std::string text) {
  in::InputEvent e;
  e.seq = seq;
  e.set_text(in::Text{std::move(text)});
  return e;
}

// The steps an injector was asked for, kept past its end on the input thread.
struct SharedLogInjector : RecordingInjector {
  explicit SharedLogInjector(std::shared_ptr<std::vector<std::string>> l, bool failing = false) : out(std::move(l)) {
    fail = failing;
  }
  ~SharedLogInjector() override { *out = log; }
  std::shared_ptr<std::vector<std::string>> out;
};

// Runs the engine's input body for `host` on a thread of its own: each event arrives from its
// participant, then the inbox closes; returns once the thread has ended.
inline void run_input_body(const transport::EngineBodies& bodies, std::shared_ptr<SessionHost> host,
                           const std::vector<std::pair<ParticipantId, in::InputEvent>>& events) {
  auto [commands, sent] = transport::unbounded_channel<transport::DriverInput>();
  auto [media, media_rx] = transport::unbounded_channel<transport::MediaRequest>();
  auto [inbox, inbox_rx] = transport::unbounded_channel<transport::InputInbox>();
  transport::InputThreadArgs args{commands, media, std::move(inbox_rx), std::move(host), nullptr};
  std::thread t([body = bodies.input, args = std::move(args)]() mutable { body(std::move(args)); });
  for (const auto& [from, event] : events) inbox.send(transport::input_inbox::Data{from, proto::encode_message(event)});
  inbox.reset();
  t.join();
}

}  // namespace vq::engine::testing
