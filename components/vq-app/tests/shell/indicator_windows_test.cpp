// The indicator bar and the screen frames without a display: a fake shell with a monitor table
// records what is created, moved, shown, hidden and closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "vq-app/shell/indicator_windows.hpp"
#include "vq-customer/app_state.hpp"

namespace vq::app::shell {
namespace {

using customer::IndicatorState;
using customer::ScreenArea;

struct FakeWindow {
  IndicatorKind kind = IndicatorKind::bar;
  PixelRect bounds;  // physical
  std::optional<LogicalRect> logical;
  bool visible = true;
};

class FakeIndicatorShell : public IndicatorShell {
 public:
  std::vector<ShellMonitor> table;
  std::size_t primary = 0;  // index into table; table empty: none
  std::map<std::string, FakeWindow> windows;
  std::vector<std::string> log;
  bool fail_create = false;

  std::optional<ShellMonitor> primary_monitor() override {
    if (table.empty()) return std::nullopt;
    return table[primary];
  }
  std::vector<ShellMonitor> monitors() override { return table; }
  // The monitor holding the window's top-left corner.
  std::optional<ShellMonitor> current_monitor(std::string_view label) override {
    auto it = windows.find(std::string(label));
    if (it == windows.end()) return std::nullopt;
    for (const auto& m : table) {
      const auto& b = it->second.bounds;
      if (b.x >= m.x && b.y >= m.y && b.x < m.x + std::int64_t(m.width) && b.y < m.y + std::int64_t(m.height)) return m;
    }
    return std::nullopt;
  }
  bool has_window(std::string_view label) override { return windows.count(std::string(label)) > 0; }
  std::vector<std::string> window_labels() override {
    std::vector<std::string> out;
    for (const auto& [label, w] : windows) out.push_back(label);
    return out;
  }
  bool create_window(IndicatorKind kind, std::string_view label, LogicalRect place) override {
    log.push_back("create " + std::string(label));
    if (fail_create || has_window(label)) return false;
    FakeWindow w;
    w.kind = kind;
    w.logical = place;
    w.bounds = PixelRect{std::int32_t(place.x), std::int32_t(place.y), std::uint32_t(place.width),
                         std::uint32_t(place.height)};
    windows[std::string(label)] = w;
    return true;
  }
  bool set_position(std::string_view label, std::int32_t x, std::int32_t y) override {
    log.push_back("move " + std::string(label) + " " + std::to_string(x) + "," + std::to_string(y));
    auto* w = find(label);
    if (w) w->bounds.x = x, w->bounds.y = y, w->logical.reset();
    return w != nullptr;
  }
  bool set_size(std::string_view label, std::uint32_t width, std::uint32_t height) override {
    log.push_back("size " + std::string(label) + " " + std::to_string(width) + "x" + std::to_string(height));
    auto* w = find(label);
    if (w) w->bounds.width = width, w->bounds.height = height, w->logical.reset();
    return w != nullptr;
  }
  bool set_logical_bounds(std::string_view label, LogicalRect bounds) override {
    log.push_back("logical " + std::string(label));
    auto* w = find(label);
    if (w) w->logical = bounds;
    return w != nullptr;
  }
  bool show(std::string_view label) override {
    auto* w = find(label);
    if (w) w->visible = true;
    return w != nullptr;
  }
  bool hide(std::string_view label) override {
    auto* w = find(label);
    if (w) w->visible = false;
    return w != nullptr;
  }
  bool close(std::string_view label) override {
    log.push_back("close " + std::string(label));
    return windows.erase(std::string(label)) > 0;
  }

  FakeWindow& at(const std::string& label) { return windows.at(label); }
  std::vector<std::string> labels() { return window_labels(); }

