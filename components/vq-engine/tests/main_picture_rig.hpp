// The main picture on a virtual clock, shared by its tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "fake_picture.hpp"
#include "recording_host.hpp"
#include "vq-engine/main_picture.hpp"
#include "vq-transport/channel.hpp"

namespace vq::engine {
namespace {


using namespace std::chrono_literals;
using media::Duration;
using media::Instant;
using testing::FakeStarter;
using testing::RecordingHost;
using testing::ScriptedCapture;
using testing::ScriptedCaptureFactory;
using transport::DriverInput;

// One pipeline on a virtual clock, stepped in 10 ms rounds.
struct Rig : testing::PictureBench {
  std::unique_ptr<MainPicturePipeline> picture;
  PictureRound round{{"tech"}, {"tech"}, std::nullopt, {}};

  Rig() {
    *factory.displays = {{1, 0, 0, 1920, 1080, true}, {2, 1920, 0, 1280, 1024, false}, {3, 3200, 0, 800, 600, false}};
    picture = std::make_unique<MainPicturePipeline>(deps(), now);
    EXPECT_TRUE(picture->open_and_start(now));
  }
  ScriptedCapture& capture() { return *factory.last; }
  testing::ScriptedSource& source() { return capture().source; }
  // The screen changes all the time, also on displays switched to later.
  void keep_changing() {
    factory.changing = true;
    source().changing = true;
  }
  void step() {
    now += 10ms;
    picture->picture_step(round, now);
  }
  void run_for(Duration d) {
    const Instant end = now + d;
    while (now < end) step();
  }
  // A second of a changing screen in frames of 40 KB at this rate: a fall under what they need
  // steps the picture down.
  void large_frames_at(std::uint32_t bitrate) {
    starter.knobs->unit_bytes = 40'000;
    picture->set_main_bitrate(bitrate, now);
    source().changing = true;
    run_for(1s);
  }
  // Runs until the committed scale level is `level`; the time it took, or none within `limit`.
  std::optional<Duration> run_until_level(unsigned level, Duration limit) {
    const Instant start = now, end = now + limit;
    while (now < end) {
      step();
      if (picture->scale_level() == level) return now - start;
    }
    return std::nullopt;
  }
  std::vector<transport::command::SendScreenFrame> frames() {
    std::vector<transport::command::SendScreenFrame> f;
    while (auto item = sent.try_recv())
      if (auto* cmd = std::get_if<transport::TransportCommand>(&*item))
        if (auto* frame = std::get_if<transport::command::SendScreenFrame>(cmd)) f.push_back(*frame);
    return f;
  }
  std::vector<Instant> key_times_after(Instant from) const {
    std::vector<Instant> t;
    for (const auto& e : starter.log.encoded)
      if (e.key && e.captured_at > from) t.push_back(e.captured_at);
    return t;
  }
};

}  // namespace
}  // namespace vq::engine
