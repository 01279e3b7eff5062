#include "vq-encode/threaded_encoder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <stdexcept>
#include <thread>

#include "fake_encoder.hpp"
#include "vq-core/thread_names.hpp"
#include "vq-core/thread_slice.hpp"

namespace vq::media {
namespace {

using namespace std::chrono_literals;
using testing::FakeEncoder;

// What the tests see of the fake on the worker thread.
struct Probe {
  std::atomic<bool> dropped{false};
  std::atomic<std::thread::id> dropped_on{};
  std::atomic<int> encodes{0};
};

class ProbedEncoder final : public FakeEncoder {
 public:
  explicit ProbedEncoder(Probe* probe) : probe_(probe) {}
  ~ProbedEncoder() override {
    probe_->dropped_on = std::this_thread::get_id();
    probe_->dropped = true;
  }
  Result<bool, EncoderError> encode_frame(const CapturedFrame& f, bool k) override {
    ++probe_->encodes;
    return FakeEncoder::encode_frame(f, k);
  }

 private:
  Probe* probe_;
};

class ScriptedFactory final : public EncoderFactory {
 public:
  std::function<Result<std::unique_ptr<VideoEncoder>, EncoderError>()> make;
  Result<std::unique_ptr<VideoEncoder>, EncoderError> create_encoder() override { return make(); }
};

std::unique_ptr<EncoderFactory> factory_of(
    std::function<Result<std::unique_ptr<VideoEncoder>, EncoderError>()> make) {
  auto f = std::make_unique<ScriptedFactory>();
  f->make = std::move(make);
  return f;
}

CapturedFrame frame() { return CapturedFrame{std::make_shared<CpuFrame>(), {}, 64, 32}; }

TEST(ThreadedEncoder, ForwardsToTheWorkerAndDeliversUnitsBeforeTheDeferredError) {
  Probe probe;
  auto pending = spawn_encoder_thread(factory_of([&]() -> Result<std::unique_ptr<VideoEncoder>, EncoderError> {
    auto e = std::make_unique<ProbedEncoder>(&probe);
    e->quality = {true, 30};
    for (int k = 0; k < 3; ++k) e->outputs.emplace_back(std::optional<AccessUnit>(testing::unit(10 + k, k == 0)));
    e->outputs.emplace_back(err(EncoderError::call("output", 7)));
    std::unique_ptr<VideoEncoder> out = std::move(e);
    return out;
  }));
  auto ready = wait_encoder_ready(std::move(pending));
  ASSERT_TRUE(ready) << ready.error().text();
  auto enc = std::move(ready).value();
  EXPECT_EQ(enc->encoder_info().name, "fake");
  EXPECT_EQ(enc->frame_size(), (std::pair<uint32_t, uint32_t>{64, 32}));
  EXPECT_EQ(enc->quality_state(), (QualityState{true, 30}));
  EXPECT_EQ(enc->pending_count(), 0u);

  auto accepted = enc->encode_frame(frame(), true);
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted.value());
  EXPECT_EQ(enc->pending_count(), 4u)
      << "the worker's count after the request, and the three units that came back with its answer";
  EXPECT_TRUE(enc->adapt_quality(Instant{}));
  EXPECT_TRUE(enc->set_bitrate(1'000'000));

  for (int k = 0; k < 3; ++k) {
    auto out = enc->poll_output();
    ASSERT_TRUE(out) << k;
    ASSERT_TRUE(out.value()) << k;
    EXPECT_EQ(out.value()->data.size(), size_t(10 + k));
  }
  auto failed = enc->poll_output();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().operation, "output");
  auto again = enc->poll_output();  // a new round trip: nothing more
  ASSERT_TRUE(again);
  EXPECT_FALSE(again.value());

  enc.reset();
  EXPECT_TRUE(probe.dropped) << "dropping the encoder joins its thread";
  EXPECT_NE(probe.dropped_on.load(), std::this_thread::get_id());
}

