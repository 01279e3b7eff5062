/*
 * Tests how previews of the displays other than the current one are chosen, encoded, paced and
 * sent, and when the feature reports itself as on or off. Most tests use a rig whose clock moves
 * 50 ms per pass: Previews reads its inputs through callbacks into the rig, takes pictures from a
 * fake source and hands encoded messages to a recording sink. Changing a rig field between passes
 * therefore takes effect at the next pass. The last test runs the real thread and checks that it
 * ends when stopped.
 */
#include "vq-engine/preview_thread.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <random>

#include "../../vq-core/tests/running_threads.hpp"
#include "recording_host.hpp"
#include "vq-core/thread_names.hpp"
#include "vq-engine/media_thread.hpp"
#include "vq-proto/data_channel.hpp"

namespace vq::engine {
namespace {

namespace in = velmarquin::input::v1;
using namespace std::chrono_literals;
using testing::HostCall;
using testing::RecordingHost;

struct Sent {
  std::vector<ParticipantId> to;
  in::DisplayPreview preview;
};

// Decodes each message as it arrives, so tests compare fields and not bytes. The value() call
// makes a message that cannot be decoded fail the test.
class RecordingSink final : public PreviewSink {
 public:
  std::vector<Sent> sent;
  void send_preview(const std::vector<ParticipantId>& to, transport::Bytes bytes) override {
    sent.push_back({to, proto::decode_message<in::DisplayPreview>(bytes).value()});
  }
};

// Pictures in one colour per display (its id in every byte), or noise; failing displays give none.
class Pictures final : public media::ThumbnailSourceFactory {
 public:
  std::map<DisplayId, std::uint8_t> shade;
  std::set<DisplayId> failing;
  bool noise = false;
  int made = 0;
  std::vector<DisplayId> grabbed;
  std::unique_ptr<media::ThumbnailSource> make_thumbnail_source() override {
    ++made;
    // The grab function captures this, so the factory has to outlive the source it makes.
    return media::thumbnail_source_over(
        [this](const media::DisplayInfo& d) -> std::optional<std::vector<std::uint8_t>> {
          grabbed.push_back(d.id);
          if (failing.count(d.id)) return std::nullopt;
          // Four bytes per pixel, all the same value. Without an entry in shade, display 1 gets 40
          // and display 2 gets 80, so a picture can be traced back to its display.
          std::vector<std::uint8_t> px(std::size_t(d.width) * d.height * 4, shade.count(d.id) ? shade[d.id] : std::uint8_t(d.id * 40));
          if (noise) {
            // The seed depends on the display alone, so the noise is hard to compress but
            // identical at each grab and does not count as a changed picture.
            std::mt19937 rng(7 + d.id);
            for (auto& b : px) b = std::uint8_t(rng());
          }
          return px;
        },
        std::make_unique<Unlocked>());
  }

 private:
  struct Unlocked final : media::SessionLock {
    media::LockState lock_state() override { return media::LockState::Unlocked; }
  };
};

// Holds all that Previews reads. The callbacks and the counter point into this object, and
// previews is declared last so that it is destroyed before the things it refers to.
struct Rig {
  RecordingHost host;
  RecordingSink sink;
  Pictures pictures;
  std::set<ParticipantId> wanted{"a"};
  std::vector<media::DisplayInfo> table;
  std::optional<DisplayId> current = 1;
  std::uint32_t bitrate = 2'000'000;
  bool live = true;
  std::atomic<std::uint64_t> counter{0};
  media::Instant now = media::Instant{} + 1h;
  std::unique_ptr<Previews> previews;

