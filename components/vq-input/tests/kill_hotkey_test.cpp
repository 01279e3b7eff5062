// The choice among the three combinations when other programs hold some of them.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "vq-input/kill_hotkey.hpp"

namespace vq::input {
namespace {

// Registrations refused for the (identifier, row) pairs listed; it keeps what it holds.
struct FakeRegistrar : HotkeyRegistrar {
  std::set<std::pair<std::uint16_t, std::size_t>> taken;
  // Keyed by identifier alone, so each identifier can hold one row at a time.
  std::map<std::uint16_t, std::size_t> held;
  int calls = 0;
  bool register_hotkey(std::uint16_t id, std::size_t row) override {
    ++calls;
    // Moving to another row needs an unregister first: with P still on row 0, registering P on row
    // 1 fails here.
    EXPECT_FALSE(held.count(id)) << "identifier " << id << " registered twice";
    if (taken.count({id, row})) return false;
    held[id] = row;
    return true;
  }
  // Erasing an identifier that holds nothing is a no-op, so a surplus release passes unnoticed.
  void unregister_hotkey(std::uint16_t id) override { held.erase(id); }
};

constexpr auto P = kHotkeyPlain;
constexpr auto W = kHotkeyWithWin;

TEST(KillHotkeyChoice, FollowsTheRuleForEachSetOfTakenCombinations) {
  struct Case {
    const char* what;
    std::set<std::pair<std::uint16_t, std::size_t>> taken;
    HotkeyChoice chosen;
    std::map<std::uint16_t, std::size_t> held;
  };
  // Win alone is not enough: in the last case every W pair is free, yet nothing may be chosen or
  // stay held.
  const std::vector<Case> cases{
      {"all free: X with both", {}, {0, true}, {{P, 0}, {W, 0}}},
      {"X taken with Win only: plain X released, F12 with both", {{W, 0}}, {1, true}, {{P, 1}, {W, 1}}},
      {"X taken plain: F12 with both", {{P, 0}}, {1, true}, {{P, 1}, {W, 1}}},
      {"X and F12 taken: End", {{P, 0}, {P, 1}}, {2, true}, {{P, 2}, {W, 2}}},
      {"Win refused everywhere: X plain alone", {{W, 0}, {W, 1}, {W, 2}}, {0, false}, {{P, 0}}},
      {"Win refused everywhere, X plain taken: F12 plain", {{W, 0}, {W, 1}, {W, 2}, {P, 0}}, {1, false}, {{P, 1}}},
      {"only End plain free", {{W, 0}, {W, 1}, {W, 2}, {P, 0}, {P, 1}}, {2, false}, {{P, 2}}},
      {"all taken: none", {{P, 0}, {P, 1}, {P, 2}}, {}, {}},
  };
  for (const auto& c : cases) {
    FakeRegistrar r;
    r.taken = c.taken;
    EXPECT_EQ(choose_hotkey(r), c.chosen) << c.what;
    // Catches leftovers the returned choice cannot show, such as plain X still held after F12 was
    // chosen.
    EXPECT_EQ(r.held, c.held) << c.what;
    // Room for both identifiers on three rows, 6 calls, plus 3 more for plain alone; refused calls
    // count too.
    EXPECT_LE(r.calls, 9) << c.what;
  }
}

// The indices here are the row numbers used in the cases above.
TEST(KillHotkeyChoice, RowsAndLabels) {
  EXPECT_EQ(kHotkeyRows[0].label, "Ctrl+Alt+Shift+X");
  EXPECT_EQ(kHotkeyRows[1].label, "Ctrl+Alt+Shift+F12");
  EXPECT_EQ(kHotkeyRows[2].label, "Ctrl+Alt+Shift+End");
}

}  // namespace
}  // namespace vq::input