TEST(ThreadedEncoder, StartFailuresAndATimeLimitOnTheStart) {
  // The factory's error comes through.
  auto failed = wait_encoder_ready(
      spawn_encoder_thread(factory_of([] { return Result<std::unique_ptr<VideoEncoder>, EncoderError>(err(EncoderError::no_encoder())); })));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, EncoderError::Kind::NoEncoder);

  // A start that hangs is given up after the limit; the thread finishes on its own and
  // drops what it built.
  Probe probe;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto pending = spawn_encoder_thread(factory_of([&, released]() -> Result<std::unique_ptr<VideoEncoder>, EncoderError> {
    released.wait();
    std::unique_ptr<VideoEncoder> e = std::make_unique<ProbedEncoder>(&probe);
    return e;
  }));
  EXPECT_FALSE(pending.ready());
  auto timed_out = wait_encoder_ready(std::move(pending), 50ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, EncoderError::Kind::StartTimedOut);
  release.set_value();
  for (int k = 0; k < 500 && !probe.dropped; ++k) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(probe.dropped) << "an abandoned worker drops its encoder and ends";
  EXPECT_EQ(probe.encodes, 0);
}

TEST(ThreadedEncoder, ReadyIsVisibleWithoutBlocking) {
  auto pending = spawn_encoder_thread(factory_of([]() -> Result<std::unique_ptr<VideoEncoder>, EncoderError> {
    std::unique_ptr<VideoEncoder> e = std::make_unique<FakeEncoder>();
    return e;
  }));
  for (int k = 0; k < 1000 && !pending.ready(); ++k) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(pending.ready());
  EXPECT_TRUE(wait_encoder_ready(std::move(pending), 0ms));
}

// The encoder is made and driven on "vq-encoder".
TEST(ThreadedEncoder, WorkerCarriesItsThreadName) {
  std::string name;
  auto pending = spawn_encoder_thread(factory_of([&]() -> Result<std::unique_ptr<VideoEncoder>, EncoderError> {
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
    std::unique_ptr<VideoEncoder> e = std::make_unique<FakeEncoder>();
    return e;
  }));
  ASSERT_TRUE(wait_encoder_ready(std::move(pending)));
  EXPECT_EQ(name, core::thread_name::kEncoder.view());
}

// The worker acts only on requests, so a caller that knows nothing can have changed does not
// wake it: polls while nothing is pending, and quality checks of an encoder without a
// quantiser of its own (the rate-controlled tier), are answered without a round trip.
TEST(ThreadedEncoder, IdleEncoderIsNotWoken) {
  struct Counts {
    std::atomic<int> polls{0}, adapts{0};
  };
  struct Counting final : FakeEncoder {
    Counts* counts = nullptr;
    Result<bool, EncoderError> encode_frame(const CapturedFrame& f, bool k) override {
      outputs.emplace_back(std::optional<AccessUnit>(testing::unit(5, k)));
      auto r = FakeEncoder::encode_frame(f, k);
      pending = outputs.size();
      return r;
    }
    Result<std::optional<AccessUnit>, EncoderError> poll_output() override {
      ++counts->polls;
      auto out = FakeEncoder::poll_output();
      pending = outputs.size();
      return out;
    }
    bool adapt_quality(Instant i) override {
      ++counts->adapts;
      return FakeEncoder::adapt_quality(i);
    }
  };
  for (bool with_qp : {false, true}) {
    Counts counts;
    auto ready = wait_encoder_ready(spawn_encoder_thread(factory_of([&]() -> Result<std::unique_ptr<VideoEncoder>, EncoderError> {
      auto e = std::make_unique<Counting>();
      e->counts = &counts;
      if (with_qp) e->quality = {true, 28};
      std::unique_ptr<VideoEncoder> out = std::move(e);
      return out;
    })));
    ASSERT_TRUE(ready);
    auto enc = std::move(ready).value();
    for (int k = 0; k < 5; ++k) {
      auto none = enc->poll_output();
      ASSERT_TRUE(none);
      EXPECT_FALSE(none.value());
      EXPECT_EQ(enc->adapt_quality(Instant{}), with_qp);
    }
    EXPECT_EQ(counts.polls, 0);
    EXPECT_EQ(counts.adapts, with_qp ? 5 : 0);

    ASSERT_TRUE(enc->encode_frame(frame(), true));
    EXPECT_EQ(enc->pending_count(), 1u);
    // The worker took the unit out with the frame and sent it back with its answer: getting it
    // asks the worker nothing more.
    const int asked = counts.polls;
    EXPECT_GT(asked, 0);
    auto unit = enc->poll_output();
    ASSERT_TRUE(unit);
    ASSERT_TRUE(unit.value());
    EXPECT_EQ(unit.value()->data.size(), 5u);
    EXPECT_FALSE(enc->poll_output().value());  // that answer said nothing is left
    EXPECT_EQ(counts.polls, asked);
  }
}

