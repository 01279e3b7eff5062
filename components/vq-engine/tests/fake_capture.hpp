// Fakes of the capture interfaces for engine tests: a frame source whose cursor the test sets,
// and a capture factory whose displays and failures the test scripts.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vq-capture/screen_capture.hpp"

namespace vq::engine::testing {

class FakeFrameSource : public media::FrameSource {
 public:
  std::uint32_t width = 1920, height = 1080;
  media::CursorState cursor;
  std::vector<bool> local_calls;

  std::pair<uint32_t, uint32_t> output_size() const override { return {width, height}; }
  std::pair<uint32_t, uint32_t> scaled_size(uint32_t num, uint32_t den) const override {
    if (num == 0 || den == 0) num = den = 1;
    return {width * num / den / 2 * 2, height * num / den / 2 * 2};
  }
  media::FrameOutcome next_frame(media::Duration) override { return media::Unchanged{}; }
  Result<void, media::CaptureError> set_scale(uint32_t, uint32_t) override { return {}; }
  void set_local_cursor(bool local) override { local_calls.push_back(local); }
  media::CursorState cursor_state() override { return cursor; }
};

// A capture of one display over a frame source of the test's choosing, built from the trailing
// arguments; its display list is fixed.
template <class Source>
class FakeCaptureOf : public media::ScreenCapture {
 public:
  template <class... SourceArgs>
  FakeCaptureOf(std::optional<uint32_t> id, std::vector<media::DisplayInfo> displays, SourceArgs&&... source)
      : id_(id), displays_(std::move(displays)), source_(std::forward<SourceArgs>(source)...) {}
  media::FrameSource& frame_source() override { return source_; }
  std::vector<media::DisplayInfo> list_displays() override { return displays_; }
  std::optional<uint32_t> captured_display_id() const override { return id_; }
  bool av1_supported() const override { return false; }
  void set_av1(uint8_t) override {}
  uint8_t av1() const override { return 0; }

 private:
  std::optional<uint32_t> id_;
  std::vector<media::DisplayInfo> displays_;
  Source source_;
};

using FakeScreenCapture = FakeCaptureOf<FakeFrameSource>;

class FakeCaptureFactory : public media::CaptureFactory {
 public:
  std::vector<media::DisplayInfo> displays;
  std::vector<uint32_t> failing;               // ids whose opening fails
  std::vector<std::optional<uint32_t>> opened;  // every request, in order

  Result<std::unique_ptr<media::ScreenCapture>, std::string> open_screen_capture(
      std::optional<uint32_t> display_id) override {
    opened.push_back(display_id);
    for (auto id : failing)
      if (display_id == id) return err(std::string("cannot open display ") + std::to_string(id));
    return std::unique_ptr<media::ScreenCapture>(std::make_unique<FakeScreenCapture>(display_id, displays));
  }
};

}  // namespace vq::engine::testing