 private:
  FakeWindow* find(std::string_view label) {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : &it->second;
  }
};

ShellMonitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale = 1.0) {
  return ShellMonitor{x, y, w, h, scale};
}

void want(IndicatorState& s, bool wanted, std::optional<ScreenArea> shown = std::nullopt,
          std::vector<ScreenArea> windows = {}) {
  std::lock_guard lock(s.mutex);
  s.wanted = wanted;
  s.shown_area = shown;
  s.window_areas = std::move(windows);
}

TEST(IndicatorGeometry, BarRectangleMonitorLookupAndLabels) {
  // 100 %: 640 x 44 centred 6 pixels down; 150 %: (640 x 144 + 48) / 96 = 960 wide.
  EXPECT_EQ(bar_rect({0, 0, 1920, 1080, 96}, 640, 44), (PixelRect{640, 6, 640, 44}));
  EXPECT_EQ(bar_rect({1920, 0, 2560, 1440, 144}, 640, 44), (PixelRect{1920 + 800, 9, 960, 66}));
  EXPECT_EQ(bar_rect({0, 0, 1920, 1080, 96}, 44, 22), (PixelRect{938, 6, 44, 22}));
  // A monitor narrower than the bar: the bar starts left of it (signed, truncating).
  EXPECT_EQ(bar_rect({0, 0, 601, 400, 96}, 640, 44).x, -19);
  EXPECT_EQ(bar_rect({5, 0, 100, 100, 0}, 96, 96), (PixelRect{5 + 49, 0, 1, 1}));  // dpi 0 counts as 1
  EXPECT_EQ(bar_rect({0, 2147483640, 10, 10, 96}, 1, 1).y, 2147483646);
  EXPECT_EQ(bar_rect({0, 2147483645, 10, 10, 192}, 1, 1).y, 2147483647);  // saturates

  EXPECT_EQ(dpi_of_scale(1.0), 96u);
  EXPECT_EQ(dpi_of_scale(1.5), 144u);
  EXPECT_EQ(dpi_of_scale(0.0), 1u);
  EXPECT_EQ(dpi_of_scale(1000.0), 10000u);

  const std::vector<MonitorRect> two{{0, 0, 1000, 800, 96}, {1000, 0, 1000, 800, 144}};
  // Exact match, most overlap, a tie to the later monitor, and nothing overlapped.
  EXPECT_EQ(monitor_of_area(two, {1000, 0, 1000, 800}), two[1]);
  EXPECT_EQ(monitor_of_area(two, {900, 0, 300, 100}), two[1]);
  EXPECT_EQ(monitor_of_area(two, {800, 0, 300, 100}), two[0]);
  EXPECT_EQ(monitor_of_area(two, {900, 0, 200, 100}), two[1]);
  EXPECT_EQ(monitor_of_area(two, {2000, 0, 100, 100}), std::nullopt);
  EXPECT_EQ(monitor_of_area(two, {0, 0, 0, 0}), std::nullopt);
  // Huge areas do not overflow.
  const std::vector<MonitorRect> huge{{-2147483647 - 1, -2147483647 - 1, 4294967295u, 4294967295u, 96}};
  EXPECT_EQ(monitor_of_area(huge, {-2147483647 - 1, 0, 4294967295u, 4294967295u}), huge[0]);

  EXPECT_EQ(border_window_number("border-window-0"), 0u);
  EXPECT_EQ(border_window_number("border-window-+12"), 12u);
  EXPECT_EQ(border_window_number("border-window-"), std::nullopt);
  EXPECT_EQ(border_window_number("border-window-1a"), std::nullopt);
  EXPECT_EQ(border_window_number("border-window--1"), std::nullopt);
  EXPECT_EQ(border_window_number("border-window-99999999999999999999999"), std::nullopt);
  EXPECT_EQ(border_window_number("border"), std::nullopt);
}

TEST(IndicatorSync, OneMonitorBarAndFrameAppearAndGo) {
  FakeIndicatorShell shell;
  shell.table = {monitor(0, 0, 1280, 800)};
  IndicatorState state;
  want(state, true);
  sync_indicator(shell, state);
  EXPECT_EQ(shell.labels(), (std::vector<std::string>{"border", "indicator"}));
  // Created on the primary monitor: the bar centred 6 logical pixels down, the frame all over it.
  EXPECT_EQ(shell.at("indicator").kind, IndicatorKind::bar);
  EXPECT_EQ(shell.at("indicator").logical, (LogicalRect{320, 6, 640, 44}));
  EXPECT_EQ(shell.at("border").kind, IndicatorKind::border);
  EXPECT_EQ(shell.at("border").logical, (LogicalRect{0, 0, 1280, 800}));

  // A second sync with the bar there places it (on the primary monitor: same place).
  sync_indicator(shell, state);
  EXPECT_EQ(shell.at("indicator").bounds, (PixelRect{320, 6, 640, 44}));
  EXPECT_EQ(shell.at("border").bounds, (PixelRect{0, 0, 1280, 800}));

  // Folded, then nobody may see any more: everything closes, and the next bar starts open.
  { std::lock_guard lock(state.mutex); state.folded = true; }
  want(state, false);
  sync_indicator(shell, state);
  EXPECT_TRUE(shell.windows.empty());
  EXPECT_FALSE(state.folded);

  // No primary monitor: nothing is made.
  FakeIndicatorShell none;
  want(state, true);
  sync_indicator(none, state);
  EXPECT_TRUE(none.windows.empty());

  // A failed creation is tried again by the next sync.
  shell.fail_create = true;
  sync_indicator(shell, state);
  EXPECT_TRUE(shell.windows.empty());
  shell.fail_create = false;
  sync_indicator(shell, state);
  EXPECT_EQ(shell.labels(), (std::vector<std::string>{"border", "indicator"}));
}

TEST(IndicatorSync, TwoMonitorsFollowTheShownDisplayAndScale) {
  FakeIndicatorShell shell;
  shell.table = {monitor(0, 0, 1280, 800), monitor(1280, 0, 1920, 1200, 1.5)};
  IndicatorState state;
  want(state, true, ScreenArea{1280, 0, 1920, 1200});
  sync_indicator(shell, state);
  // Both move to the second monitor; the bar at 150 %: 960 x 66, 9 pixels down.
  EXPECT_EQ(shell.at("indicator").bounds, (PixelRect{1280 + 480, 9, 960, 66}));
  EXPECT_EQ(shell.at("border").bounds, (PixelRect{1280, 0, 1920, 1200}));
  // From another monitor a window is first made 1 x 1 at the target, then moved and sized.
  const std::vector<std::string> moves(std::find(shell.log.begin(), shell.log.end(), "size indicator 1x1"),
                                       shell.log.end());
  ASSERT_GE(moves.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(moves.begin(), moves.begin() + 4),
            (std::vector<std::string>{"size indicator 1x1", "move indicator 1760,9", "move indicator 1760,9",
                                      "size indicator 960x66"}));

  // Already on the target monitor: moved and sized without the 1 x 1 step.
  shell.log.clear();
  place_indicator(shell, state);
  EXPECT_EQ(std::count(shell.log.begin(), shell.log.end(), "size indicator 1x1"), 0);

  // The shown display disappears from the table: back to the primary monitor.
  shell.table.pop_back();
  place_indicator(shell, state);
  EXPECT_EQ(shell.at("indicator").bounds, (PixelRect{320, 6, 640, 44}));
  EXPECT_EQ(shell.at("border").bounds, (PixelRect{0, 0, 1280, 800}));
}

TEST(IndicatorSync, WindowTracksGetFramesThatFollowTheirDisplays) {
  FakeIndicatorShell shell;
  shell.table = {monitor(0, 0, 1280, 800), monitor(1280, 0, 1024, 768)};
  IndicatorState state;
  want(state, true, ScreenArea{0, 0, 1280, 800}, {ScreenArea{1280, 0, 1024, 768}, ScreenArea{0, 0, 1280, 800}});
  sync_indicator(shell, state);
  EXPECT_EQ(shell.labels(), (std::vector<std::string>{"border", "border-window-0", "border-window-1", "indicator"}));
  EXPECT_EQ(shell.at("border-window-0").kind, IndicatorKind::border);
  EXPECT_EQ(shell.at("border-window-0").bounds, (PixelRect{1280, 0, 1024, 768}));
  EXPECT_EQ(shell.at("border-window-1").bounds, (PixelRect{0, 0, 1280, 800}));

  // One display window closes: its frame goes, the other stays; a stray numbered label goes too,
  // labels that are not a number after the prefix stay.
  shell.windows["border-window-+7"] = {};
  shell.windows["border-window-x"] = {};
  want(state, true, ScreenArea{0, 0, 1280, 800}, {ScreenArea{1280, 0, 1024, 768}});
  sync_indicator(shell, state);
  EXPECT_EQ(shell.labels(), (std::vector<std::string>{"border", "border-window-0", "border-window-x", "indicator"}));

  // A display window whose area matches no monitor: the frame goes round the area itself.
  want(state, true, std::nullopt, {ScreenArea{5000, 5000, 300, 200}});
  place_indicator(shell, state);
  EXPECT_EQ(shell.at("border-window-0").bounds, (PixelRect{5000, 5000, 300, 200}));
}

TEST(IndicatorFold, FoldsTheBarHidesFramesAndRefusesWhatItMust) {
  FakeIndicatorShell shell;
  shell.table = {monitor(0, 0, 1280, 800), monitor(1280, 0, 1280, 800)};
  IndicatorState state;
  want(state, true, ScreenArea{1280, 0, 1280, 800}, {ScreenArea{0, 0, 1280, 800}});
  sync_indicator(shell, state);
  int published = 0;
  bool guest = false;
  const auto guest_publish = [&] {
    ++published;
    return guest;
  };

  // Only the indicator may fold.
  EXPECT_FALSE(fold_indicator(shell, state, "main", true, guest_publish));
  EXPECT_FALSE(state.folded);
  EXPECT_EQ(published, 0);

  // Folded: 44 x 22 on the same centre line, every frame hidden.
  EXPECT_TRUE(fold_indicator(shell, state, "indicator", true, guest_publish));
  EXPECT_TRUE(state.folded);
  EXPECT_EQ(published, 1);
  EXPECT_EQ(shell.at("indicator").bounds, (PixelRect{1280 + 618, 6, 44, 22}));
  EXPECT_FALSE(shell.at("border").visible);
  EXPECT_FALSE(shell.at("border-window-0").visible);
  // A placement while folded keeps the frames hidden and the bar small.
  place_indicator(shell, state);
  EXPECT_FALSE(shell.at("border-window-0").visible);
  EXPECT_EQ(shell.at("indicator").bounds.width, 44u);

  EXPECT_TRUE(fold_indicator(shell, state, "indicator", false, guest_publish));
  EXPECT_EQ(shell.at("indicator").bounds, (PixelRect{1280 + 320, 6, 640, 44}));
  EXPECT_TRUE(shell.at("border").visible);
  EXPECT_TRUE(shell.at("border-window-0").visible);

  // A guest's bar cannot be hidden (unfolding is fine); the View is published either way.
  guest = true;
  EXPECT_FALSE(fold_indicator(shell, state, "indicator", true, guest_publish));
  EXPECT_FALSE(state.folded);
  EXPECT_TRUE(shell.at("border").visible);
  EXPECT_TRUE(fold_indicator(shell, state, "indicator", false, guest_publish));

  // Without a shown display the bar is sized and centred on the primary monitor in logical pixels.
  want(state, true);
  guest = false;
  EXPECT_TRUE(fold_indicator(shell, state, "indicator", true, guest_publish));
  EXPECT_EQ(shell.at("indicator").logical, (LogicalRect{618, 6, 44, 22}));
}

TEST(IndicatorFold, TheCommandDecodesItsArgumentAndAlwaysResolves) {
  FakeIndicatorShell shell;
  shell.table = {monitor(0, 0, 1280, 800)};
  auto state = std::make_shared<IndicatorState>();
  want(*state, true);
  sync_indicator(shell, *state);
  CommandDispatcher dispatcher([](std::function<void()> job) { job(); });
  install_fold_indicator(dispatcher, shell, state, [] { return std::shared_ptr<customer::AppState>(); });
  const auto call = [&](std::string window, std::string payload) {
    std::optional<std::pair<bool, nlohmann::json>> answer;
    Resolver resolver([&](bool ok, nlohmann::json v) { answer.emplace(ok, std::move(v)); });
    EXPECT_TRUE(dispatcher.dispatch_command(Invoke{"fold_indicator", std::move(payload), std::move(window), resolver}));
    return answer;
  };
  EXPECT_EQ(call("indicator", R"({"folded":true})"), (std::pair<bool, nlohmann::json>{true, nullptr}));
  EXPECT_TRUE(state->folded);
  // Refused (another window): still resolved, nothing changed.
  EXPECT_EQ(call("main", R"({"folded":false})"), (std::pair<bool, nlohmann::json>{true, nullptr}));
  EXPECT_TRUE(state->folded);
  // Malformed arguments reject before anything happens.
  auto wrong = call("indicator", R"({"folded":"no"})");
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->first);
  EXPECT_TRUE(state->folded);
  auto missing = call("indicator", R"({})");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->first);
}

}  // namespace
}  // namespace vq::app::shell
