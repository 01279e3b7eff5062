// The person's kill hotkey: a system-wide key combination that ends the session even while a
// technician controls pointer and keyboard. One of three combinations is chosen when it starts,
// by a fixed rule, among those no other program holds; the combination is grabbed on the root
// window of the X display by a thread of its own ("vq-kill-hotkey") and held until it stops.
// Only the person's presses count: a press the session's own injector sent (marked as such,
// injection_marks.hpp) never fires it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vq-input/injection_marks.hpp"

namespace vq::input {

struct HotkeyRow {
  std::string_view label;  // shown to the person as the View's hotkey
  std::uint32_t keysym;    // the key, as an X key symbol
};

// Tried in this order.
inline constexpr std::array<HotkeyRow, 3> kHotkeyRows{{
    {"Ctrl+Alt+Shift+X", 0x0078},    // XK_x
    {"Ctrl+Alt+Shift+F12", 0xffc9},  // XK_F12
    {"Ctrl+Alt+Shift+End", 0xff57},  // XK_End
}};

// The two registrations of the chosen key: Ctrl+Alt+Shift alone, and the same with the Windows
// (Super) key held as well.
inline constexpr std::uint16_t kHotkeyPlain = 0x5651;
inline constexpr std::uint16_t kHotkeyWithWin = 0x5652;

// Where the rule registers: one registration is one identifier on one row's key; false when
// another program holds the combination.
class HotkeyRegistrar {
 public:
  virtual ~HotkeyRegistrar() = default;
  virtual bool register_hotkey(std::uint16_t id, std::size_t row) = 0;
  virtual void unregister_hotkey(std::uint16_t id) = 0;
};

struct HotkeyChoice {
  std::optional<std::size_t> row;  // index into kHotkeyRows; none: no hotkey
  bool with_win = false;           // kHotkeyWithWin is held too
  bool operator==(const HotkeyChoice&) const = default;
};

// First pass: the first row that takes both identifiers (the plain one is released again when
// only it was taken). Second pass, when no row took both: the first row that takes the plain one
// alone. At most nine registrations.
HotkeyChoice choose_hotkey(HotkeyRegistrar& registrar);

struct KillHotkeyOptions {
  std::string display_name;  // empty: $DISPLAY
  // Called on the hotkey's thread for every press of the person's; never for injected ones.
  std::function<void()> on_press;
  // None: process_injection_marks().
  std::shared_ptr<InjectionMarks> injection_marks;
};

// The hotkey's thread and its grab.
class KillHotkey {
 public:
  // Starts the thread and waits for its choice. Never fails: without a display, or with every
  // combination taken, there is no hotkey (label() is none) and the thread has ended.
  static std::unique_ptr<KillHotkey> start(KillHotkeyOptions options);
  ~KillHotkey();  // ends the thread; the grabs go with its connection
  KillHotkey(const KillHotkey&) = delete;
  KillHotkey& operator=(const KillHotkey&) = delete;

  HotkeyChoice choice() const { return choice_; }
  std::optional<std::string> label() const;

  struct Impl;

 private:
  explicit KillHotkey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  HotkeyChoice choice_;
};

}  // namespace vq::input
