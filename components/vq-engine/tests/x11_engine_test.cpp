// The X11 engine as a program starts it: a guest session gets no display previews and no sound,
// other sessions get both.
#include "vq-engine/x11_engine.hpp"

#include <gtest/gtest.h>

#include "recording_host.hpp"
#include "../../vq-core/tests/running_threads.hpp"
#include "vq-core/thread_names.hpp"

namespace vq::engine {
namespace {

struct Started {
  std::size_t previews = 0;
  std::size_t sound = 0;
};

// Starts the engine (no display is needed until something is captured), counts the threads
// that run under the previews' and the sound's names, and stops it again.
Started start_and_count(bool previews_and_sound) {
  TransportSlot slot;
  X11EngineOptions options;
  options.display_name = ":9999";
  options.local_addresses = std::vector<transport::IpAddress>{*transport::IpAddress::parse("127.0.0.1")};
  options.clipboard = false;
  options.previews_and_sound = previews_and_sound;
  auto engine = start_x11_engine(std::make_shared<testing::RecordingHost>(), slot, nullptr, std::move(options));
  EXPECT_TRUE(engine.has_value());
  if (!engine) return {};
  // Looked for until they run (for 5 s when they never do).
  Started seen{core::testing::threads_named(core::thread_name::kPreviews.view(), 1),
               core::testing::threads_named(core::thread_name::kSound.view(), 1)};
  engine->media = {};
  engine->files.reset();
  engine->threads.reset();
  EXPECT_EQ(core::testing::threads_named(core::thread_name::kPreviews.view(), 0), 0u);
  EXPECT_EQ(core::testing::threads_named(core::thread_name::kSound.view(), 0), 0u);
  return seen;
}

TEST(X11Engine, AGuestSessionGetsNoPreviewsAndNoSound) {
  const auto guest = start_and_count(false);
  EXPECT_EQ(guest.previews, 0u);
  EXPECT_EQ(guest.sound, 0u);
  const auto other = start_and_count(true);
  EXPECT_EQ(other.previews, 1u);
  EXPECT_EQ(other.sound, 1u);
}

}  // namespace
}  // namespace vq::engine