TEST(ThreadedEncoder, EncoderErrorsComeThroughUnchanged) {
  auto ready = wait_encoder_ready(spawn_encoder_thread(factory_of([]() -> Result<std::unique_ptr<VideoEncoder>, EncoderError> {
    auto e = std::make_unique<FakeEncoder>();
    e->encode_error = EncoderError::frame_size_changed(10, 20);
    e->bitrate_error = EncoderError::call("set bitrate", 3);
    std::unique_ptr<VideoEncoder> out = std::move(e);
    return out;
  })));
  ASSERT_TRUE(ready);
  auto enc = std::move(ready).value();
  auto encoded = enc->encode_frame(frame(), false);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().kind, EncoderError::Kind::FrameSizeChanged);
  EXPECT_EQ(encoded.error().width, 10u);
  auto set = enc->set_bitrate(5);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().operation, "set bitrate");
  EXPECT_FALSE(enc->adapt_quality(Instant{}));
}

TEST(ThreadedEncoder, AWorkerThatEndsIsReportedAsGone) {
  // Ends before its startup message (the factory threw).
  auto never = wait_encoder_ready(spawn_encoder_thread(
      factory_of([]() -> Result<std::unique_ptr<VideoEncoder>, EncoderError> {
        throw std::runtime_error("library failure");
      })));
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().kind, EncoderError::Kind::WorkerGone);

  // Ends while serving (the encoder threw): that request and every later one see it gone.
  struct Throwing final : FakeEncoder {
    Result<bool, EncoderError> encode_frame(const CapturedFrame&, bool) override {
      throw std::bad_alloc();
    }
  };
  auto ready = wait_encoder_ready(spawn_encoder_thread(
      factory_of([]() -> Result<std::unique_ptr<VideoEncoder>, EncoderError> {
        std::unique_ptr<VideoEncoder> e = std::make_unique<Throwing>();
        return e;
      })));
  ASSERT_TRUE(ready);
  auto enc = std::move(ready).value();
  auto encoded = enc->encode_frame(frame(), true);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().kind, EncoderError::Kind::WorkerGone);
  auto polled = enc->poll_output();
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().kind, EncoderError::Kind::WorkerGone);
  auto set = enc->set_bitrate(1);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, EncoderError::Kind::WorkerGone);
  EXPECT_FALSE(enc->adapt_quality(Instant{}));
  enc.reset();  // joins a thread that has already ended
}

