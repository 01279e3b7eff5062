// A client window that records the input it receives, for the injection tests and the browser
// test's probe: XInput 2 events of every master device (motion, buttons, keys) with the key
// symbol the current keymap gives them and whether they came from an XTEST device.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct xcb_connection_t;

namespace vq::input::testing {

struct RecordedEvent {
  enum class Kind : std::uint8_t { motion, button_press, button_release, key_press, key_release };
  Kind kind = Kind::motion;
  std::int32_t x = 0, y = 0;  // root coordinates
  std::uint32_t button = 0;   // the logical X button
  std::uint32_t keycode = 0;
  std::uint32_t keysym = 0;
  std::string text;          // the key symbol's character, UTF-8; empty for none
  bool injected = false;     // the source device is an XTEST device
  std::int64_t at_us = 0;    // wall-clock time when it was read, microseconds since the epoch
};

class EventRecorder {
 public:
  // A window of its own at the given place, mapped and focused. None (with the reason in
  // `why`) when the display or an extension is missing.
  static std::unique_ptr<EventRecorder> open(const std::string& display_name, std::int16_t x, std::int16_t y,
                                             std::uint16_t width, std::uint16_t height, std::string* why = nullptr);
  ~EventRecorder();
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  std::uint32_t window() const { return window_; }
  xcb_connection_t* connection() const { return c_; }
  int fd() const;
  // Gives the window the keyboard focus again.
  void focus();
  // The next event, waiting at most `timeout`.
  std::optional<RecordedEvent> next(std::chrono::milliseconds timeout);
  // Drops whatever has arrived within `quiet` of the previous event.
  void drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(50));

 private:
  struct Keymap;
  EventRecorder() = default;
  std::optional<RecordedEvent> handle(void* event);

  xcb_connection_t* c_ = nullptr;
  std::uint32_t window_ = 0;
  std::uint8_t xinput_opcode_ = 0;
  std::uint8_t xkb_event_ = 0;
  std::unique_ptr<Keymap> keymap_;
};

}  // namespace vq::input::testing
