// An AppHandle that records what the app asks of the shell. Posted tasks wait until
// run_posted(); exit codes are kept in order.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vq-app/shell/app_windows.hpp"

namespace vq::app::shell::testing {

class FakeAppHandle : public AppHandle {
 public:
  bool has_window(std::string_view label) const override { return windows.count(std::string(label)) > 0; }
  bool build_window(const WindowSpec& spec) override {
    calls.push_back("build " + spec.label);
    if (fail_builds || has_window(spec.label)) return false;
    windows.insert(spec.label);
    built.push_back(spec);
    return true;
  }
  bool show(std::string_view label) override { return op("show", label); }
  bool hide(std::string_view label) override { return op("hide", label); }
  bool focus(std::string_view label) override { return op("focus", label); }
  bool unminimize(std::string_view label) override { return op("unminimize", label); }
  bool run_script(std::string_view label, std::string_view script) override {
    return op("script " + std::string(script), label);
  }
  std::optional<std::uint64_t> native_handle(std::string_view label) const override {
    if (!has_window(label)) return std::nullopt;
    return 0x400001;
  }
  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      posted_.push_back(std::move(task));
    }
    changed_.notify_all();
  }
  void exit(int code) override {
    {
      std::lock_guard lock(mutex_);
      exits_.push_back(code);
    }
    changed_.notify_all();
  }
  bool open_external(std::string_view url) override {
    opened.emplace_back(url);
    return open_works;
  }

  // Runs what was posted so far; the number run.
  int run_posted() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(posted_);
    }
    for (auto& task : tasks) task();
    return int(tasks.size());
  }
  // Waits (at most `limit`) for something to be posted, without running it.
  bool wait_for_posted(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return !posted_.empty(); });
  }
  std::size_t posted_count() const {
    std::lock_guard lock(mutex_);
    return posted_.size();
  }
  // Waits (at most `limit`) for something to be posted, and runs it.
  bool wait_and_run_posted(std::chrono::milliseconds limit) {
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, limit, [&] { return !posted_.empty(); })) return false;
    }
    return run_posted() > 0;
  }
  std::vector<int> exits() const {
    std::lock_guard lock(mutex_);
    return exits_;
  }
  bool wait_for_exit(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return !exits_.empty(); });
  }

  std::set<std::string> windows;
  std::vector<WindowSpec> built;
  std::vector<std::string> calls;  // "build x", "show x", "script <script> x", ...
  std::vector<std::string> opened;
  bool fail_builds = false;
  bool open_works = true;

 private:
  bool op(const std::string& what, std::string_view label) {
    calls.push_back(what + " " + std::string(label));
    return has_window(label);
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> posted_;
  std::vector<int> exits_;
};

}  // namespace vq::app::shell::testing