// An encoder that stops answering holds its caller up for the reply limit only: the call fails,
// every later one fails at once, and dropping the encoder does not wait for the hung thread.
TEST(ThreadedEncoder, AHungEncoderFailsItsCallerAfterTheReplyLimit) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();  // outlives the test: the hung thread ends later
  struct Hanging final : FakeEncoder {
    explicit Hanging(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
    Result<bool, EncoderError> encode_frame(const CapturedFrame&, bool) override {
      std::unique_lock lock(gate->mutex);
      gate->cv.wait(lock, [&] { return gate->open; });
      return true;
    }
    std::shared_ptr<Gate> gate;
  };
  auto ready = wait_encoder_ready(spawn_encoder_thread(factory_of([gate]() -> Result<std::unique_ptr<VideoEncoder>, EncoderError> {
                                    std::unique_ptr<VideoEncoder> e = std::make_unique<Hanging>(gate);
                                    return e;
                                  })),
                                  kEncoderStartLimit, 200ms);
  ASSERT_TRUE(ready);
  auto enc = std::move(ready).value();
  auto finished = std::async(std::launch::async, [&] {
    auto encoded = enc->encode_frame(frame(), true);
    EXPECT_FALSE(encoded);
    if (!encoded) {
      EXPECT_EQ(encoded.error().operation, "answer");
    }
    auto later = std::chrono::steady_clock::now();
    EXPECT_FALSE(enc->set_bitrate(100'000));
    (void)enc->poll_output();  // asks only when something is pending
    EXPECT_FALSE(enc->adapt_quality(Instant{}));
    EXPECT_LT(std::chrono::steady_clock::now() - later, 100ms) << "later calls fail at once";
    enc.reset();
  });
  const bool returned = finished.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the caller waited for the hung encoder";
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->cv.notify_all();
  if (returned) finished.get();
}

}  // namespace
}  // namespace vq::media

namespace vq::media {
namespace {

using core::ask_short_time_slice;
using core::current_time_slice;
using core::kPictureThreadSlice;

// The encoder is built on a thread that already asked for the short slice, so the encoder
// library's own workers start with it; the caller's thread keeps its own. Where the kernel
// does not take the request (a probe thread shows it), nothing is expected.
TEST(ThreadedEncoder, BuildsTheEncoderOnAThreadWithTheShortSlice) {
  std::chrono::nanoseconds probe{0};
  std::thread([&] {
    if (ask_short_time_slice()) probe = current_time_slice();
  }).join();
  const auto caller = current_time_slice();
  std::chrono::nanoseconds seen{-1};
  auto pending = spawn_encoder_thread(factory_of([&]() -> Result<std::unique_ptr<VideoEncoder>, EncoderError> {
    seen = current_time_slice();
    std::unique_ptr<VideoEncoder> out = std::make_unique<FakeEncoder>();
    return out;
  }));
  auto ready = wait_encoder_ready(std::move(pending));
  ASSERT_TRUE(ready) << ready.error().text();
  if (probe == std::chrono::nanoseconds(kPictureThreadSlice)) {
    EXPECT_EQ(seen, probe);
  }
  EXPECT_EQ(current_time_slice(), caller);
}

}  // namespace
}  // namespace vq::media

namespace vq::media {
namespace {

// The same bitrate again does not wake the worker; a new one, or one after a refusal, does.
TEST(ThreadedEncoder, AnUnchangedBitrateIsNotSentAgain) {
  testing::FakeEncoderLog log;
  FakeEncoder* fake = nullptr;
  auto ready = wait_encoder_ready(spawn_encoder_thread(factory_of([&]() -> Result<std::unique_ptr<VideoEncoder>, EncoderError> {
    auto e = std::make_unique<FakeEncoder>(&log);
    fake = e.get();
    std::unique_ptr<VideoEncoder> out = std::move(e);
    return out;
  })));
  ASSERT_TRUE(ready);
  auto enc = std::move(ready).value();
  for (uint32_t b : {1'000'000u, 1'000'000u, 2'000'000u, 2'000'000u}) EXPECT_TRUE(enc->set_bitrate(b));
  EXPECT_EQ(log.bitrates, (std::vector<uint32_t>{1'000'000, 2'000'000}));

  // The worker reads its script only when a request comes, and none runs now.
  fake->bitrate_error = EncoderError::call("set bitrate", 1);
  EXPECT_FALSE(enc->set_bitrate(3'000'000));
  fake->bitrate_error.reset();
  EXPECT_TRUE(enc->set_bitrate(3'000'000));
  EXPECT_EQ(log.bitrates, (std::vector<uint32_t>{1'000'000, 2'000'000, 3'000'000, 3'000'000}));
}

}  // namespace
}  // namespace vq::media