  explicit Rig(std::uint32_t displays = 3) {
    for (std::uint32_t id = 1; id <= displays; ++id)
      table.push_back(media::DisplayInfo{id, std::int32_t(id - 1) * 1024, 0, 1024, 768, id == 1});
    host.recipients = {"a", "b"};
    PreviewInputs inputs;
    inputs.wanted = [this] { return wanted; };
    inputs.displays = [this] { return std::pair{table, current}; };
    inputs.target_bitrate = [this] { return bitrate; };
    inputs.picture_live = [this] { return live; };
    inputs.sent = &counter;
    previews = std::make_unique<Previews>(host, sink, std::move(inputs), &pictures);
  }
  // Time moves before the pass, so after n default passes the clock stands n times 50 ms past its
  // start.
  void pass(media::Duration d = kPreviewPass) {
    now += d;
    previews->pass(now);
  }
  std::vector<DisplayId> sent_displays() const {
    std::vector<DisplayId> ids;
    for (const auto& s : sink.sent) ids.push_back(s.preview.display);
    return ids;
  }
};

// The expected values fit a tenth of the bit rate, in bytes per second: 1,000,000 / 80 = 12,500,
// capped at 24,576. Sending 10,000 bytes at 12,500 a second takes 800 ms. For 100 bytes that would
// be 8 ms, so the floor of one second shared among the candidates applies, and zero candidates
// count as one.
TEST(PreviewPacing, BudgetAndWait) {
  EXPECT_EQ(preview_budget(1'000'000), 12'500u);
  EXPECT_EQ(preview_budget(4'000'000), 24'576u);
  EXPECT_EQ(preview_budget(0), 0u);
  EXPECT_EQ(pacing_wait(10'000, 1'000'000, 2), media::Duration(800ms));
  EXPECT_EQ(pacing_wait(100, 1'000'000, 2), media::Duration(500ms));
  EXPECT_EQ(pacing_wait(100, 1'000'000, 1), media::Duration(1s));
  EXPECT_EQ(pacing_wait(100, 1'000'000, 0), media::Duration(1s));
  // Unrounded, 100 bytes at 5 bit/s would take 1600 s, less than the hour asked for here; 5 / 80
  // in whole numbers is zero, which must not end in a division by zero.
  EXPECT_GT(pacing_wait(100, 5, 4), media::Duration(1h));  // nearly nothing per second: a very long wait
  // Empty input leaves the FNV-1a starting value unchanged.
  EXPECT_EQ(fnv1a64({}), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64({'a'}), 0xaf63dc4c8601ec8cull);
}

// Display 2 is current and display 6 is a fifth candidate, so both are left out. The pictures
// never change, so the second set of four comes from the 5 s repeat, which is why the test runs
// for 10 s.
TEST(Previews, EachOtherDisplayInTurnAsAJpegOfTheThumbnailsSize) {
  Rig rig(6);
  rig.current = 2;
  for (int i = 0; i < 200; ++i) rig.pass();  // 10 s
  const auto ids = rig.sent_displays();
  ASSERT_GE(ids.size(), 8u);
  // The four lowest ids other than 2, in turn.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(ids[i], (std::vector<DisplayId>{1, 3, 4, 5})[i % 4]) << i;
  const auto& first = rig.sink.sent[0];
  EXPECT_EQ(first.to, std::vector<ParticipantId>{"a"});
  EXPECT_EQ(first.preview.width, 320u);
  EXPECT_EQ(first.preview.height, 240u);
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  ASSERT_EQ(tjDecompressHeader3(tj, first.preview.jpeg.data(), first.preview.jpeg.size(), &w, &h, &sub, &space), 0);
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
  ASSERT_EQ(tjDecompress2(tj, first.preview.jpeg.data(), first.preview.jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0), 0);
  tjDestroy(tj);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_EQ(sub, TJSAMP_420);
  // JPEG is lossy, so the shade is compared with a tolerance.
  EXPECT_NEAR(rgb[0], 40, 3);  // display 1's shade
  // At 2,000,000 bit/s a tenth would be 25,000 bytes, so the cap of 24,576 is the limit that
  // applies.
  EXPECT_LE(first.preview.jpeg.size(), preview_budget(rig.bitrate));
  EXPECT_EQ(rig.counter.load(), rig.sink.sent.size());
  EXPECT_EQ(rig.pictures.made, 1);
}

// Unchanged pictures are not encoded again and go out again every 5 s at most, or at once for a
// newcomer, who is reported once within a minute.
TEST(Previews, CachedPicturesAndNewcomers) {
  Rig rig(2);  // one candidate: display 2, once a second
  for (int i = 0; i < 60; ++i) rig.pass();  // 3 s
  EXPECT_EQ(rig.sink.sent.size(), 1u);
  for (int i = 0; i < 50; ++i) rig.pass();  // to 5.5 s
  EXPECT_EQ(rig.sink.sent.size(), 2u);
  EXPECT_EQ(rig.sink.sent[0].preview, rig.sink.sent[1].preview);
  EXPECT_EQ(rig.host.calls_of(HostOperation::report_previews_started), (std::vector<HostCall>{{HostOperation::report_previews_started, "a"}}));

  rig.wanted.insert("b");
  // 21 passes are 1.05 s, just over the one-second turn of a single candidate. The picture is
  // unchanged and its 5 s repeat is not due, so the newcomer is what causes this send.
  for (int i = 0; i < 21; ++i) rig.pass();
  ASSERT_EQ(rig.sink.sent.size(), 3u);
  EXPECT_EQ(rig.sink.sent[2].to, (std::vector<ParticipantId>{"a", "b"}));
  // b stops and asks again within the minute: no second report.
  rig.wanted.erase("b");
  rig.pass();
  rig.wanted.insert("b");
  rig.pass();
  // One report for "a" and one for "b"; coming back within the minute adds none.
  EXPECT_EQ(rig.host.calls_of(HostOperation::report_previews_started).size(), 2u);
  // A changed picture goes out at its next turn.
  rig.pictures.shade[2] = 200;
  const auto before = rig.sink.sent.size();
  for (int i = 0; i < 21; ++i) rig.pass();
  ASSERT_EQ(rig.sink.sent.size(), before + 1);
  EXPECT_NE(rig.sink.sent.back().preview.jpeg, rig.sink.sent[0].preview.jpeg);
}

TEST(Previews, RunningIsReportedWhileAskedAndStopsFiveSecondsAfter) {
  Rig rig;
  rig.pass();
  EXPECT_EQ(rig.host.calls_of(HostOperation::set_previews_running), (std::vector<HostCall>{{HostOperation::set_previews_running, "on"}}));
  rig.wanted.clear();
  // The last pass with someone asking was the first one, so 99 more reach 4.95 s and the next
  // reaches 5 s exactly. Stopping also empties the cache.
  for (int i = 0; i < 99; ++i) rig.pass();  // 4.95 s
  EXPECT_TRUE(rig.previews->running());
  rig.pass();
  EXPECT_FALSE(rig.previews->running());
  EXPECT_EQ(rig.host.calls_of(HostOperation::set_previews_running).back().detail, "off");
  EXPECT_EQ(rig.previews->cached(), 0u);
}

// The running column separates two outcomes. With no one to serve or nothing to show, the feature
// stays off; with a slow link, oversized pictures or failed grabs it is on but sends nothing.
TEST(Previews, NothingWithoutCandidatesOrPictureAndNothingProducedOnASlowLink) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> arrange;
    bool running;
  };
  const std::vector<Case> cases = {
      {"one display only", [](Rig& r) { r.table.resize(1); }, false},
      {"nobody asks", [](Rig& r) { r.wanted.clear(); }, false},
      {"asker not a recipient", [](Rig& r) { r.wanted = {"z"}; }, false},
      {"session ended", [](Rig& r) { r.host.ended = true; }, false},
      {"no picture", [](Rig& r) { r.live = false; }, false},
      {"below 300 kbit/s", [](Rig& r) { r.bitrate = 299'999; }, true},
      {"too large even at quality 30", [](Rig& r) { r.bitrate = 300'000; r.pictures.noise = true; }, true},
      {"every grab fails", [](Rig& r) { r.pictures.failing = {2, 3}; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    c.arrange(rig);
    for (int i = 0; i < 60; ++i) rig.pass();
    EXPECT_TRUE(rig.sink.sent.empty());
    EXPECT_EQ(rig.previews->running(), c.running);
  }
}

// 300 passes are 15 s, many turns for the one candidate, yet the factory is asked once. The
// feature still counts as running, so finish() has to report it as off.
TEST(Previews, AFactoryThatMakesNoSourceIsTriedOnce) {
  struct NoSource final : media::ThumbnailSourceFactory {
    int made = 0;
    std::unique_ptr<media::ThumbnailSource> make_thumbnail_source() override {
      ++made;
      return nullptr;
    }
  } none;
  RecordingHost host;
  host.recipients = {"a"};
  RecordingSink sink;
  PreviewInputs inputs;
  inputs.wanted = [] { return std::set<ParticipantId>{"a"}; };
  inputs.displays = [] {
    return std::pair{std::vector<media::DisplayInfo>{{1, 0, 0, 64, 64, true}, {2, 64, 0, 64, 64, false}},
                     std::optional<DisplayId>(1)};
  };
  inputs.target_bitrate = [] { return 2'000'000u; };
  inputs.picture_live = [] { return true; };
  Previews previews(host, sink, std::move(inputs), &none);
  auto now = media::Instant{} + 1h;
  for (int i = 0; i < 300; ++i) previews.pass(now += 50ms);
  EXPECT_EQ(none.made, 1);
  EXPECT_TRUE(sink.sent.empty());
  previews.finish();
  EXPECT_EQ(host.calls_of(HostOperation::set_previews_running).back().detail, "off");
}

// "vq-previews" runs under its name until it is stopped.
TEST(PreviewThread, RunsUnderItsNameUntilStopped) {
  auto [out, driver] = transport::unbounded_channel<transport::DriverInput>();
  PreviewThread thread(std::make_shared<Pictures>(), std::make_shared<RecordingHost>(), out,
                       std::make_shared<EngineShared>(), media::system_clock());
  const auto name = core::thread_name::kPreviews.view();
  EXPECT_EQ(core::testing::threads_named(name, 1), 1u);
  thread.stop();
  EXPECT_EQ(core::testing::threads_named(name, 0), 0u);
}

}  // namespace
}  // namespace vq::engine
