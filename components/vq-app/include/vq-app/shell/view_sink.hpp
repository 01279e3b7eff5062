// The View's way to the windows: the "view" event, the support window's title, bringing the
// support window forward when a new question comes up, and the indicator's record. Window work
// is posted to the shell's UI thread; the sink never waits for it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vq-app/shell/app_windows.hpp"
#include "vq-customer/app_state.hpp"

namespace vq::customer {

// What the indicator bar and the screen frames follow; one per process.
struct IndicatorState {
  std::mutex mutex;
  bool wanted = false;   // the View's "indicator" as last published
  bool folded = false;   // the bar is folded (set by the indicator's own command)
  std::optional<ScreenArea> shown_area;
  std::vector<ScreenArea> window_areas;
};

inline constexpr std::string_view kStartTitle = "Velmarquin";
inline constexpr std::string_view kSessionTitle = "Velmarquin Ready Help";

// The question keys of a View, in order ("request:", "recording:", "sound:", "control:").
std::vector<std::string> question_keys(const View& view);

class WindowViewSink final : public ViewSink {
 public:
  // `start_indicator_sync` makes the indicator windows follow the record (the indicator's own
  // work); empty: nothing follows it yet.
  WindowViewSink(app::shell::AppHandle& shell, std::shared_ptr<IndicatorState> indicator,
                 std::function<void()> start_indicator_sync);
  void emit_view(const View& view) override;
  // From now on the windows are left alone (the program is ending).
  void detach();

 private:
  void bring_forward(bool critical);

  std::mutex detach_mutex_;  // held while a View goes out
  bool detached_ = false;
  app::shell::AppHandle& shell_;
  std::shared_ptr<IndicatorState> indicator_;
  std::function<void()> start_indicator_sync_;

  std::atomic<bool> indicator_flag_{false};
  // The title set last, and the one asked for and not yet set.
  struct Title {
    std::mutex mutex;
    std::optional<std::string> set;
    std::optional<std::string> asked;
  };
  std::shared_ptr<Title> title_ = std::make_shared<Title>();
  std::mutex file_mutex_;
  std::optional<std::string> last_file_key_;
  std::mutex keys_mutex_;
  std::vector<std::string> last_keys_;
  std::mutex guest_mutex_;
  bool guest_asking_ = false;
};

}  // namespace vq::customer
