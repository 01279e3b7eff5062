// What the session engine needs of input injection: one step of a technician's pointer, wheel,
// key or text input at a time, and the display that pointer positions are relative to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "vq-core/result.hpp"

namespace vq::input {

// A display in X screen coordinates.
struct DisplayRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const DisplayRect&) const = default;
};

// The technician's buttons as the viewer numbers them.
enum class Button : std::uint32_t { left = 1, right = 2, middle = 3, back = 4, forward = 5 };

namespace step {
// x and y from 0 (left or top edge) to 65535 (right or bottom edge) of the target display.
// `display` is the engine's own note of which display was meant; the injector ignores it.
struct PointerMove {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint32_t display = 0;
  bool operator==(const PointerMove&) const = default;
};
struct PointerButton {
  std::uint32_t button = 0;  // a Button value; anything else injects nothing
  bool down = false;
  bool operator==(const PointerButton&) const = default;
};
// In wheel units, 120 a notch: a positive dy scrolls down, a positive dx scrolls right.
struct Wheel {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  bool operator==(const Wheel&) const = default;
};
// A USB HID keyboard usage (page 7).
struct Key {
  std::uint32_t usage = 0;
  bool down = false;
  bool operator==(const Key&) const = default;
};
// UTF-8 text, typed character by character.
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
}  // namespace step

using InjectStep = std::variant<step::PointerMove, step::PointerButton, step::Wheel, step::Key, step::Text>;

// A failed injection: the request or step that failed and the X error code (0 when there is none).
struct InjectError {
  std::string context;
  std::uint32_t code = 0;
  bool operator==(const InjectError&) const = default;
};

// Owned by the input thread alone; no locking.
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // Unmapped keys and empty text inject nothing and succeed; presses refused because they would
  // reach one of our own windows are dropped, and the call still succeeds.
  virtual Result<void, InjectError> inject_input(const InjectStep& step) = 0;
  // None: the primary display.
  virtual void set_input_target(std::optional<DisplayRect> target) = 0;
  // How many keys and buttons this injector's presses hold down in the display server now (a
  // release counts once it reached the server); none when the injector keeps no count.
  virtual std::optional<std::size_t> held_down() const { return std::nullopt; }
};

}  // namespace vq::input
