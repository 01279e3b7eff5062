/*
 * Tries the rows in two passes, so that a row where both combinations register beats an earlier
 * one where only the plain one does.
 */
#include "vq-input/kill_hotkey.hpp"

namespace vq::input {

HotkeyChoice choose_hotkey(HotkeyRegistrar& registrar) {
  for (std::size_t row = 0; row < kHotkeyRows.size(); ++row) {
    if (!registrar.register_hotkey(kHotkeyPlain, row)) continue;
    if (registrar.register_hotkey(kHotkeyWithWin, row)) return HotkeyChoice{row, true};
    registrar.unregister_hotkey(kHotkeyPlain);
  }
  for (std::size_t row = 0; row < kHotkeyRows.size(); ++row) {
    if (registrar.register_hotkey(kHotkeyPlain, row)) return HotkeyChoice{row, false};
  }
  return HotkeyChoice{};
}

}  // namespace vq::input
